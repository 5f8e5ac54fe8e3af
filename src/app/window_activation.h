#pragma once
// Bringing the application's windows forward for another launch: raised and activated, with the
// launcher's startup notification id handed on, so a window manager that prevents focus stealing
// sees the launch's own time, and the launcher's busy feedback ends.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/main_loop.h"  // SerialQueue

namespace tovrelin::app {

// The launch time an id of the form "..._TIME<number>" carries.
std::optional<std::uint32_t> startupIdTime(std::string_view id);

// The startup notification message ending the launch `id`: "remove: ID=<id>", the value quoted
// where it holds a blank, a quote or a backslash.
std::string startupRemoveMessage(std::string_view id);

// Raises and activates windows (shown, and out of their minimised state). With a startup id, the
// activation carries the launch's time and the launch's feedback is ended.
//
// The X atoms those two messages need are asked for once, when this is made; a worker waits for
// the server's answers, so the GUI thread never does, and the messages of a request made before
// they come go out when they do. Made and used on the GUI thread.
class WindowActivation {
public:
    // `onGui` runs work on the GUI thread later (dropped once the owner is gone).
    explicit WindowActivation(std::function<void(std::function<void()>)> onGui);
    ~WindowActivation();
    WindowActivation(const WindowActivation&) = delete;
    WindowActivation& operator=(const WindowActivation&) = delete;

    void bringForward(QWidget& window, const QString& startupId);
    // Ends a start's launch feedback where no bringForward() does: on X the startup notification
    // message; on a Wayland compositor that knows GTK's shell protocol (GNOME's) its end of the launch,
    // for a start whose windows are X windows (a Wayland launcher's sequence ends on neither an X
    // message nor an X window) or that shows no window (`withWindow` false: nothing activates with
    // the token).
    void endStartup(const QString& startupId, const QString& activationToken, bool withWindow);

    // Before the first window shows: a launch with only the X11 startup id, on Wayland, hands it on
    // as the activation token (a desktop whose launcher passes only DESKTOP_STARTUP_ID gives its
    // activation token there).
    static void adoptStartupIdAsActivationToken(const QString& startupId, const QString& activationToken);

private:
    struct Atoms {
        std::uint32_t active = 0, startupBegin = 0, startupMore = 0;
    };
    struct Waiting {
        QPointer<QWidget> window;  // null: only the feedback ends
        std::string startupId;
        bool windowless = false;
    };
    void announce(QWidget* window, const std::string& startupId) const;
    void endOnWayland(std::vector<std::string> ids);

    std::optional<Atoms> atoms_;
    std::vector<Waiting> waiting_;
    std::uint32_t messenger_ = 0;  // an unmapped window of ours that the messages come from
    std::string waylandSocket_;    // the session's compositor, where there is one
    std::unique_ptr<SerialQueue> waylandWorker_;
    std::unique_ptr<SerialQueue> worker_;  // last: joined first, before what its answer touches
};

}  // namespace tovrelin::app
