#pragma once
// What the client of an SSH connection has sent so far, told without taking a byte from it, so
// that the admission gate can tell silence and garbage from an SSH client while sshd (or nobody
// yet) reads the connection.

#include <mutex>

#include "ssh_access/ssh_admission.h"

namespace tovrelin::ssh_access {

// Peeks at what is still unread on the connected TCP socket and asks the kernel how many bytes
// came in all: `nothing` before the first byte, `ssh`, `partial` or `other` by the unread bytes,
// `other` at the end of the stream, `begun` once all that came has been read.
ClientGreeting clientGreeting(int connection);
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
        return connection_ >= 0 ? clientGreeting(connection_) : ClientGreeting::begun;
    }
    // False once forgotten.
    bool serverSpoke() const {
        std::lock_guard lock(mutex_);
        return connection_ >= 0 && ssh_access::serverSpoke(connection_);
    }
    void forget() {
        std::lock_guard lock(mutex_);
        connection_ = -1;
    }

private:
    mutable std::mutex mutex_;
    int connection_;
};

}  // namespace tovrelin::ssh_access
