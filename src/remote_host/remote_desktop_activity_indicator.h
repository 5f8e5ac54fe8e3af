#pragma once
// What the local user sees while a viewer watches or controls the screen: a small window with a
// line of text and a button that stops sharing. The window itself belongs to the UI toolkit; the
// screen service knows it only through this interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tovrelin::remote_host {

enum class RemoteDesktopActivity;

class RemoteDesktopActivityIndicator {
public:
    virtual ~RemoteDesktopActivityIndicator() = default;
    // Shows or refreshes the window for an activity, hides it for none. Called on the service's
    // loop; the window does its work on its own thread.
    virtual void update(std::optional<RemoteDesktopActivity> activity) = 0;
    // The window's id while it is shown, for captures that leave it out of the picture.
    virtual std::optional<std::uint32_t> windowID() const = 0;
};

// Makes the indicator once, on first use. `stopSharing` may be called from any thread.
using RemoteDesktopActivityIndicatorFactory =
    std::function<std::shared_ptr<RemoteDesktopActivityIndicator>(std::function<void()> stopSharing)>;

}  // namespace tovrelin::remote_host
