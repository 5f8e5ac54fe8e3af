/*
 * Both services work the same way. The constructor connects to the bus at the given address,
 * claims a well-known name, installs a message filter and only then starts a thread that
 * dispatches the connection. Method calls are answered in the filter on that thread, from an
 * atomic flag. The setters run on the caller's thread: they store the flag and then send the
 * change signal over the same connection. The destructor stops and joins the thread before it
 * touches the connection, since the filter works on the object itself.
 */
#pragma once
// Test helpers for the lock state: a private session bus (dbus-daemon started by the test) and a
// small screen saver service on it that answers GetActive and announces ActiveChanged.

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/testing/desktop_session.h"

namespace tovrelin::desktop::testing {

using tovrelin::testing::PrivateSessionBus;

// Which screen saver service a double stands for. Both answer GetActive () -> b and announce
// ActiveChanged (b):
// - freedesktop: org.freedesktop.ScreenSaver at /org/freedesktop/ScreenSaver (the freedesktop.org
//   idle inhibition and screen saver interface, as KDE and Xfce offer it);
// - gnomeShell: org.gnome.ScreenSaver at /org/gnome/ScreenSaver, GNOME Shell's lock screen
//   (gnome-shell, data/dbus-interfaces/org.gnome.ScreenSaver.xml: method GetActive, out b "active";
//   signal ActiveChanged, b "new_value").
enum class ScreenSaverKind { freedesktop, gnomeShell };

// A screen saver service on its own thread.
class FakeScreenSaverService {
public:
    // Returns once the name is owned, so a client started afterwards finds the service. Throws
    // when the bus cannot be reached or the name is already taken.
    explicit FakeScreenSaverService(const std::string& address, bool active = false,
                                    ScreenSaverKind kind = ScreenSaverKind::freedesktop)
        : active_(active),
          name_(kind == ScreenSaverKind::freedesktop ? "org.freedesktop.ScreenSaver" : "org.gnome.ScreenSaver"),
          path_(kind == ScreenSaverKind::freedesktop ? "/org/freedesktop/ScreenSaver" : "/org/gnome/ScreenSaver") {
        // The connection is used by the service thread and by callers of setActive at once, so
        // libdbus needs its locks set up first.
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (!connection_ || !dbus_bus_register(connection_, &error)) throw std::runtime_error("bus");
        // With this flag on, libdbus would end the whole test process when the bus goes away.
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        // Without queueing, a name held by someone else gives a reply other than primary owner, so
        // a second service of the same kind on one bus fails here instead of waiting silently.
        if (dbus_bus_request_name(connection_, name_.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            throw std::runtime_error("name");
        }
        dbus_error_free(&error);
        dbus_connection_add_filter(connection_, filter, this, nullptr);
        // Calls that arrived since the name was taken wait in the connection's queue until this
        // loop dispatches them. The 50 ms limit bounds how long an idle loop takes to notice
        // stop_.
        thread_ = std::thread([this] {
            while (!stop_) dbus_connection_read_write_dispatch(connection_, 50);
        });
    }
    ~FakeScreenSaverService() {
        stop_ = true;
        thread_.join();
        // Only after the join: until then the filter may be running with this object as its data.
        dbus_connection_remove_filter(connection_, filter, this);
        // A private connection must be closed by its owner before the last reference is dropped.
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }

    // Changes the answer and announces it, as a screen saver does when it locks or unlocks.
    void setActive(bool active) {
        // Stored before the signal goes out, so a client that asks GetActive on hearing the signal
        // gets the new value.
        active_ = active;
        DBusMessage* signal = dbus_message_new_signal(path_.c_str(), name_.c_str(), "ActiveChanged");
        // libdbus reads a 32-bit dbus_bool_t through the pointer, so the address of a C++ bool
        // would not do.
        dbus_bool_t value = active ? TRUE : FALSE;
        dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
        dbus_connection_send(connection_, signal, nullptr);
        // Blocks until the outgoing queue is written, so the signal has left this process when
        // setActive returns.
        dbus_connection_flush(connection_);
        dbus_message_unref(signal);
    }
    // How many GetActive calls were answered, which tells a test whether a client asked again or
    // relied on the signal.
    int questions() const { return questions_; }

private:
    static DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void* data) {
        auto* self = static_cast<FakeScreenSaverService*>(data);
        if (!dbus_message_is_method_call(message, self->name_.c_str(), "GetActive")) {
            // Passing the message on lets libdbus answer an unknown method call with an error, so
            // the caller need not wait for its timeout.
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        // Reached only for method calls, which must carry a path; other messages may have none,
        // and a null would break the string.
        if (std::string(dbus_message_get_path(message)) != self->path_) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        // Counted before the reply is sent, so a caller that has its answer is already included.
        ++self->questions_;
        DBusMessage* reply = dbus_message_new_method_return(message);
        dbus_bool_t value = self->active_ ? TRUE : FALSE;
        dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection* connection_ = nullptr;
    std::atomic<bool> active_;
    // Serves both as the bus name and as the interface of the method and the signal.
    std::string name_;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<int> questions_{0};
    std::thread thread_;
};

// logind's session object as the lock state's fallback reads it: LockedHint of session "auto", and
// its change announced as org.freedesktop.DBus.Properties.PropertiesChanged from the session's own
// object (org.freedesktop.login1(5): Session objects live at /org/freedesktop/login1/session/<id>,
// "auto" being an alias of the caller's session; LockedHint is sent with its change).
class FakeLogindSession {
public:
    FakeLogindSession(const std::string& address, bool locked) : locked_(locked) {
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (!connection_ || !dbus_bus_register(connection_, &error)) throw std::runtime_error("bus");
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        if (dbus_bus_request_name(connection_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            throw std::runtime_error("name");
        }
        dbus_error_free(&error);
        dbus_connection_add_filter(connection_, filter, this, nullptr);
        thread_ = std::thread([this] {
            while (!stop_) dbus_connection_read_write_dispatch(connection_, 50);
        });
    }
    ~FakeLogindSession() {
        stop_ = true;
        thread_.join();
        dbus_connection_remove_filter(connection_, filter, this);
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    void setLocked(bool locked) {
        locked_ = locked;
        // The signal comes from the session's own path, while the filter answers at "auto": a
        // client matching signals on the "auto" path would not hear it.
        DBusMessage* signal = dbus_message_new_signal("/org/freedesktop/login1/session/_31",
                                                      "org.freedesktop.DBus.Properties", "PropertiesChanged");
        // Builds the body sa{sv}as: for setLocked(true), the interface name, the one entry
        // LockedHint = true, and an empty list. Containers close from the inside out.
        DBusMessageIter iter, changed, entry, variant, invalidated;
        dbus_message_iter_init_append(signal, &iter);
        const char* interface = "org.freedesktop.login1.Session";
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &interface);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &changed);
        dbus_message_iter_open_container(&changed, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        const char* property = "LockedHint";
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &property);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
        dbus_bool_t value = locked ? TRUE : FALSE;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&changed, &entry);
        dbus_message_iter_close_container(&iter, &changed);
        // Even with nothing invalidated the empty array has to be written, or the signature would
        // lack its last part.
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &invalidated);
        dbus_message_iter_close_container(&iter, &invalidated);
        dbus_connection_send(connection_, signal, nullptr);
        dbus_connection_flush(connection_);
        dbus_message_unref(signal);
    }

private:
    static DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void* data) {
        auto* self = static_cast<FakeLogindSession*>(data);
        // The method test comes first because only a method call is sure to have a path.
        if (!dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get") ||
            std::string(dbus_message_get_path(message)) != "/org/freedesktop/login1/session/auto") {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        const char* interface = nullptr;
        const char* property = nullptr;
        DBusError error;
        dbus_error_init(&error);
        dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                              DBUS_TYPE_INVALID);
        dbus_error_free(&error);
        // Arguments of other types or too few leave property null; such calls, and those for other
        // properties, are passed on unanswered.
        if (!property || std::string(property) != "LockedHint") return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        DBusMessage* reply = dbus_message_new_method_return(message);
        DBusMessageIter iter, variant;
        dbus_message_iter_init_append(reply, &iter);
        // Properties.Get returns a variant, so the boolean is wrapped in one instead of being
        // appended directly.
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "b", &variant);
        dbus_bool_t value = self->locked_ ? TRUE : FALSE;
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
        dbus_message_iter_close_container(&iter, &variant);
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection* connection_ = nullptr;
    std::atomic<bool> locked_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tovrelin::desktop::testing
