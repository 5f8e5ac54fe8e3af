#include "platform/desktop/session_screen_lock.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <mutex>

#include "base/main_loop.h"
#include "base/worker_threads.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_screen_cover.h"
#include "platform/desktop/x11_session_connection.h"

namespace tovrelin::desktop {

namespace {

constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
// GNOME Shell's, at /org/gnome/ScreenSaver: GetActive () -> b and the signal ActiveChanged (b)
// (gnome-shell, data/dbus-interfaces/org.gnome.ScreenSaver.xml). On GNOME the freedesktop name
// belongs to a proxy that only inhibits, so GetActive is asked of both.
constexpr const char* kGnomeScreenSaverName = "org.gnome.ScreenSaver";
struct ScreenSaverObject {
    const char* name;
    const char* path;
};
constexpr ScreenSaverObject kGnomeShellScreenSaver{kGnomeScreenSaverName, "/org/gnome/ScreenSaver"};
constexpr ScreenSaverObject kScreenSavers[] = {
    {kScreenSaverName, "/org/freedesktop/ScreenSaver"},
    {kScreenSaverName, "/ScreenSaver"},
    kGnomeShellScreenSaver,
};
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindSessionPath = "/org/freedesktop/login1/session/auto";

struct ConnectionCloser {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Registers a private connection with the bus. Not through dbus_bus_register: that holds one of
// libdbus's global locks across the blocking call, and a connection dropped meanwhile reaches for
// the other one, which the toolkit's own shared-bus connect holds while it waits for the first.
bool sayHello(DBusConnection* connection) {
    Message hello(
        dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello"));
    if (!hello) return false;
    DBusError error;
    dbus_error_init(&error);
    Message reply(dbus_connection_send_with_reply_and_block(connection, hello.get(), 5000, &error));
    dbus_error_free(&error);
    return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

Connection connect(const std::optional<std::string>& address, DBusBusType fallback) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = nullptr;
    if (address) {
        if (address->empty()) return nullptr;
        connection = dbus_connection_open_private(address->c_str(), &error);
        if (connection && !sayHello(connection)) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
    } else {
        connection = dbus_bus_get_private(fallback, &error);
    }
    dbus_error_free(&error);
    if (!connection) return nullptr;
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return Connection(connection);
}

std::optional<bool> readBoolean(DBusMessage* reply, bool inVariant) {
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter)) return std::nullopt;
    DBusMessageIter inner;
    if (inVariant) {
        if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT) return std::nullopt;
        dbus_message_iter_recurse(&iter, &inner);
    } else {
        inner = iter;
    }
    if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_BOOLEAN) return std::nullopt;
    dbus_bool_t value = FALSE;
    dbus_message_iter_get_basic(&inner, &value);
    return value != FALSE;
}

std::optional<bool> call(DBusConnection* connection, Message message, bool inVariant, int timeout) {
    if (!connection || !message) return std::nullopt;
    // Only a question: a locker that is not running stays so (the bus would start, say, GNOME
    // Shell's screen saver in a KDE session of a machine that has both installed).
    dbus_message_set_auto_start(message.get(), FALSE);
    DBusError error;
    dbus_error_init(&error);
    Message reply(dbus_connection_send_with_reply_and_block(connection, message.get(), timeout, &error));
    dbus_error_free(&error);
    if (!reply) return std::nullopt;
    return readBoolean(reply.get(), inVariant);
}

std::optional<bool> askActive(DBusConnection* connection, const ScreenSaverObject& object, int timeout) {
    Message message(dbus_message_new_method_call(object.name, object.path, object.name, "GetActive"));
    return call(connection, std::move(message), false, timeout);
}

std::optional<bool> screenSaverActive(DBusConnection* connection, int timeout) {
    for (const auto& object : kScreenSavers) {
        if (auto answer = askActive(connection, object, timeout)) return answer;
    }
    return std::nullopt;
}

std::optional<bool> logindLockedHint(DBusConnection* connection, int timeout) {
    Message message(
        dbus_message_new_method_call(kLogindName, kLogindSessionPath, "org.freedesktop.DBus.Properties", "Get"));
    if (!message) return std::nullopt;
    const char* interface = "org.freedesktop.login1.Session";
    const char* property = "LockedHint";
    dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
    return call(connection, std::move(message), true, timeout);
}

ScreenLockState stateOf(std::optional<bool> screenSaver, std::optional<bool> logind) {
    if (screenSaver) return *screenSaver ? ScreenLockState::locked : ScreenLockState::unlocked;
    if (logind) return *logind ? ScreenLockState::locked : ScreenLockState::unlocked;
    return ScreenLockState::unknown;
}

