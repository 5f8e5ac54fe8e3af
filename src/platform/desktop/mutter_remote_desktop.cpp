/*
 * Shares a GNOME desktop through Mutter's D-Bus interfaces: it lists the monitors, casts each as a
 * PipeWire stream, and passes on pointer, keyboard and clipboard. A share first reads the monitor
 * layout, then creates a remote-desktop session, ties a screen cast to it by session id, records
 * the monitors and subscribes to the signals, and only then starts the session and waits for the
 * stream nodes. The sharing it returns sends its input and clipboard calls to that session and
 * stops it when destroyed. Signal handlers and callers meet in one shared state, whose mutex
 * guards the nodes, the closed flag and the offered text.
 */
#include "platform/desktop/mutter_remote_desktop.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/desktop_session.h"
#include "platform/desktop/session_bus.h"

namespace tovrelin::desktop {

namespace {

constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
// This one string serves as both the bus name and the interface name in the calls below.
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kCastSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kTextMime = "text/plain;charset=utf-8";
// Limits the whole wait for the nodes of all streams together, not the wait for each one.
constexpr auto kNodeWait = std::chrono::seconds(5);
constexpr std::uint32_t kNoKeySymbol = 0xffffff;  // VoidSymbol: no key of any keymap has it

// Reads a descriptor to its end (bounded in time and size).
std::optional<std::string> readAll(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        // Each wait for more bytes may take 2000 ms. A timeout or an error gives up the text as a
        // whole, so a caller never gets the first part of it as if it were complete.
        if (::poll(&wait, 1, 2000) <= 0) return std::nullopt;
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0) return std::nullopt;
        // A read of 0 bytes is the end: the writer has closed its side. This is the only way out
        // with a text, and with nothing sent before it the result is an empty string, not nullopt.
        if (got == 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
        // The limit is 16 MiB, 16777216 bytes, checked after the append. A text of exactly that
        // size still passes, and the buffer goes past it by at most one chunk of 4096 bytes.
        if (text.size() > (16u << 20)) return std::nullopt;
    }
}

}  // namespace

// Shared by the sharing and, through weak pointers, by the signal handlers. The mutex guards
// nodes, closed and offered. The paths, streams and subscriptions are filled while share() runs
// and are not changed after it returns, which is why the sharing's methods read them without the
// lock.
struct MutterSharing::State {
    std::shared_ptr<SessionBusThread> bus;
    std::string sessionPath;
    std::string castPath;
    std::map<std::uint32_t, std::string> streams;  // display id → stream path
    std::vector<guint> subscriptions;
    mutable std::mutex mutex;
    // Notified when a node arrives and when the session closes, the two events that can end the
    // wait in share().
    std::condition_variable changed;
    std::map<std::uint32_t, std::uint32_t> nodes;  // display id → PipeWire node
    bool closed = false;
    // Set means that the clipboard is taken to hold our own text: readClipboard answers from it
    // and transfer sends it. Empty means there is no offer of ours.
    std::optional<std::string> offered;  // the text our clipboard offers
    bool clipboardEnabled = false;

    // Only whether a reply came counts as success; what the reply holds is dropped.
    bool callSession(const char* method, GVariant* parameters) {
        return static_cast<bool>(
            bus->call(kMutterRemoteDesktopName, sessionPath.c_str(), kSessionInterface, method, parameters, nullptr));
    }

    // The compositor asks for the text we offered: it is written into the descriptor it gives.
    void transfer(std::uint32_t serial) {
        // The text is copied so that the mutex is free during the bus call and the writes, which
        // may block. A writeClipboard in the meantime cannot change the text being sent either.
        std::optional<std::string> text;
        {
            std::lock_guard lock(mutex);
            text = offered;
        }
        GUnixFDList* fds = nullptr;
        auto reply = bus->call(kMutterRemoteDesktopName, sessionPath.c_str(), kSessionInterface, "SelectionWrite",
                               g_variant_new("(u)", serial), "(h)", &fds);
        // Stays false if the call fails, no descriptor comes or the offer is gone. The compositor
        // is told so by SelectionWriteDone, which is sent on every path.
        bool written = false;
        if (reply && fds && text) {
            // An "h" value is an index into the descriptor list, not a descriptor.
            // g_unix_fd_list_get returns a duplicate that we own and close, while the list keeps
            // its own until it is released.
            gint32 index = -1;
            g_variant_get(reply.get(), "(h)", &index);
            const int fd = g_unix_fd_list_get(fds, index, nullptr);
            if (fd >= 0) {
                std::size_t at = 0;
                // A write may take only part of the text. If 65536 of 100000 bytes go first, the
                // next round starts at 65536 with 34464 left.
                while (at < text->size()) {
                    const ssize_t put = ::write(fd, text->data() + at, text->size() - at);
                    if (put <= 0) break;
                    at += static_cast<std::size_t>(put);
                }
                // An empty text counts as written: the loop does not run and 0 equals 0.
                written = at == text->size();
                ::close(fd);
            }
        }
        // Releasing the list closes its copy of the descriptor. Both copies are closed before the
        // done message, as a pipe's reader sees the end only when no writing side is open.
        if (fds) g_object_unref(fds);
        callSession("SelectionWriteDone", g_variant_new("(ub)", serial, written));
    }
};

