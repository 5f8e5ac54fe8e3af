/*
 * Raises windows for a launch and ends that launch's feedback, by X client messages and by a
 * request to the Wayland compositor. The constructor sends the atom requests and leaves the wait
 * to a worker, which passes the atoms back through `onGui`; until then X announcements collect in
 * waiting_. A second worker, made when the environment names a compositor, does the blocking
 * Wayland calls. atoms_ and waiting_ are touched on the GUI thread alone, so they need no lock. A
 * null worker_ stands for "not on X" throughout.
 */
#include "app/window_activation.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/wayland_launch.h"
#include "base/log.h"

namespace tovrelin::app {

namespace {

// Null without an application or on another platform than X11. The connection is Qt's and is
// looked up at each use, so callers check it and do not close it.
xcb_connection_t* xConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The server's answer to an atom request, waited for: only ever on the worker.
xcb_atom_t answer(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie) {
    // A null reply is an error or a broken connection. The reply is allocated by xcb and is the
    // caller's to free.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t found = reply->atom;
    std::free(reply);
    return found;
}

// Queues the request without waiting. The 0 (only_if_exists) has the server create a missing atom,
// so XCB_ATOM_NONE later means that the request failed.
xcb_intern_atom_cookie_t ask(xcb_connection_t* connection, const char* name) {
    return xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name);
}

// The first screen of the setup is taken, whichever one the display name asks for.
xcb_window_t rootOf(xcb_connection_t* connection) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    return screen ? screen->root : xcb_window_t(XCB_WINDOW_NONE);
}

// The startup notification protocol: the message, with its closing zero byte, in pieces of 20
// bytes, the first under _NET_STARTUP_INFO_BEGIN, the others under _NET_STARTUP_INFO, sent to the
// root window for whoever listens for property changes there.
void sendStartupMessage(xcb_connection_t* connection, xcb_atom_t begin, xcb_atom_t more, xcb_window_t from,
                        const std::string& message) {
    const xcb_window_t root = rootOf(connection);
    if (root == XCB_WINDOW_NONE) return;
    // The closing zero tells the listener that the message is complete, so it is sent even when it
    // needs a piece to itself: 20 characters make a total of 21, hence one full piece and a second
    // holding just the zero.
    const std::size_t total = message.size() + 1;
    for (std::size_t at = 0; at < total; at += 20) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        // Listeners put the pieces together by this window, so it has to be the same in all of
        // them.
        event.window = from;
        event.type = at == 0 ? begin : more;
        // The last piece copies just what is left; the rest of its 20 bytes is zero from the
        // initialisation.
        std::memcpy(event.data.data8, message.c_str() + at, std::min<std::size_t>(20, total - at));
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&event));
    }
}

// An activation request as an application makes it, with the time of the user's action.
void requestActivation(xcb_connection_t* connection, xcb_atom_t active, xcb_window_t window, std::uint32_t time) {
    const xcb_window_t root = rootOf(connection);
    if (root == XCB_WINDOW_NONE) return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = active;
    event.data.data32[0] = 1;  // from an application
    event.data.data32[1] = time;
    event.data.data32[2] = XCB_WINDOW_NONE;
    // Goes to the root window, where the window manager holds these two masks; the window to
    // activate is named inside the event.
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
}

}  // namespace

// The last "_TIME" counts, and all that follows must be a number fitting 32 bits: "app_TIME3456"
// gives 3456, while "app", "app_TIME", "app_TIME12x" and "app_TIME4294967296" give nothing.
std::optional<std::uint32_t> startupIdTime(std::string_view id) {
    const auto at = id.rfind("_TIME");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = id.substr(at + 5);
    std::uint32_t time = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return time;
}

// An id without special characters goes in bare. Otherwise quotes and backslashes are escaped
// inside the quoted value: my "app" becomes remove: ID="my \"app\"".
std::string startupRemoveMessage(std::string_view id) {
    const bool quote = id.find_first_of(" \"\\") != std::string_view::npos;
    std::string value;
    for (char c : id) {
        if (quote && (c == '"' || c == '\\')) value += '\\';
        value += c;
    }
    return "remove: ID=" + (quote ? "\"" + value + "\"" : value);
}

