#pragma once
// The window that tells the person at the computer that a paired device is watching or
// controlling the screen: 330 × 72 pixels, centred 16 pixels below the top of the primary screen's
// usable area (clear of the tray panel in the top-right corner), frameless, above other windows on
// every workspace, never taking the focus, with a line of text and a button that stops sharing.
// Presses a remote viewer injects never reach it. It never puts itself above a screen locker (a
// full-screen window whose client holds the keyboard grab).
//
// On a Wayland session it is an X window on the session's Xwayland (Qt runs on its X platform
// there, desktop_backend.h), outside the window manager's care, so that it stands exactly where
// it is put and above every window; the input shield drops presses by its place. On Qt's Wayland
// platform (a session without Xwayland) it shows nothing: a compositor keeps a native window
// neither in place nor on top, and the compositor's own sign of the sharing stands alone.
//
// update() may be called from any thread; the window lives on the Qt GUI thread (a QApplication
// must exist) and is built on the first show, then kept and reused.

#include <functional>
#include <memory>
#include <optional>

#include "remote_host/remote_desktop_activity_indicator.h"
#include "remote_host/remote_desktop_service.h"

class QWidget;

namespace tovrelin::screen_indicator {

class ScreenSharingIndicator final : public remote_host::RemoteDesktopActivityIndicator {
public:
    static constexpr int kWidth = 330;
    static constexpr int kHeight = 72;
    static constexpr int kMargin = 16;

    explicit ScreenSharingIndicator(std::function<void()> stopSharing);
    ~ScreenSharingIndicator() override;

    void update(std::optional<remote_host::RemoteDesktopActivity> activity) override;
    std::optional<std::uint32_t> windowID() const override;

    // The window once built (GUI thread only), for tests.
    QWidget* panel() const;

    // What the application hands the screen service.
    static remote_host::RemoteDesktopActivityIndicatorFactory factory();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tovrelin::screen_indicator