MutterSharing::MutterSharing(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The handlers are unsubscribed first, so that a Closed signal following our own Stop is not
// passed on to the caller as a close from outside.
MutterSharing::~MutterSharing() {
    for (guint id : state_->subscriptions) state_->bus->unsubscribe(id);
    bool closed;
    {
        // The flag is copied so that Stop is called without the mutex. A session that the
        // compositor has already closed gets no Stop.
        std::lock_guard lock(state_->mutex);
        closed = state_->closed;
    }
    // Stopping the remote-desktop session ends its screen cast too.
    if (!closed) state_->callSession("Stop", nullptr);
}

// share() returns only when every stream has its node, and nodes are never removed, so nullopt
// means a display that is not part of this sharing.
std::optional<std::uint32_t> MutterSharing::node(std::uint32_t displayID) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->nodes.find(displayID);
    if (found == state_->nodes.end()) return std::nullopt;
    return found->second;
}

// Once true it stays true: the Closed signal sets it and nothing resets it.
bool MutterSharing::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

// The position is sent as given, together with the path of the display's stream, which tells the
// compositor what it relates to. A display that is not shared gives false without a call.
bool MutterSharing::pointerMotion(std::uint32_t displayID, double x, double y) {
    auto stream = state_->streams.find(displayID);
    if (stream == state_->streams.end()) return false;
    return state_->callSession("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream->second.c_str(), x, y));
}

// Takes a Linux input event code, for example BTN_LEFT, 272. The bool is promoted to int in the
// variadic call, which is what the "b" format reads.
bool MutterSharing::pointerButton(int evdevButton, bool pressed) {
    return state_->callSession("NotifyPointerButton", g_variant_new("(ib)", evdevButton, pressed));
}

// Wheel and fingers exclude each other, while finish is added to either: a wheel step is 2, and
// the end of a touchpad gesture is 1 + 4 = 5.
bool MutterSharing::pointerAxis(const ViewerScroll& scroll) {
    // Flags: 1 finish, 2 a wheel, 4 fingers (a touchpad's gesture).
    const guint32 flags = (scroll.finish ? 1u : 0u) | (scroll.wheel ? 2u : 4u);
    return state_->callSession("NotifyPointerAxis", g_variant_new("(ddu)", scroll.dx, scroll.dy, flags));
}

bool MutterSharing::keysym(std::uint32_t keysym, bool pressed) {
    return state_->callSession("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
}

// A relative motion of 0, 0 sends the compositor a pointer event and leaves the pointer where it
// is.
bool MutterSharing::nudgePointer() {
    // org.gnome.Mutter.RemoteDesktop.Session: NotifyPointerMotionRelative (d dx, d dy).
    return state_->callSession("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
}

std::optional<std::string> MutterSharing::readClipboard() {
    {
        // The compositor does not read our own offer back to us.
        std::lock_guard lock(state_->mutex);
        // Returning here also releases the lock. Without an offer the block ends, so the mutex is
        // not held during the call and the read below.
        if (state_->offered) return state_->offered;
    }
    GUnixFDList* fds = nullptr;
    auto reply = state_->bus->call(kMutterRemoteDesktopName, state_->sessionPath.c_str(), kSessionInterface,
                                   "SelectionRead", g_variant_new("(s)", kTextMime), "(h)", &fds);
    // Stays nullopt if the call fails, no descriptor comes, or readAll meets a timeout, an error
    // or too much text. A clipboard that holds an empty text gives an empty string instead.
    std::optional<std::string> text;
    if (reply && fds) {
        gint32 index = -1;
        g_variant_get(reply.get(), "(h)", &index);
        // As in transfer, this is a duplicate that has to be closed apart from the list.
        const int fd = g_unix_fd_list_get(fds, index, nullptr);
        if (fd >= 0) {
            text = readAll(fd);
            ::close(fd);
        }
    }
    if (fds) g_object_unref(fds);
    return text;
}

bool MutterSharing::writeClipboard(const std::string& text) {
    {
        std::lock_guard lock(state_->mutex);
        // Stored before SetSelection, because the compositor may ask for the text as soon as it
        // knows of the offer. Stored afterwards, an early transfer would find no text and report a
        // failure.
        state_->offered = text;
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // The null at the end is needed: with a length of -1, g_variant_new_strv counts up to it.
    // transfer sends the same bytes whichever of these types is asked for.
    const gchar* mimes[] = {kTextMime, "text/plain", "UTF8_STRING", "STRING", "TEXT", nullptr};
    g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_new_strv(mimes, -1));
    if (state_->callSession("SetSelection", g_variant_new("(a{sv})", &options))) return true;
    // A refused offer must not stay, or readClipboard would go on returning a text that never
    // reached the clipboard.
    std::lock_guard lock(state_->mutex);
    state_->offered.reset();
    return false;
}

// Both services must be on the session bus, otherwise no object comes into being. DisplayConfig is
// not checked here; if it does not answer, readMonitors returns an empty list.
MutterRemoteDesktop::MutterRemoteDesktop() : bus_(std::make_shared<SessionBusThread>()) {
    if (!sessionBusHasName(kMutterScreenCastName) || !sessionBusHasName(kMutterRemoteDesktopName)) {
        throw DesktopError::unavailable();
    }
}

MutterRemoteDesktop::~MutterRemoteDesktop() = default;

// Joins two lists of the answer by connector: the first has each monitor's modes, the second its
// position and scale. The type check at the top is what lets the code below take children by fixed
// index and format. Null or another type gives no monitors.
std::vector<MutterMonitor> mutterMonitorsOf(GVariant* state) {
    if (!state || !g_variant_is_of_type(state, G_VARIANT_TYPE(kMutterCurrentStateType))) return {};
    struct Mode {
        int width = 0, height = 0;
        double refresh = 0;
        std::string name;
    };
    std::map<std::string, Mode> modes;  // connector → its current mode
    Variant monitors(g_variant_get_child_value(state, 1));
    for (gsize i = 0; i < g_variant_n_children(monitors.get()); ++i) {
        Variant monitor(g_variant_get_child_value(monitors.get(), i));
        const gchar* connector = nullptr;
        Variant spec(g_variant_get_child_value(monitor.get(), 0));
        // "&s" borrows the string from the variant, so there is nothing to free; the map below
        // keeps its own copies.
        g_variant_get_child(spec.get(), 0, "&s", &connector);
        // Starts at 0 x 0 and keeps that size if no mode is current, which makes the size check
        // further down leave the monitor out.
        Mode current;
        current.name = connector;
        Variant list(g_variant_get_child_value(monitor.get(), 1));
        for (gsize m = 0; m < g_variant_n_children(list.get()); ++m) {
            Variant mode(g_variant_get_child_value(list.get(), m));
            gint32 width = 0, height = 0;
            gdouble refresh = 0;
            g_variant_get_child(mode.get(), 1, "i", &width);
            g_variant_get_child(mode.get(), 2, "i", &height);
            g_variant_get_child(mode.get(), 3, "d", &refresh);
            Variant properties(g_variant_get_child_value(mode.get(), 6));
            gboolean isCurrent = FALSE;
            // A missing key, or a value that is not a boolean, makes the lookup fail, and the mode
            // counts as not current.
            if (g_variant_lookup(properties.get(), "is-current", "b", &isCurrent) && isCurrent) {
                current.width = width;
                current.height = height;
                current.refresh = refresh;
            }
        }
        Variant properties(g_variant_get_child_value(monitor.get(), 2));
        const gchar* displayName = nullptr;
        // A display name "Built-in display" on connector eDP-1 gives "Built-in display (eDP-1)".
        // If the name is missing or empty, the connector alone remains. With the connector in it,
        // two monitors of the same model can be told apart.
        if (g_variant_lookup(properties.get(), "display-name", "&s", &displayName) && displayName && *displayName) {
            current.name = std::string(displayName) + " (" + connector + ")";
        }
        modes[connector] = current;
    }
    Variant global(g_variant_get_child_value(state, 3));
    guint32 layoutMode = 1;  // 1: logical pixels, 2: physical
    // The result is not checked: without the key, layoutMode keeps its starting value of 1,
    // logical pixels.
    g_variant_lookup(global.get(), "layout-mode", "u", &layoutMode);

    std::vector<MutterMonitor> placed;
    Variant logical(g_variant_get_child_value(state, 2));
    for (gsize i = 0; i < g_variant_n_children(logical.get()); ++i) {
        Variant entry(g_variant_get_child_value(logical.get(), i));
        gint32 x = 0, y = 0;
        gdouble scale = 1;
        gboolean primary = FALSE;
        g_variant_get_child(entry.get(), 0, "i", &x);
        g_variant_get_child(entry.get(), 1, "i", &y);
        g_variant_get_child(entry.get(), 2, "d", &scale);
        g_variant_get_child(entry.get(), 4, "b", &primary);
        Variant members(g_variant_get_child_value(entry.get(), 5));
        // A logical monitor has several members when they mirror each other. Each gets its own
        // entry, with the same position and scale but the size of its own mode.
        for (gsize m = 0; m < g_variant_n_children(members.get()); ++m) {
            Variant spec(g_variant_get_child_value(members.get(), m));
            const gchar* connector = nullptr;
            g_variant_get_child(spec.get(), 0, "&s", &connector);
            auto mode = modes.find(connector);
            // A member whose connector is not in the monitor list has no known size and is
            // skipped.
            if (mode == modes.end()) continue;
            // Only the logical layout divides: a 3840x2160 mode at scale 1.5 gives 2560x1440,
            // while in the physical layout it stays 3840x2160. A scale that is NaN, infinite, zero
            // or negative counts as 1.
            const double divide = layoutMode == 1 && std::isfinite(scale) && scale > 0 ? scale : 1;
            // The sizes stay doubles and are not rounded. The check below is written as a negated
            // "all hold", so that a NaN would fail it as well.
            const double width = mode->second.width / divide, height = mode->second.height / divide;
            // A monitor without a size an int holds (no current mode, a scale near 0) is left out.
            if (!(width >= 1 && height >= 1 && width <= INT32_MAX && height <= INT32_MAX)) continue;
            MutterMonitor monitor;
            monitor.connector = connector;
            monitor.name = mode->second.name;
            monitor.bounds = {static_cast<double>(x), static_cast<double>(y), width, height};
            // A rate that is no number is an unknown one.
            monitor.refreshRate =
                std::isfinite(mode->second.refresh) && mode->second.refresh > 0 ? mode->second.refresh : 0;
            monitor.primary = primary;
            placed.push_back(std::move(monitor));
        }
    }
    return placed;
}

// g_variant_get needs a value that fits its format string, so parameters of another shape are
// turned away first.
std::optional<std::uint32_t> mutterStreamNodeOf(GVariant* parameters) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) return std::nullopt;
    guint32 node = 0;
    g_variant_get(parameters, "(u)", &node);
    return node;
}

// Only the serial is returned, since the same text is sent for every type. The type string is
// borrowed and needs no freeing.
std::optional<std::uint32_t> mutterSelectionTransferOf(GVariant* parameters) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(su)"))) return std::nullopt;
    const gchar* mime = nullptr;
    guint32 serial = 0;
    g_variant_get(parameters, "(&su)", &mime, &serial);
    return serial;
}

