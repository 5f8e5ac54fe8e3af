#pragma once
// The one error of the screen library and the screen service. Its cases carry no text of their own:
// every caller treats a case alike, whatever broke.

#include <functional>

#include "base/errors.h"

namespace tovrelin::remote {

enum class RemoteDesktopErrorCase {
    invalid,       // input that breaks the protocol or a limit
    disconnected,  // the viewer's session ended, or the service stopped, while serving it
    unavailable,   // not available or not allowed now
};

const char* remoteDesktopErrorName(RemoteDesktopErrorCase errorCase);

class RemoteDesktopError : public CaseError<RemoteDesktopErrorCase> {
public:
    explicit RemoteDesktopError(RemoteDesktopErrorCase errorCase)
        : CaseError(errorCase, remoteDesktopErrorName(errorCase)) {}

    static RemoteDesktopError invalid() { return RemoteDesktopError(RemoteDesktopErrorCase::invalid); }
    static RemoteDesktopError disconnected() { return RemoteDesktopError(RemoteDesktopErrorCase::disconnected); }
    static RemoteDesktopError unavailable() { return RemoteDesktopError(RemoteDesktopErrorCase::unavailable); }

    bool operator==(const RemoteDesktopError& other) const { return errorCase() == other.errorCase(); }
};

}  // namespace tovrelin::remote

template <>
struct std::hash<tovrelin::remote::RemoteDesktopError> {
    std::size_t operator()(const tovrelin::remote::RemoteDesktopError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.errorCase()));
    }
};
