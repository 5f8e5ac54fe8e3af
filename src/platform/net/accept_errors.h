#pragma once
// What an error from accept() says about a listening socket.

#include <cerrno>

namespace tovrelin::net {

enum class AcceptOutcome { accepted, retry, backOff, failed };

// The outcome for the error number accept() failed with.
inline AcceptOutcome acceptOutcome(int errorNumber) {
    switch (errorNumber) {
        // This process or the system is out of descriptors or memory: it passes once some are freed.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return AcceptOutcome::backOff;
        // One connection went wrong before it was taken (reset, refused by a filter); the next may not.
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EINTR:
        case EAGAIN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH: return AcceptOutcome::retry;
        default: return AcceptOutcome::failed;
    }
}

}  // namespace tovrelin::net
