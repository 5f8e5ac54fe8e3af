#pragma once
// Who is at the other end of a loopback TCP connection: the owner of the peer's socket, asked of
// the kernel. A loopback address carries no credentials of its own (SO_PEERCRED is for Unix
// sockets), so the socket that holds the other end of the four-tuple is looked up instead.

#include <sys/types.h>

#include <optional>
#include <string>

namespace tovrelin::cloud {

// Through the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag's idiag_uid), else the
// /proc/net/tcp table. nullopt when neither knows the other end (it is gone, or the connection is
// not over IPv4 TCP).
std::optional<uid_t> loopbackPeerOwner(int fd);

// The two ways apart, for tests: nullopt where that way does not know.
std::optional<uid_t> loopbackPeerOwnerFromSocketDiagnostics(int fd);
// `table` is a file in the form of /proc/net/tcp.
std::optional<uid_t> loopbackPeerOwnerFromTable(int fd, const std::string& table = "/proc/net/tcp");

}  // namespace tovrelin::cloud