WindowActivation::WindowActivation(std::function<void(std::function<void()>)> onGui)
    : waylandSocket_(waylandSocketFromEnvironment()) {
    if (!waylandSocket_.empty()) waylandWorker_ = std::make_unique<SerialQueue>("dev.tovrelin.wayland-launch");
    xcb_connection_t* connection = xConnection();
    if (!connection) return;  // not on X: raising and activating is all there is
    // Sent now, answered whenever the server gets to them.
    const xcb_intern_atom_cookie_t active = ask(connection, "_NET_ACTIVE_WINDOW");
    const xcb_intern_atom_cookie_t begin = ask(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_intern_atom_cookie_t more = ask(connection, "_NET_STARTUP_INFO");
    // Startup messages name the window they come from; one that is never shown serves a start
    // that has no window of its own.
    messenger_ = xcb_generate_id(connection);
    xcb_create_window(connection, 0, messenger_, rootOf(connection), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // Without this the requests and the new window could sit in xcb's buffer until something else
    // flushes it.
    xcb_flush(connection);
    worker_ = std::make_unique<SerialQueue>("dev.tovrelin.window-activation");
    // Capturing `this` relies on the destructor ending worker_ before the members go.
    worker_->async([this, connection, active, begin, more, onGui = std::move(onGui)] {
        const Atoms atoms{answer(connection, active), answer(connection, begin), answer(connection, more)};
        onGui([this, atoms] {
            // Set before the loop, as announce() dereferences atoms_.
            atoms_ = atoms;
            for (const Waiting& waiting : std::exchange(waiting_, {})) {
                // A window deleted while it waited has turned null without being `windowless`; its
                // entry is dropped.
                if (waiting.window || waiting.windowless) announce(waiting.window.data(), waiting.startupId);
            }
        });
    });
}

// The workers end first, so no job is still running when the messenger window goes. The connection
// may be gone by now, and messenger_ is 0 where X was never in use.
WindowActivation::~WindowActivation() {
    worker_.reset();
    waylandWorker_.reset();
    if (xcb_connection_t* connection = xConnection(); connection && messenger_ != 0) {
        xcb_destroy_window(connection, messenger_);
        xcb_flush(connection);
    }
}

void WindowActivation::adoptStartupIdAsActivationToken(const QString& startupId, const QString& activationToken) {
    // A token that came with the launch takes precedence and is left alone.
    if (startupId.isEmpty() || !activationToken.isEmpty()) return;
    if (!QGuiApplication::platformName().startsWith("wayland")) return;
    qputenv("XDG_ACTIVATION_TOKEN", startupId.toUtf8());
}

void WindowActivation::endStartup(const QString& startupId, const QString& activationToken, bool withWindow) {
    // Skipped for a window on the Wayland platform, whose own activation uses up the token.
    if (!withWindow || !QGuiApplication::platformName().startsWith("wayland")) {
        std::vector<std::string> ids;
        // The same id in both places is sent once: "a" and "a" give one entry, "a" and "b" two,
        // and an empty one is left out.
        for (const QString& id : {activationToken, startupId}) {
            if (!id.isEmpty() && (ids.empty() || ids.front() != id.toStdString())) ids.push_back(id.toStdString());
        }
        endOnWayland(std::move(ids));
    }
    // The X side prefers the startup id and falls back on the token.
    const QString x11Id = startupId.isEmpty() ? activationToken : startupId;
    if (x11Id.isEmpty() || !worker_) return;
    if (atoms_) {
        announce(nullptr, x11Id.toStdString());
    } else {
        // `windowless` marks the null window as intended, so the entry is not taken for one whose
        // window was deleted.
        waiting_.push_back({nullptr, x11Id.toStdString(), true});
    }
}

void WindowActivation::endOnWayland(std::vector<std::string> ids) {
    if (ids.empty() || !waylandWorker_) return;
    // The job holds copies of the socket path and the ids and does not touch this object.
    waylandWorker_->async([socket = waylandSocket_, ids = std::move(ids)] {
        Logger log("dev.tovrelin.app", "lifecycle");
        // Failure is logged and goes no further: the launch itself does not depend on its feedback
        // ending.
        try {
            if (!endLaunchesOnWayland(socket, ids))
                log.debug("the Wayland compositor has no gtk_shell1 to end the launch with");
        } catch (const std::exception& e) {
            log.error(std::string("the launch's feedback could not be ended: ") + e.what());
        }
    });
}

void WindowActivation::bringForward(QWidget& window, const QString& startupId) {
    // On Wayland the window's activation request carries the launcher's token, which the platform
    // takes from the environment once.
    if (!startupId.isEmpty() && !worker_ && QGuiApplication::platformName().startsWith("wayland"))
        qputenv("XDG_ACTIVATION_TOKEN", startupId.toUtf8());
    // An X window of a Wayland session does not end a launch a Wayland launcher began.
    if (!startupId.isEmpty() && !QGuiApplication::platformName().startsWith("wayland"))
        endOnWayland({startupId.toStdString()});
    // show() alone would leave a minimised window minimised.
    if (window.isMinimized()) window.showNormal();
    window.show();
    window.raise();
    window.activateWindow();
    // The rest is X messages, for which worker_ stands.
    if (startupId.isEmpty() || !worker_) return;
    if (atoms_) {
        announce(&window, startupId.toStdString());
    } else {
        // Held through a QPointer, since the window may be deleted before the atoms arrive.
        waiting_.push_back({&window, startupId.toStdString()});
    }
}

// The launch's own activation request (for a window) and the end of its feedback.
void WindowActivation::announce(QWidget* window, const std::string& startupId) const {
    // Callers make sure that atoms_ is set.
    xcb_connection_t* connection = xConnection();
    if (!connection) return;
    const auto xWindow = window ? xcb_window_t(window->winId()) : xcb_window_t(messenger_);
    // Activation needs a window, a launch time and the atom. An id such as "launch-1" carries no
    // time, so it just ends the feedback.
    if (const auto time = startupIdTime(startupId); window && time && atoms_->active != XCB_ATOM_NONE) {
        requestActivation(connection, atoms_->active, xWindow, *time);
    }
    if (atoms_->startupBegin != XCB_ATOM_NONE && atoms_->startupMore != XCB_ATOM_NONE) {
        sendStartupMessage(connection, atoms_->startupBegin, atoms_->startupMore, xWindow,
                           startupRemoveMessage(startupId));
    }
    // Sends both messages off together, the activation ahead of the end of the launch.
    xcb_flush(connection);
}

}  // namespace tovrelin::app
