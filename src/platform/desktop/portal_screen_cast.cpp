#include "platform/desktop/portal_screen_cast.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>

#include <unistd.h>

#include "base/log.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/session_bus.h"

namespace tovrelin::desktop {

namespace {

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr std::uint32_t kSourceMonitor = 1;        // ScreenCast "types": MONITOR
constexpr std::uint32_t kPersistUntilRevoked = 2;  // ScreenCast "persist_mode"
constexpr int kProbeTimeout = 5000;                // ms; a portal the bus starts for us takes a moment
// The portal may show the user a dialog before it answers.
constexpr auto kConsentWait = std::chrono::minutes(2);
constexpr auto kAnswerWait = std::chrono::seconds(10);

Logger& log() {
    static Logger logger("dev.tovrelin.remote-desktop", "portal");
    return logger;
}

std::optional<std::uint32_t> property(GDBusConnection* connection, const char* interface, const char* name) {
    GVariant* reply =
        g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, kProbeTimeout, nullptr, nullptr);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::uint32_t> number;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) number = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return number;
}

// What one Request answered (org.freedesktop.portal.Request, Response signal: "u response,
// a{sv} results"; 0 success, 1 cancelled by the user, 2 ended otherwise).
struct Answer {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::uint32_t> response;
    Variant results;
};

// The options vardict (a{sv}) of one portal call, entry by entry; end() hands it on (floating).
class PortalOptions {
public:
    PortalOptions() { g_variant_builder_init(&builder_, G_VARIANT_TYPE_VARDICT); }
    ~PortalOptions() {
        if (!ended_) g_variant_builder_clear(&builder_);
    }
    PortalOptions(const PortalOptions&) = delete;
    PortalOptions& operator=(const PortalOptions&) = delete;

    // Takes `value` (floating).
    void add(const char* key, GVariant* value) { g_variant_builder_add(&builder_, "{sv}", key, value); }
    GVariant* end() {
        ended_ = true;
        return g_variant_builder_end(&builder_);
    }

private:
    GVariantBuilder builder_;
    bool ended_ = false;
};

std::optional<std::string> lookupString(GVariant* dictionary, const char* key) {
    GVariant* value = g_variant_lookup_value(dictionary, key, nullptr);
    if (!value) return std::nullopt;
    std::optional<std::string> text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        text = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    return text;
}

}  // namespace

PortalStartResults portalStartOf(GVariant* results) {
    PortalStartResults read;
    if (!results || !g_variant_is_of_type(results, G_VARIANT_TYPE_VARDICT)) return read;
    read.restoreToken = lookupString(results, "restore_token");
    g_variant_lookup(results, "devices", "u", &read.devices);
    if (GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, streams);
        guint32 node = 0;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
            PortalStream stream;
            stream.node = node;
            gint32 x = 0, y = 0, width = 0, height = 0;
            if (g_variant_lookup(properties, "position", "(ii)", &x, &y))
                stream.position = DesktopPoint{double(x), double(y)};
            if (g_variant_lookup(properties, "size", "(ii)", &width, &height) && width > 0 && height > 0) {
                stream.width = width;
                stream.height = height;
            }
            g_variant_unref(properties);
            read.streams.push_back(stream);
        }
        g_variant_unref(streams);
    }
    return read;
}

PortalFeatures probePortal() {
    PortalFeatures features;
    GDBusConnection* connection = openSessionBus();
    if (!connection) return features;
    // https://flatpak.github.io/xdg-desktop-portal/docs/doc-org.freedesktop.portal.ScreenCast.html:
    // the read-only properties "version", "AvailableSourceTypes" and "AvailableCursorModes".
    if (auto version = property(connection, kScreenCastInterface, "version")) {
        const auto sources = property(connection, kScreenCastInterface, "AvailableSourceTypes");
        features.screenCast = sources && (*sources & kSourceMonitor);
        features.version = *version;
        features.cursorModes = property(connection, kScreenCastInterface, "AvailableCursorModes").value_or(0);
        // doc-org.freedesktop.portal.RemoteDesktop.html: "AvailableDeviceTypes", a bitmask of
        // 1 KEYBOARD, 2 POINTER, 4 TOUCHSCREEN; absent when the portal has no remote desktop.
        constexpr std::uint32_t both = kPortalKeyboard | kPortalPointer;
        const auto devices = property(connection, kRemoteDesktopInterface, "AvailableDeviceTypes");
        features.remoteDesktop = devices && (*devices & both) == both;
        features.remoteDesktopVersion = property(connection, kRemoteDesktopInterface, "version").value_or(0);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return features;
}

bool hasRenderNode() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
    }
    return false;
}

