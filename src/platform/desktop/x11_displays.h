#pragma once
// The displays of an X11 screen through RandR: every active output is one display, numbered by
// its output id. Changes of the arrangement or of a mode reach the observers on the given loop.
// The list is read on a thread of its own whenever it changes, so asking for it never waits for
// the server.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop/desktop_displays.h"

namespace tovrelin {
class MainLoop;
}

namespace tovrelin::desktop {

class X11DesktopDisplays final : public DesktopDisplays {
public:
    // `displayName` empty: $DISPLAY. Throws DesktopError::unavailable without a server.
    X11DesktopDisplays(MainLoop& loop, std::string displayName = {});
    ~X11DesktopDisplays() override;

    std::vector<DesktopDisplay> displays() const override;
    std::uint32_t mainDisplayID() const override;
    Subscription onChange(std::function<void()> observer) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tovrelin::desktop