// A private bus connection that the watch sleeps on, and when to try again without one.
struct WatchedBus {
    Connection connection;
    std::chrono::steady_clock::time_point nextTry{};
    std::chrono::milliseconds backoff{0};

    bool due(std::chrono::steady_clock::time_point now) const { return !connection && now >= nextTry; }
    void failed(std::chrono::steady_clock::time_point now, std::chrono::milliseconds first) {
        backoff = std::clamp(backoff * 2, first, std::chrono::milliseconds(60000));
        nextTry = now + backoff;
    }
    void connected(DBusConnection* connection, DBusHandleMessageFunction filter, void* data,
                   std::initializer_list<const char*> rules) {
        backoff = std::chrono::milliseconds(0);
        dbus_connection_add_filter(connection, filter, data, nullptr);
        for (const char* rule : rules) dbus_bus_add_match(connection, rule, nullptr);
    }
    // Sends what is queued and takes in what arrived; false when the bus went away.
    bool pump() {
        if (!connection) return true;
        if (!dbus_connection_read_write(connection.get(), 0)) return false;
        while (dbus_connection_dispatch(connection.get()) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        return true;
    }
    int fd() {
        int fd = -1;
        if (!connection) return -1;
        dbus_connection_flush(connection.get());
        return dbus_connection_get_unix_fd(connection.get(), &fd) ? fd : -1;
    }
    bool pending() const {
        return connection && dbus_connection_get_dispatch_status(connection.get()) == DBUS_DISPATCH_DATA_REMAINS;
    }
};

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// Events that change which window is on top of the screen, or how large the screen is.
bool changesTheStack(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) {
        case XCB_CREATE_NOTIFY:
        case XCB_DESTROY_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY:
        case XCB_CONFIGURE_NOTIFY:
        case XCB_REPARENT_NOTIFY:
        case XCB_CIRCULATE_NOTIFY:
        case XCB_GRAVITY_NOTIFY: return true;
        default: return false;
    }
}

}  // namespace

