#pragma once
// Waking the display of an X session for a remote viewer: the screen saver is reset (and a
// blanked monitor switched on through DPMS), as a moment of user activity. Nothing is held
// afterwards: the session's idle time runs again at once, so an idle locker can still lock the
// screen under a viewer who only watches. Injected input counts as activity in the server itself.

#include <memory>
#include <string>

#include "platform/desktop/display_wake.h"

namespace tovrelin::desktop {

class X11DisplayWake final : public DisplayWake {
public:
    // Throws DesktopError::unavailable without a server.
    explicit X11DisplayWake(const std::string& displayName = {});
    ~X11DisplayWake() override;

    bool declareActivity(const std::string& name, std::uint32_t& assertionID) override;
    void release(std::uint32_t& assertionID) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovrelin::desktop