// nullopt means that the signal could not be read. A dictionary without the key gives false, the
// same as another program owning the selection.
std::optional<bool> mutterSessionOwnsSelection(GVariant* parameters) {
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))) return std::nullopt;
    Variant options(g_variant_get_child_value(parameters, 0));
    // A value of another type is not looked up (g_variant_lookup checks it against "b").
    gboolean ours = FALSE;
    g_variant_lookup(options.get(), "session-is-owner", "b", &ours);
    return ours == TRUE;
}

// mainID is 0 exactly when the list is empty, provided that idOf never gives 0 as an id.
std::vector<DesktopDisplay> MutterRemoteDesktop::readMonitors(std::uint32_t& mainID) {
    mainID = 0;
    auto reply = bus_->call(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "GetCurrentState", nullptr,
                            kMutterCurrentStateType);
    if (!reply) return {};
    std::vector<DesktopDisplay> displays;
    // Guards ids_, which share() reads too. It is taken only after the reply is in, so nobody
    // waits for this lock while the compositor answers.
    std::lock_guard lock(mutex_);
    for (const auto& monitor : mutterMonitorsOf(reply.get())) {
        DesktopDisplay display;
        display.id = ids_.idOf(monitor.connector);
        display.name = monitor.name;
        display.bounds = monitor.bounds;
        display.refreshRate = monitor.refreshRate;
        // The first primary monitor wins. Mirrored monitors can all be marked primary, and the
        // later ones must not replace it.
        if (monitor.primary && mainID == 0) mainID = display.id;
        displays.push_back(display);
    }
    // With no monitor marked primary, the first in the list stands in as the main one.
    if (mainID == 0 && !displays.empty()) mainID = displays.front().id;
    return displays;
}