struct SessionScreenLock::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(SessionScreenLockOptions options) : options(std::move(options)) {
        dbus_threads_init_default();
        if (this->options.keyboard == LockScreenKeyboard::x11Grab) x11.emplace(this->options.displayName);
        if (!this->options.sessionBusAddress) {
            if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                this->options.sessionBusAddress = address;
            else
                this->options.sessionBusAddress = std::string();
        }
    }

    SessionScreenLockOptions options;
    std::optional<X11SessionConnection> x11;  // the keyboard grab test of other threads
    std::atomic<ScreenLockState> current{ScreenLockState::unknown};
    std::atomic<bool> stopping{false};
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // the end is asked for
    WorkerThreads thread;
    std::mutex observersMutex;
    std::map<std::uint64_t, std::function<void()>> observers;
    std::uint64_t nextObserver = 0;
    std::atomic<bool> refreshWanted{true};
    std::atomic<bool> lockerSeen{false};

    ScreenLockState ask(DBusConnection* session, DBusConnection* system) const {
        std::optional<bool> saver = screenSaverActive(session, options.callTimeoutMilliseconds);
        std::optional<bool> hint;
        if (!saver) hint = logindLockedHint(system, options.callTimeoutMilliseconds);
        return stateOf(saver, hint);
    }

    // Asked on connections of the caller's own, as another thread's decision must not wait
    // behind the watch.
    ScreenLockState askAfresh() const {
        Connection session = connect(options.sessionBusAddress, DBUS_BUS_SESSION);
        std::optional<bool> saver = screenSaverActive(session.get(), options.callTimeoutMilliseconds);
        if (saver) return stateOf(saver, std::nullopt);
        Connection system = connect(options.systemBusAddress, DBUS_BUS_SYSTEM);
        return stateOf(std::nullopt, logindLockedHint(system.get(), options.callTimeoutMilliseconds));
    }

    void set(ScreenLockState next) {
        const ScreenLockState previous = current.exchange(next);
        if (previous == ScreenLockState::locked && next == ScreenLockState::unlocked) notifyUnlocked();
    }

    void notifyUnlocked() {
        if (!options.post) return;
        std::weak_ptr<Impl> weak = weak_from_this();
        options.post([weak] {
            auto self = weak.lock();
            if (!self) return;
            std::map<std::uint64_t, std::function<void()>> copy;
            {
                std::lock_guard lock(self->observersMutex);
                copy = self->observers;
            }
            for (auto& [id, observer] : copy) observer();
        });
    }

    // Every signal the watch hears only says "ask again": the answer comes from the services in
    // their order, so that a second service or a stray sender cannot overrule the first.
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
        auto* self = static_cast<Impl*>(data);
        const bool lockSignal =
            dbus_message_is_signal(message, kScreenSaverName, "ActiveChanged") ||
            dbus_message_is_signal(message, kGnomeScreenSaverName, "ActiveChanged") ||
            dbus_message_is_signal(message, "org.freedesktop.DBus.Properties", "PropertiesChanged") ||
            dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged");
        if (lockSignal) self->refreshWanted = true;
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    bool keyboardGrabbedByOther() {
        if (!x11) return false;
        std::lock_guard lock(x11->mutex());
        if (x11->lost()) return false;
        xcb_connection_t* connection = XGetXCBConnection(x11->display());
        const xcb_screen_t* root = x11::screenAt(connection, DefaultScreen(x11->display()));
        return root && x11::keyboardGrabbedByOther(connection, *root);
    }

    // The display as the watch sees it: its own connection, told of every change among the root
    // window's children and of the screen's size.
    struct DisplayWatch {
        XcbConnection connection;
        const xcb_screen_t* screen = nullptr;
        bool changed = true;   // look again
        bool covered = false;  // a window not ours covered the screen at the last look
        std::chrono::steady_clock::time_point lastLooked{};

        bool watching = false;

        explicit DisplayWatch(const std::string& name) {
            int number = 0;
            connection.reset(xcb_connect(name.empty() ? nullptr : name.c_str(), &number));
            screen = x11::screenAt(connection.get(), number);
        }
        bool usable() const { return screen && !xcb_connection_has_error(connection.get()); }
        int fd() const { return watching && usable() ? xcb_get_file_descriptor(connection.get()) : -1; }

        // Told of the changes only while they matter (no service answers): otherwise they would
        // pile up unread.
        void watch(bool wanted) {
            if (wanted == watching || !usable()) return;
            watching = wanted;
            const std::uint32_t mask =
                wanted ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY : XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(connection.get(), screen->root, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(connection.get());
            changed = true;
            if (!wanted) drain(true);
        }

        // Takes in the events that arrived; `fromSocket` reads the connection, otherwise only
        // what earlier answers brought along is looked at.
        void drain(bool fromSocket) {
            if (!usable()) return;
            while (xcb_generic_event_t* event = fromSocket ? xcb_poll_for_event(connection.get())
                                                           : xcb_poll_for_queued_event(connection.get())) {
                if (changesTheStack(*event)) changed = true;
                std::free(event);
            }
        }

        // A locker covers the screen and holds the keyboard.
        bool look() {
            lastLooked = std::chrono::steady_clock::now();
            changed = false;
            if (!usable()) return covered = false;
            covered = x11::coveringWindow(connection.get(), *screen).has_value();
            const bool locker = covered && x11::keyboardGrabbedByOther(connection.get(), *screen);
            // Changes that came in while asking may be missing from the answer.
            drain(false);
            return locker;
        }
    };

    void run() {
        using Clock = std::chrono::steady_clock;
        const auto firstRetry = std::chrono::milliseconds(static_cast<int>(options.reconnectSeconds * 1000));
        const auto lookInterval = std::chrono::milliseconds(static_cast<int>(options.lockerLookSeconds * 1000));
        WatchedBus session;
        WatchedBus system;
        const bool sessionWanted = !options.sessionBusAddress->empty();
        const bool systemWanted = !options.systemBusAddress || !options.systemBusAddress->empty();
        std::optional<DisplayWatch> display;
        if (options.keyboard == LockScreenKeyboard::x11Grab) display.emplace(options.displayName);
        while (!stopping) {
            auto now = Clock::now();
            if (sessionWanted && session.due(now)) {
                session.connection = connect(options.sessionBusAddress, DBUS_BUS_SESSION);
                if (session.connection) {
                    session.connected(session.connection.get(), filter, this,
                                      {"type='signal',interface='org.freedesktop.ScreenSaver',member='ActiveChanged'",
                                       "type='signal',interface='org.gnome.ScreenSaver',member='ActiveChanged'",
                                       "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                       "arg0='org.freedesktop.ScreenSaver'",
                                       "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                       "arg0='org.gnome.ScreenSaver'"});
                    refreshWanted = true;
                } else {
                    session.failed(now, firstRetry);
                }
            }
            if (systemWanted && system.due(now)) {
                system.connection = connect(options.systemBusAddress, DBUS_BUS_SYSTEM);
                if (system.connection) {
                    // The session's own object has a path of its own; a change of any session's
                    // lock hint is rare enough to just ask again.
                    system.connected(system.connection.get(), filter, this,
                                     {"type='signal',sender='org.freedesktop.login1',"
                                      "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                                      "arg0='org.freedesktop.login1.Session'",
                                      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                      "arg0='org.freedesktop.login1'"});
                    refreshWanted = true;
                } else {
                    system.failed(now, firstRetry);
                }
            }
            if (refreshWanted.exchange(false)) set(ask(session.connection.get(), system.connection.get()));

            if (display) display->watch(current == ScreenLockState::unknown);
            if (current != ScreenLockState::unknown || !display || !display->usable()) {
                lockerSeen = false;
            } else if (display->changed || (display->covered && Clock::now() - display->lastLooked >= lookInterval)) {
                lockerSeen = display->look();
            }

            // Asleep until a bus or the display says something, the end is asked for, a bus is
            // to be tried again or, while a window covers the screen, its grab is to be tested.
            std::optional<Clock::time_point> due;
            const auto sooner = [&](Clock::time_point at) { due = due ? std::min(*due, at) : at; };
            if (sessionWanted && !session.connection) sooner(session.nextTry);
            if (systemWanted && !system.connection) sooner(system.nextTry);
            const bool watchingDisplay = display && display->usable() && current == ScreenLockState::unknown;
            if (watchingDisplay && display->covered) sooner(display->lastLooked + lookInterval);
            int timeout = -1;
            if (due) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now());
                timeout = int(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, 60000));
            }
            if (session.pending() || system.pending() || refreshWanted || (watchingDisplay && display->changed)) {
                timeout = 0;
            }
            pollfd waits[4];
            nfds_t count = 0;
            waits[count++] = {wake, POLLIN, 0};
            for (int fd : {session.fd(), system.fd(), display ? display->fd() : -1}) {
                if (fd >= 0) waits[count++] = {fd, POLLIN, 0};
            }
            ::poll(waits, count, timeout);
            for (WatchedBus* bus : {&session, &system}) {
                if (bus->pump()) continue;
                // Gone: the answer it gave no longer holds; connecting again is tried at once.
                bus->connection.reset();
                bus->nextTry = Clock::now();
                refreshWanted = true;
            }
            if (display) display->drain(true);
        }
        for (WatchedBus* bus : {&session, &system}) {
            if (bus->connection) dbus_connection_remove_filter(bus->connection.get(), filter, this);
        }
    }
};