PortalScreenCastSession::PortalScreenCastSession(std::shared_ptr<SessionBusThread> bus, std::string path,
                                                 std::function<void()> onClosed)
    : bus_(std::move(bus)),
      path_(std::move(path)),
      mutex_(std::make_shared<std::mutex>()),
      closed_(std::make_shared<bool>(false)) {
    // doc-org.freedesktop.portal.Session.html: "Closed" when the portal or the compositor ends it.
    subscription_ = bus_->subscribe(kPortalName, kSessionInterface, "Closed", path_,
                                    [mutex = mutex_, closed = closed_, onClosed = std::move(onClosed)](GVariant*) {
                                        {
                                            std::lock_guard lock(*mutex);
                                            *closed = true;
                                        }
                                        if (onClosed) onClosed();
                                    });
}

PortalScreenCastSession::~PortalScreenCastSession() {
    bus_->unsubscribe(subscription_);
    if (!closed()) {
        // doc-org.freedesktop.portal.Session.html: Close(), no arguments.
        bus_->call(kPortalName, path_.c_str(), kSessionInterface, "Close", nullptr, nullptr);
    }
}

bool PortalScreenCastSession::closed() const {
    std::lock_guard lock(*mutex_);
    return *closed_;
}

// doc-org.freedesktop.portal.RemoteDesktop.html: every Notify* method takes the session handle and
// an options vardict ahead of its own arguments, and answers nothing.
bool PortalScreenCastSession::notify(const char* method, GVariant* parameters) {
    return static_cast<bool>(bus_->call(kPortalName, kPortalPath, kRemoteDesktopInterface, method, parameters, "()"));
}

GVariant* PortalScreenCastSession::noOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

bool PortalScreenCastSession::pointerMotionAbsolute(std::uint32_t node, double x, double y) {
    // NotifyPointerMotionAbsolute(o session_handle, a{sv} options, u stream, d x, d y).
    return notify("NotifyPointerMotionAbsolute", g_variant_new("(o@a{sv}udd)", path_.c_str(), noOptions(), node, x, y));
}

bool PortalScreenCastSession::pointerMotionRelative(double dx, double dy) {
    // NotifyPointerMotion(o session_handle, a{sv} options, d dx, d dy).
    return notify("NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", path_.c_str(), noOptions(), dx, dy));
}

bool PortalScreenCastSession::pointerButton(int evdevButton, bool pressed) {
    // NotifyPointerButton(o session_handle, a{sv} options, i button, u state): 1 pressed, 0 released.
    return notify("NotifyPointerButton",
                  g_variant_new("(o@a{sv}iu)", path_.c_str(), noOptions(), evdevButton, pressed ? 1u : 0u));
}

bool PortalScreenCastSession::pointerAxis(double dx, double dy, bool finish) {
    // NotifyPointerAxis(o session_handle, a{sv} options, d dx, d dy): "finish (b)" ends the scroll.
    PortalOptions options;
    if (finish) options.add("finish", g_variant_new_boolean(TRUE));
    return notify("NotifyPointerAxis", g_variant_new("(o@a{sv}dd)", path_.c_str(), options.end(), dx, dy));
}

bool PortalScreenCastSession::pointerAxisDiscrete(std::uint32_t axis, int steps) {
    // NotifyPointerAxisDiscrete(o session_handle, a{sv} options, u axis, i steps).
    return notify("NotifyPointerAxisDiscrete", g_variant_new("(o@a{sv}ui)", path_.c_str(), noOptions(), axis, steps));
}