// The signal's parameters are dropped. The callback learns only that something changed and has to
// call readMonitors for the new layout.
void MutterRemoteDesktop::onMonitorsChanged(std::function<void()> changed) {
    bus_->subscribe(kDisplayConfigName, kDisplayConfigName, "MonitorsChanged", kDisplayConfigPath,
                    [changed = std::move(changed)](GVariant*) { changed(); });
}

// Either returns a running sharing with a node for every stream or throws; a half-started one is
// never handed out.
std::unique_ptr<MutterSharing> MutterRemoteDesktop::share(const std::function<void()>& closed) {
    std::uint32_t mainID = 0;
    const auto monitors = readMonitors(mainID);
    if (monitors.empty()) throw DesktopError::unavailable();

    auto state = std::make_shared<MutterSharing::State>();
    state->bus = bus_;
    auto created = bus_->call(kMutterRemoteDesktopName, kRemoteDesktopPath, kMutterRemoteDesktopName, "CreateSession",
                              nullptr, "(o)");
    if (!created) throw DesktopError::unavailable();
    const gchar* path = nullptr;
    g_variant_get(created.get(), "(&o)", &path);
    // The path is borrowed from the reply and is copied here. The variable is used again for the
    // replies below, each copied in the same way.
    state->sessionPath = path;
    // From here the sharing's destructor stops the session on every way out.
    auto sharing = std::unique_ptr<MutterSharing>(new MutterSharing(state));

    // The screen cast is tied to the remote-desktop session by this id. The tie lets input name a
    // cast's stream and lets one Stop end both.
    auto id = bus_->call(kMutterRemoteDesktopName, state->sessionPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kSessionInterface, "SessionId"), "(v)");
    if (!id) throw DesktopError::unavailable();
    // The property comes wrapped twice: the reply is a tuple, its child is a variant box, and only
    // the content of that box is the id.
    Variant boxed(g_variant_get_child_value(id.get(), 0));
    Variant sessionID(g_variant_get_variant(boxed.get()));

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", g_variant_ref(sessionID.get()));
    auto cast = bus_->call(kMutterScreenCastName, kScreenCastPath, kMutterScreenCastName, "CreateSession",
                           g_variant_new("(a{sv})", &options), "(o)");
    if (!cast) throw DesktopError::unavailable();
    g_variant_get(cast.get(), "(&o)", &path);
    state->castPath = path;

    // The handlers hold the state weakly. A strong pointer would keep it alive for as long as the
    // bus keeps the handler, even after the sharing is gone.
    std::weak_ptr<MutterSharing::State> weak = state;
    // A close while the sharing starts is a refusal (thrown below); only a started one's is passed on.
    auto started = std::make_shared<std::atomic<bool>>(false);
    for (const auto& monitor : monitors) {
        // A display carries only its id, but RecordMonitor wants the connector. The name is copied
        // out so that mutex_ is not held during the call.
        std::string connector;
        {
            std::lock_guard lock(mutex_);
            connector = ids_.connectorOf(monitor.id);
        }
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        // Cursor mode 2: the pointer comes as the stream's metadata, not drawn into the picture.
        g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(2));
        auto stream = bus_->call(kMutterScreenCastName, state->castPath.c_str(), kCastSessionInterface, "RecordMonitor",
                                 g_variant_new("(sa{sv})", connector.c_str(), &properties), "(o)");
        if (!stream) throw DesktopError::unavailable();
        g_variant_get(stream.get(), "(&o)", &path);
        state->streams[monitor.id] = path;
        const std::uint32_t displayID = monitor.id;
        // Subscribed before Start, further down: a node announced earlier than its handler exists
        // would be lost, and the wait at the end would run out.
        state->subscriptions.push_back(bus_->subscribe(kMutterScreenCastName, "org.gnome.Mutter.ScreenCast.Stream",
                                                       "PipeWireStreamAdded", path,
                                                       [weak, displayID](GVariant* parameters) {
                                                           auto self = weak.lock();
                                                           if (!self) return;
                                                           const auto node = mutterStreamNodeOf(parameters);
                                                           if (!node) return;
                                                           // The node is stored and announced under the mutex
                                                           // that the wait in share() uses, so the wake-up
                                                           // cannot slip in between its check and its sleep.
                                                           std::lock_guard lock(self->mutex);
                                                           self->nodes[displayID] = *node;
                                                           self->changed.notify_all();
                                                       }));
    }
    state->subscriptions.push_back(bus_->subscribe(kMutterRemoteDesktopName, kSessionInterface, "Closed",
                                                   state->sessionPath, [weak, closed, started](GVariant*) {
                                                       auto self = weak.lock();
                                                       if (!self) return;
                                                       {
                                                           // This block ends before the callback runs, so the
                                                           // callback can ask the sharing for closed() or
                                                           // node(), which take the same mutex.
                                                           std::lock_guard lock(self->mutex);
                                                           self->closed = true;
                                                           self->changed.notify_all();
                                                       }
                                                       // The callback may be an empty function, in which
                                                       // case the close shows only in the flag.
                                                       if (*started && closed) closed();
                                                   }));
    state->subscriptions.push_back(bus_->subscribe(kMutterRemoteDesktopName, kSessionInterface, "SelectionTransfer",
                                                   state->sessionPath, [weak](GVariant* parameters) {
                                                       auto self = weak.lock();
                                                       if (!self) return;
                                                       const auto serial = mutterSelectionTransferOf(parameters);
                                                       // The locked pointer keeps the state alive for the
                                                       // whole transfer, even if the sharing is destroyed
                                                       // meanwhile.
                                                       if (serial) self->transfer(*serial);
                                                   }));
    // Another program took the clipboard: our offer is no longer what it holds.
    state->subscriptions.push_back(bus_->subscribe(kMutterRemoteDesktopName, kSessionInterface, "SelectionOwnerChanged",
                                                   state->sessionPath, [weak](GVariant* parameters) {
                                                       auto self = weak.lock();
                                                       if (!self) return;
                                                       const auto ours = mutterSessionOwnsSelection(parameters);
                                                       // Our own SetSelection can bring this signal too,
                                                       // with the session as owner; the offer must survive
                                                       // that, and also a signal that cannot be read.
                                                       if (!ours || *ours) return;
                                                       std::lock_guard lock(self->mutex);
                                                       self->offered.reset();
                                                   }));
    if (!state->callSession("Start", nullptr)) throw DesktopError::unavailable();
    // The compositor adds the session's keyboard to the seat at its first key press, and that
    // key reaches no application: none has taken the new keyboard yet. A press of a key symbol
    // no key types adds the keyboard now and types nothing, so the device's first key arrives.
    state->callSession("NotifyKeyboardKeysym", g_variant_new("(ub)", kNoKeySymbol, TRUE));
    // The release follows at once, so that the symbol does not stay pressed. The results of both
    // calls are ignored, since a failure here is no reason to refuse the share.
    state->callSession("NotifyKeyboardKeysym", g_variant_new("(ub)", kNoKeySymbol, FALSE));
    GVariantBuilder clipboard;
    g_variant_builder_init(&clipboard, G_VARIANT_TYPE_VARDICT);
    // Unlike the steps before, a refusal is not thrown: screen and input work without a clipboard.
    state->clipboardEnabled = state->callSession("EnableClipboard", g_variant_new("(a{sv})", &clipboard));

    std::unique_lock lock(state->mutex);
    // The condition is checked before the first sleep, so nodes that came in since Start count.
    // With two monitors it holds once nodes has two entries; a close ends the wait early.
    const bool ready = state->changed.wait_for(
        lock, kNodeWait, [&] { return state->closed || state->nodes.size() == state->streams.size(); });
    if (!ready || state->closed) {
        // The wait returns with the mutex held, while the sharing's destructor, run as the throw
        // unwinds, takes the same mutex and so needs it free.
        lock.unlock();
        throw DesktopError::unavailable();
    }
    *started = true;
    // The mutex is still held when started is set, with closed known to be false. A Closed handler
    // has to take the mutex before it looks at started, so a close from now on is passed to the
    // caller and none falls in between.
    return sharing;
}

}  // namespace tovrelin::desktop