SessionScreenLock::SessionScreenLock(SessionScreenLockOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
    impl_->thread.start("tovrelin-lock", [impl = impl_.get()](std::stop_token) { impl->run(); });
}

SessionScreenLock::~SessionScreenLock() {
    impl_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(impl_->wake, &one, sizeof one);
    impl_->thread.end();
    ::close(impl_->wake);
}

ScreenLockState SessionScreenLock::state() const { return impl_->current.load(); }

ScreenLockState SessionScreenLock::freshState() {
    const auto answer = impl_->askAfresh();
    impl_->set(answer);
    return answer;
}

bool SessionScreenLock::lockerHoldsKeyboard() {
    if (impl_->options.keyboard == LockScreenKeyboard::x11Grab) return impl_->keyboardGrabbedByOther();
    if (impl_->options.keyboard == LockScreenKeyboard::none) return false;
    Connection session = connect(impl_->options.sessionBusAddress, DBUS_BUS_SESSION);
    return askActive(session.get(), kGnomeShellScreenSaver, impl_->options.callTimeoutMilliseconds).value_or(false);
}

bool SessionScreenLock::lockerSeen() const { return impl_->lockerSeen.load(); }

Subscription SessionScreenLock::onUnlocked(std::function<void()> observer) {
    std::lock_guard lock(impl_->observersMutex);
    const auto id = ++impl_->nextObserver;
    impl_->observers.emplace(id, std::move(observer));
    std::weak_ptr<Impl> weak = impl_;
    return Subscription([weak, id] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->observersMutex);
            self->observers.erase(id);
        }
    });
}

std::shared_ptr<ScreenLock> makeScreenSaverLock(MainLoop& loop, LockScreenKeyboard keyboard) {
    // The session's screen saver as on X, but never the X display's look: in a Wayland session it
    // is Xwayland, which shows only X clients. The keyboard counts as the lock screen's while GNOME
    // Shell says its lock screen is up; nothing else can take the compositor's keys from it.
    SessionScreenLockOptions lock;
    lock.keyboard = keyboard;
    lock.post = [&loop](std::function<void()> work) { loop.post(std::move(work)); };
    return std::make_shared<SessionScreenLock>(std::move(lock));
}

}  // namespace tovrelin::desktop
