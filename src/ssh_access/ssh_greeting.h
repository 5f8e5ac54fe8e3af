#pragma once
// What the client of an SSH connection has sent so far, told without taking a byte from it, so
// that the admission gate can tell silence and garbage from an SSH client while sshd (or nobody
// yet) reads the connection.

#include <mutex>
#include <string>

#include "ssh_access/ssh_admission.h"

namespace tovrelin::ssh_access {

// Peeks at what is still unread on the connected TCP socket and asks the kernel how many bytes
// came in all: `nothing` before the first byte, `ssh`, `partial` or `other` by the unread bytes,
// `other` at the end of the stream (also with bytes still unread: the client closed), `begun`
// once all that came has been read.
ClientGreeting clientGreeting(int connection);
// How the connection is getting on, as the kernel counts it, with `now` the caller's clock: whether
// the server side sent anything yet, when the latest byte went either way, and the round trip.
// Where the kernel cannot tell: the server spoke and bytes went just now (never stalled).
ConnectionActivity connectionActivity(int connection, double now);
// The client's identification line ("SSH-2.0-…", without its line end) while it is still unread on
// the connection and complete; empty otherwise, and for a line longer than RFC 4253 allows.
std::string clientIdentification(int connection);
// Whether the server side of the connected TCP socket has sent anything on it yet (sshd's
// identification comes first), as the kernel counts it; true where the kernel cannot tell.
bool serverSpoke(int connection);

// A connection's descriptor to ask from any thread, as the gate does under its lock while the
// connection's door may be closing it: the door forgets it before the descriptor is closed, and
// from then on it tells `begun` (nothing to give back, nothing to replace).
class GreetingWatch {
public:
    explicit GreetingWatch(int connection) : connection_(connection) {}
    ClientGreeting operator()() const {
        std::lock_guard lock(mutex_);
        if (connection_ < 0) return ClientGreeting::begun;
        const ClientGreeting sent = clientGreeting(connection_);
        if (sent == ClientGreeting::ssh && identification_.empty()) identification_ = clientIdentification(connection_);
        return sent;
    }
    // The client's identification line as first seen whole before sshd read it, kept after that and
    // after the watch is forgotten; empty while it was never seen whole.
    std::string identification() const {
        std::lock_guard lock(mutex_);
        if (identification_.empty() && connection_ >= 0) identification_ = clientIdentification(connection_);
        return identification_;
    }
    // False once forgotten.
    bool serverSpoke() const {
        std::lock_guard lock(mutex_);
        return connection_ >= 0 && ssh_access::serverSpoke(connection_);
    }
    // Once forgotten: nothing owed, never stalled.
    ConnectionActivity activity(double now) const {
        std::lock_guard lock(mutex_);
        if (connection_ < 0) return ConnectionActivity{false, now, 0};
        return connectionActivity(connection_, now);
    }
    void forget() {
        std::lock_guard lock(mutex_);
        connection_ = -1;
    }

private:
    mutable std::mutex mutex_;
    int connection_;
    mutable std::string identification_;
};

}  // namespace tovrelin::ssh_access
