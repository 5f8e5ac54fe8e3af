#include "platform/desktop/x11_wake.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include "platform/desktop/x11_session_connection.h"

namespace tovrelin::desktop {

namespace {
// The id handed out for a declaration; there is nothing to hold between declarations.
constexpr std::uint32_t kActivity = 1;
}  // namespace

struct X11DisplayWake::State {
    explicit State(const std::string& displayName) : connection(displayName) {}
    X11SessionConnection connection;
    bool dpms = false;
};

X11DisplayWake::X11DisplayWake(const std::string& displayName) : state_(std::make_unique<State>(displayName)) {
    Display* display = state_->connection.display();
    int event = 0, error = 0;
    state_->dpms = DPMSQueryExtension(display, &event, &error) && DPMSCapable(display);
}

X11DisplayWake::~X11DisplayWake() = default;

bool X11DisplayWake::declareActivity(const std::string&, std::uint32_t& assertionID) {
    std::lock_guard lock(state_->connection.mutex());
    if (state_->connection.lost()) return false;
    Display* display = state_->connection.display();
    XResetScreenSaver(display);
    if (state_->dpms) {
        CARD16 level = DPMSModeOn;
        BOOL enabled = False;
        if (DPMSInfo(display, &level, &enabled) && level != DPMSModeOn) DPMSForceLevel(display, DPMSModeOn);
    }
    XSync(display, False);
    assertionID = kActivity;
    return !state_->connection.lost();
}

void X11DisplayWake::release(std::uint32_t& assertionID) { assertionID = 0; }

}  // namespace tovrelin::desktop