bool PortalScreenCastSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
    // NotifyKeyboardKeysym(o session_handle, a{sv} options, i keysym, u state).
    return notify("NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", path_.c_str(), noOptions(),
                                                        static_cast<gint32>(keysym), pressed ? 1u : 0u));
}

int PortalScreenCastSession::openPipeWireRemote() {
    // doc-org.freedesktop.portal.ScreenCast.html: OpenPipeWireRemote(o session_handle, a{sv}
    // options) → h fd.
    GUnixFDList* fds = nullptr;
    auto reply = bus_->call(kPortalName, kPortalPath, kScreenCastInterface, "OpenPipeWireRemote",
                            g_variant_new("(o@a{sv})", path_.c_str(), noOptions()), "(h)", &fds);
    int fd = -1;
    if (reply && fds) {
        gint32 index = -1;
        g_variant_get(reply.get(), "(h)", &index);
        fd = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (fds) g_object_unref(fds);
    return fd;
}

// The portal is started by the bus when first asked for, as a desktop session does.
PortalScreenCast::PortalScreenCast()
    : bus_(std::make_shared<SessionBusThread>(SessionBusThread::Activation::onDemand)) {
    // doc-org.freedesktop.portal.Request.html: the request's path is
    // /org/freedesktop/portal/desktop/request/SENDER/TOKEN, SENDER being the caller's unique name
    // without its leading ':' and with '.' written as '_'.
    sender_ = bus_->uniqueName();
    if (!sender_.empty() && sender_[0] == ':') sender_.erase(0, 1);
    for (char& c : sender_) {
        if (c == '.') c = '_';
    }
}

PortalScreenCast::~PortalScreenCast() = default;

std::unique_ptr<PortalScreenCastSession> PortalScreenCast::start(const std::optional<std::string>& restoreToken,
                                                                 std::uint32_t cursorMode, bool control,
                                                                 std::function<void()> closed) {
    const std::string prefix = "tovrelin" + std::to_string(::getpid()) + "_";
    // Sends one request and waits for its Response; the results on success, none otherwise. The
    // signal is subscribed before the call, at the path the handle token fixes, so a quick answer
    // is not missed. `makeParameters` gets the request's options with its handle_token, to add to.
    std::optional<std::uint32_t> refusal;  // the last request's refusing response
    auto ask = [&](const char* interface, const char* method, auto makeParameters,
                   std::chrono::steady_clock::duration wait) -> Variant {
        const std::string token = prefix + std::to_string(nextToken_++);
        refusal.reset();
        const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
        auto answer = std::make_shared<Answer>();
        auto handler = [answer](GVariant* parameters) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
            guint32 response = 2;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &response, &results);
            std::lock_guard lock(answer->mutex);
            answer->response = response;
            answer->results.reset(results);
            answer->arrived.notify_all();
        };
        const guint subscription = bus_->subscribe(kPortalName, kRequestInterface, "Response", path, handler);
        PortalOptions options;
        options.add("handle_token", g_variant_new_string(token.c_str()));
        auto reply = bus_->call(kPortalName, kPortalPath, interface, method, makeParameters(options), "(o)");
        guint other = 0;
        if (reply) {
            const gchar* handle = nullptr;
            g_variant_get(reply.get(), "(&o)", &handle);
            // A portal older than handle tokens names its own path; listen there too.
            if (path != handle) other = bus_->subscribe(kPortalName, kRequestInterface, "Response", handle, handler);
        }
        Variant results;
        if (reply) {
            std::unique_lock lock(answer->mutex);
            answer->arrived.wait_for(lock, wait, [&] { return answer->response.has_value(); });
            if (!answer->response) {
                log().error(std::string(method) + ": the portal did not answer");
            } else if (*answer->response != 0) {
                log().notice(std::string(method) + " refused (" + std::to_string(*answer->response) + ")");
                refusal = *answer->response;
            } else {
                results = std::move(answer->results);
            }
        }
        bus_->unsubscribe(subscription);
        if (other) bus_->unsubscribe(other);
        return results;
    };
    // The consent kept for the next start: persist_mode 2 (until revoked) and the token kept from the
    // last one.
    auto keepConsent = [&](PortalOptions& options) {
        options.add("persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        if (restoreToken) options.add("restore_token", g_variant_new_string(restoreToken->c_str()));
    };

    // A remote-desktop session is made, selected and started on the RemoteDesktop interface; its
    // sources are still chosen through the ScreenCast one (doc-org.freedesktop.portal.RemoteDesktop.html,
    // CreateSession).
    const char* sessionInterface = control ? kRemoteDesktopInterface : kScreenCastInterface;

    // doc-org.freedesktop.portal.ScreenCast.html and doc-org.freedesktop.portal.RemoteDesktop.html:
    // CreateSession(a{sv} options) with handle_token and session_handle_token; the Response's
    // results carry "session_handle".
    const std::string sessionToken = prefix + std::to_string(nextToken_++);
    auto created = ask(
        sessionInterface, "CreateSession",
        [&](PortalOptions& options) {
            options.add("session_handle_token", g_variant_new_string(sessionToken.c_str()));
            return g_variant_new("(@a{sv})", options.end());
        },
        kAnswerWait);
    if (!created) throw DesktopError::unavailable();
    const auto sessionPath = lookupString(created.get(), "session_handle");
    if (!sessionPath || !g_variant_is_object_path(sessionPath->c_str())) throw DesktopError::unavailable();
    // From here the session is ours to close, whatever happens next.
    // A session the portal ends while it starts (a refused start) is a refusal, reported as such;
    // only the close of a started one is passed on.
    auto running = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<PortalScreenCastSession> session(
        new PortalScreenCastSession(bus_, *sessionPath, [running, closed = std::move(closed)] {
            if (*running && closed) closed();
        }));

    if (control) {
        // doc-org.freedesktop.portal.RemoteDesktop.html: SelectDevices(o session_handle, a{sv}
        // options): types (1 KEYBOARD | 2 POINTER), and from version 2 persist_mode and
        // restore_token, which a remote-desktop session keeps here rather than with its sources.
        auto devices = ask(
            kRemoteDesktopInterface, "SelectDevices",
            [&](PortalOptions& options) {
                options.add("types", g_variant_new_uint32(kPortalKeyboard | kPortalPointer));
                keepConsent(options);
                return g_variant_new("(o@a{sv})", sessionPath->c_str(), options.end());
            },
            kAnswerWait);
        if (!devices) throw DesktopError::unavailable();
    }

    // doc-org.freedesktop.portal.ScreenCast.html: SelectSources(o session_handle, a{sv} options):
    // types, multiple, cursor_mode, persist_mode, restore_token. A remote-desktop session may
    // neither persist nor restore its sources: its devices carry the consent.
    auto selected = ask(
        kScreenCastInterface, "SelectSources",
        [&](PortalOptions& options) {
            options.add("types", g_variant_new_uint32(kSourceMonitor));
            options.add("multiple", g_variant_new_boolean(FALSE));
            if (cursorMode != 0) options.add("cursor_mode", g_variant_new_uint32(cursorMode));
            if (!control) keepConsent(options);
            return g_variant_new("(o@a{sv})", sessionPath->c_str(), options.end());
        },
        kAnswerWait);
    if (!selected) throw DesktopError::unavailable();

    // Start(o session_handle, s parent_window, a{sv} options): the results carry "streams"
    // (a(ua{sv}): the PipeWire node and its "position" and "size") and "restore_token"; a
    // remote-desktop session's also "devices" (u), what the user granted.
    auto started = ask(
        sessionInterface, "Start",
        [&](PortalOptions& options) { return g_variant_new("(os@a{sv})", sessionPath->c_str(), "", options.end()); },
        kConsentWait);
    if (!started && refusal) throw PortalStartRefused(*refusal);
    if (!started) throw DesktopError::unavailable();
    auto results = portalStartOf(started.get());
    session->restoreToken_ = std::move(results.restoreToken);
    if (control) session->devices_ = results.devices;
    session->streams_ = std::move(results.streams);
    if (session->streams_.empty()) throw DesktopError::unavailable();
    *running = true;
    return session;
}

}  // namespace tovrelin::desktop
