#include "platform/notify/user_notifications.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/desktop_session.h"
#include "base/testing/expect.h"
#include "base/testing/openssl_cli.h"

namespace tovrelin::notify {
namespace {

// A private session bus (the real dbus-daemon) with a notification server of our own on it that
// answers Notify the way desktop servers do: a new id, or the id it was asked to replace.
class DbusNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_.emplace();
        address_ = bus_->address();

        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            GError* error = nullptr;
            connection_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (connection_) {
                static const char* xml =
                    "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
                    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
                    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
                    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
                    "</method></interface></node>";
                GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
                static const GDBusInterfaceVTable vtable{&DbusNotificationsTest::call, nullptr, nullptr, {}};
                g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", info->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
                g_dbus_node_info_unref(info);
                GVariant* reply = g_dbus_connection_call_sync(
                    connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                    nullptr, nullptr);
                if (reply) g_variant_unref(reply);
                ready_ = true;
            } else if (error) {
                g_error_free(error);
            }
            g_main_loop_run(loop_);
            if (connection_) g_object_unref(connection_);
            g_main_context_pop_thread_default(context_);
        });
        ASSERT_TRUE(testing::eventually([&] { return ready_.load(); }));
    }

    void TearDown() override {
        if (loop_) {
            // Through the loop's context, which its thread holds from before it said ready: a quit before
            // its run began would be lost.
            g_main_context_invoke(
                context_,
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
            thread_.join();
            g_main_loop_unref(loop_);
            g_main_context_unref(context_);
        }
        bus_.reset();
    }

    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer self) {
        auto* test = static_cast<DbusNotificationsTest*>(self);
        const gchar* app = nullptr;
        guint32 replaces = 0;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        GVariant* hints = nullptr;
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, &hints,
                      nullptr);
        std::string desktopEntry;
        if (GVariant* entry = g_variant_lookup_value(hints, "desktop-entry", G_VARIANT_TYPE_STRING)) {
            desktopEntry = g_variant_get_string(entry, nullptr);
            g_variant_unref(entry);
        }
        g_variant_unref(hints);
        std::uint32_t id;
        std::lock_guard lock(test->mutex_);
        id = replaces != 0 ? replaces : ++test->nextID_;
        test->received_.push_back({app, replaces, icon, summary, body, desktopEntry});
        if (test->holding_) {
            // Answered later by release(): a server that is slow to answer.
            test->held_.push_back({invocation, id});
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    // Calls held so far are answered; later ones are answered at once.
    void release() {
        std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> held;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            held.swap(held_);
        }
        for (auto& [invocation, id] : held) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    struct Received {
        std::string app;
        std::uint32_t replaces;
        std::string icon;
        std::string summary;
        std::string body;
        std::string desktopEntry;
    };
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::string address_;
    std::optional<tovrelin::testing::PrivateSessionBus> bus_;
    tovrelin::testing::TempDir folders_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::mutex mutex_;
    std::uint32_t nextID_ = 0;
    std::vector<Received> received_;
    bool holding_ = false;
    std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> held_;
};

TEST_F(DbusNotificationsTest, PostsOverTheBusAndTheSameIdentifierReplaces) {
    FreedesktopNotifications center("Tovrelin", address_);
    center.add({"direct-login-A", "Connected to this computer from outside the home.",
                "Kim's iPhone \u00B7 203.0.113.7", true});
    center.add(
        {"direct-login-B", "Connected to this computer from outside the home.", "Tovrelin \u00B7 198.51.100.2", true});
    center.add({"direct-login-A", "Connected to this computer from outside the home.",
                "Kim's iPhone \u00B7 203.0.113.7", true});
    ASSERT_TRUE(testing::eventually([&] { return received().size() == 3; }));
    const auto seen = received();
    EXPECT_EQ(seen[0].app, "Tovrelin");
    // The desktop shows the application's icon and files the notification under its entry.
    for (const auto& one : seen) {
        EXPECT_EQ(one.icon, "dev.tovrelin.Tovrelin");
        EXPECT_EQ(one.desktopEntry, "dev.tovrelin.Tovrelin");
    }
    EXPECT_EQ(seen[0].summary, "Connected to this computer from outside the home.");
    EXPECT_EQ(seen[0].body, "Kim's iPhone \u00B7 203.0.113.7");
    EXPECT_EQ(seen[0].replaces, 0u);
    EXPECT_EQ(seen[1].replaces, 0u);
    EXPECT_EQ(seen[2].replaces, center.serverID("direct-login-A").value());
    EXPECT_NE(center.serverID("direct-login-A"), center.serverID("direct-login-B"));
}

// The caller is the main loop: a server slow to answer must not hold it for the call's time-out.
TEST_F(DbusNotificationsTest, AddingReturnsBeforeTheServerAnswers) {
    {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    FreedesktopNotifications center("Tovrelin", address_);
    center.add({"direct-login-D", "title", "body", true});
    // Back while the server still holds the call: nothing answered yet.
    EXPECT_FALSE(center.serverID("direct-login-D").has_value());
    ASSERT_TRUE(testing::eventually([&] { return received().size() == 1; }));
    release();
    ASSERT_TRUE(testing::eventually([&] { return center.serverID("direct-login-D").has_value(); }));
    center.add({"direct-login-D", "title", "body again", true});
    ASSERT_TRUE(testing::eventually([&] { return received().size() == 2; }));
    EXPECT_EQ(received()[1].replaces, center.serverID("direct-login-D").value());
}

TEST_F(DbusNotificationsTest, NoServerOnTheBusIsNotAFailure) {
    FreedesktopNotifications center("Tovrelin", "unix:path=" + folders_.path().string() + "/no-such-bus");
    center.add({"direct-login-C", "title", "body", true});  // nothing to show, nothing thrown
    EXPECT_FALSE(center.serverID("direct-login-C").has_value());
}

}  // namespace
}  // namespace tovrelin::notify
