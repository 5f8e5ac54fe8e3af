#pragma once
// The error of the desktop layer: what was asked cannot be done (no display, no server, refused).

#include "base/errors.h"

namespace tovrelin::desktop {

enum class DesktopErrorCase { unavailable, invalid };

class DesktopError : public CaseError<DesktopErrorCase> {
public:
    explicit DesktopError(DesktopErrorCase errorCase)
        : CaseError(errorCase,
                    errorCase == DesktopErrorCase::unavailable ? "DesktopError.unavailable" : "DesktopError.invalid") {}
    static DesktopError unavailable() { return DesktopError(DesktopErrorCase::unavailable); }
    static DesktopError invalid() { return DesktopError(DesktopErrorCase::invalid); }
};

}  // namespace tovrelin::desktop
