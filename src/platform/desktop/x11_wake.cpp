#include "platform/desktop/x11_wake.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/desktop/x11_session_connection.h"

namespace tovrelin::desktop {

namespace {
// The one assertion this connection can hold: the suspension of the screen saver.
constexpr std::uint32_t kSuspension = 1;
}  // namespace

struct X11DisplayWake::State {
    explicit State(const std::string& displayName) : connection(displayName) {}
    X11SessionConnection connection;
    bool dpms = false;
    bool saverExtension = false;
    bool suspended = false;
};

X11DisplayWake::X11DisplayWake(const std::string& displayName) : state_(std::make_unique<State>(displayName)) {
    Display* display = state_->connection.display();
    int event = 0, error = 0;
    state_->dpms = DPMSQueryExtension(display, &event, &error) && DPMSCapable(display);
    state_->saverExtension = XScreenSaverQueryExtension(display, &event, &error);
}

X11DisplayWake::~X11DisplayWake() {
    std::uint32_t held = state_->suspended ? kSuspension : 0;
    release(held);
}

bool X11DisplayWake::declareActivity(const std::string&, std::uint32_t& assertionID) {
    std::lock_guard lock(state_->connection.mutex());
    Display* display = state_->connection.display();
    XResetScreenSaver(display);
    if (state_->dpms) {
        CARD16 level = DPMSModeOn;
        BOOL enabled = False;
        if (DPMSInfo(display, &level, &enabled) && level != DPMSModeOn) DPMSForceLevel(display, DPMSModeOn);
    }
    if (state_->saverExtension && !state_->suspended) {
        XScreenSaverSuspend(display, True);
        state_->suspended = true;
    }
    XSync(display, False);
    assertionID = kSuspension;
    return true;
}

void X11DisplayWake::release(std::uint32_t& assertionID) {
    if (assertionID == 0) return;
    std::lock_guard lock(state_->connection.mutex());
    if (state_->suspended) {
        XScreenSaverSuspend(state_->connection.display(), False);
        XSync(state_->connection.display(), False);
        state_->suspended = false;
    }
    assertionID = 0;
}

}  // namespace tovrelin::desktop
