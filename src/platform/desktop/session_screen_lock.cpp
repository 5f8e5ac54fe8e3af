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
#include <map>
#include <mutex>
#include <thread>

#include "base/main_loop.h"  // setCurrentThreadName

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_screen_cover.h"
#include "platform/desktop/x11_session_connection.h"

namespace tovrelin::desktop {

namespace {

constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPaths[] = {"/org/freedesktop/ScreenSaver", "/ScreenSaver"};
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
    Message hello(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "Hello"));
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
    DBusError error;
    dbus_error_init(&error);
    Message reply(dbus_connection_send_with_reply_and_block(connection, message.get(), timeout, &error));
    dbus_error_free(&error);
    if (!reply) return std::nullopt;
    return readBoolean(reply.get(), inVariant);
}

std::optional<bool> screenSaverActive(DBusConnection* connection, int timeout) {
    for (const char* path : kScreenSaverPaths) {
        Message message(dbus_message_new_method_call(kScreenSaverName, path, kScreenSaverName, "GetActive"));
        if (auto answer = call(connection, std::move(message), false, timeout)) return answer;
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

}  // namespace

struct SessionScreenLock::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(SessionScreenLockOptions options) : options(std::move(options)), x11(this->options.displayName) {
        dbus_threads_init_default();
        if (!this->options.sessionBusAddress) {
            if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) this->options.sessionBusAddress = address;
            else this->options.sessionBusAddress = std::string();
        }
    }

    SessionScreenLockOptions options;
    X11SessionConnection x11;
    std::atomic<ScreenLockState> current{ScreenLockState::unknown};
    std::atomic<bool> stopping{false};
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // the end is asked for
    std::thread thread;
    std::mutex observersMutex;
    std::map<std::uint64_t, std::function<void()>> observers;
    std::uint64_t nextObserver = 0;

    ScreenLockState ask(DBusConnection* session) const {
        Connection system;
        std::optional<bool> saver = screenSaverActive(session, options.callTimeoutMilliseconds);
        std::optional<bool> hint;
        if (!saver) {
            system = connect(options.systemBusAddress, DBUS_BUS_SYSTEM);
            hint = logindLockedHint(system.get(), options.callTimeoutMilliseconds);
        }
        return stateOf(saver, hint);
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

    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (dbus_message_is_signal(message, kScreenSaverName, "ActiveChanged")) {
            if (auto active = readBoolean(message, false)) {
                self->set(*active ? ScreenLockState::locked : ScreenLockState::unlocked);
            }
        } else if (dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged")) {
            const char* name = nullptr;
            const char* oldOwner = nullptr;
            const char* newOwner = nullptr;
            DBusError error;
            dbus_error_init(&error);
            if (dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                                      DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
                std::string(name) == kScreenSaverName) {
                self->refreshWanted = true;
            }
            dbus_error_free(&error);
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    std::atomic<bool> refreshWanted{true};
    std::atomic<bool> lockerSeen{false};

    // Asked through the xcb side of our Xlib connection, as the sharing indicator asks through
    // Qt's: one test of what a locker looks like, which passes over windows of ours.
    xcb_connection_t* xcb() const { return XGetXCBConnection(x11.display()); }
    const xcb_screen_t* screen() const { return ::tovrelin::desktop::x11::screenAt(xcb(), DefaultScreen(x11.display())); }

    bool lookForLocker() {
        std::lock_guard lock(x11.mutex());
        if (x11.lost()) return false;
        const xcb_screen_t* root = screen();
        return root && ::tovrelin::desktop::x11::lockerWindow(xcb(), *root).has_value();
    }

    bool keyboardGrabbedByOther() {
        std::lock_guard lock(x11.mutex());
        if (x11.lost()) return false;
        const xcb_screen_t* root = screen();
        return root && ::tovrelin::desktop::x11::keyboardGrabbedByOther(xcb(), *root);
    }

    void run() {
        setCurrentThreadName("tovrelin-lock");
        Connection session;
        auto lastAsked = std::chrono::steady_clock::time_point{};
        auto lastLooked = std::chrono::steady_clock::time_point{};
        const auto interval = std::chrono::milliseconds(static_cast<int>(options.refreshSeconds * 1000));
        const auto lookInterval = std::chrono::milliseconds(static_cast<int>(options.lockerLookSeconds * 1000));
        while (!stopping) {
            if (!session) {
                session = connect(options.sessionBusAddress, DBUS_BUS_SESSION);
                if (session) {
                    dbus_connection_add_filter(session.get(), filter, this, nullptr);
                    dbus_bus_add_match(session.get(),
                                       "type='signal',interface='org.freedesktop.ScreenSaver',member='ActiveChanged'",
                                       nullptr);
                    dbus_bus_add_match(session.get(),
                                       "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                       "arg0='org.freedesktop.ScreenSaver'",
                                       nullptr);
                    refreshWanted = true;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (refreshWanted.exchange(false) || now - lastAsked >= interval) {
                lastAsked = now;
                set(ask(session.get()));
            }
            if (current != ScreenLockState::unknown) {
                lockerSeen = false;
            } else if (now - lastLooked >= lookInterval) {
                lastLooked = now;
                lockerSeen = lookForLocker();
            }
            // Asleep until the next question or look is due, a message arrives on the session bus
            // or the end is asked for: nothing wakes the thread while nothing happens. Without a
            // bus, connecting is tried again with the next question.
            auto due = lastAsked + interval;
            if (current == ScreenLockState::unknown) due = std::min(due, lastLooked + lookInterval);
            int busFd = -1;
            if (session) {
                dbus_connection_flush(session.get());
                if (!dbus_connection_get_unix_fd(session.get(), &busFd)) busFd = -1;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            int timeout = int(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, 60000));
            if (session && dbus_connection_get_dispatch_status(session.get()) == DBUS_DISPATCH_DATA_REMAINS) timeout = 0;
            pollfd waits[2] = {{wake, POLLIN, 0}, {busFd, POLLIN, 0}};
            ::poll(waits, busFd >= 0 ? 2 : 1, timeout);
            if (session) {
                if (!dbus_connection_read_write(session.get(), 0)) {
                    session.reset();
                    continue;
                }
                while (dbus_connection_dispatch(session.get()) == DBUS_DISPATCH_DATA_REMAINS) {
                }
            }
        }
        if (session) dbus_connection_remove_filter(session.get(), filter, this);
    }
};

SessionScreenLock::SessionScreenLock(SessionScreenLockOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

SessionScreenLock::~SessionScreenLock() {
    impl_->stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(impl_->wake, &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
    ::close(impl_->wake);
}

ScreenLockState SessionScreenLock::state() const { return impl_->current.load(); }

ScreenLockState SessionScreenLock::freshState() {
    Connection session = connect(impl_->options.sessionBusAddress, DBUS_BUS_SESSION);
    const auto answer = impl_->ask(session.get());
    impl_->set(answer);
    return answer;
}

bool SessionScreenLock::lockerHoldsKeyboard() { return impl_->keyboardGrabbedByOther(); }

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

}  // namespace tovrelin::desktop
