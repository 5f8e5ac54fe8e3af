#pragma once
// Input of a viewer with control: pointer events at the mapped pixel, live and paced drags,
// scrolls, typed text in chunks, named keys and key chords.

#include <memory>

#include "base/clock.h"
#include "platform/desktop/input_injector.h"
#include "remote/remote_desktop_input.h"
#include "remote_host/clock_timers.h"
#include "remote_host/remote_desktop_viewers.h"

namespace tovrelin::remote_host {

// Posts a viewer's admitted input to the desktop: remote_desktop_input_injection's, held by the
// service, on the main loop. Its state is each viewer's input record (RemoteDesktopClient::InputState)
// and the paced drags under way, which its timers hold.
class RemoteDesktopInputInjection {
public:
    RemoteDesktopInputInjection(ClockTimers& timers, const Clock& clock,
                                std::shared_ptr<desktop::InputInjector> injector, ViewerReplies& replies,
                                const ViewerAccess& access)
        : timers_(timers), clock_(clock), injector_(std::move(injector)), replies_(replies), access_(access) {}

    // `done` once the input has gone to the desktop: at once, or after the last step of a paced drag.
    void inject(const remote::RemoteDesktopInput& input, const ClientRef& client, const Uuid& id, RequestDone done);

private:
    struct PacedDrag;

    ClockTimers& timers_;
    const Clock& clock_;
    std::shared_ptr<desktop::InputInjector> injector_;
    ViewerReplies& replies_;
    const ViewerAccess& access_;
};

}  // namespace tovrelin::remote_host
