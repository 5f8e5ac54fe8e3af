// A wlroots desktop shared through the desktop portal, with a real headless sway, PipeWire,
// WirePlumber, xdg-desktop-portal and xdg-desktop-portal-wlr started by the test: the output's
// picture as the compositor paints it, the restore token kept so the next start needs no consent,
// a token the portal refuses dropped, and the screen refused to input as view-only. The portal
// streams only where the machine has a DRM render node (see portalCanStream()); elsewhere the
// tests that need a picture are skipped and a refused start must be reported, never a black
// screen.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <functional>
#include <thread>

#include "base/defaults.h"
#include "base/main_loop.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/thread_names.h"
#include "platform/desktop/compositor_desktop.h"
#include "platform/desktop/testing/dbus_test_support.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/portal_desktop.h"
#include "platform/desktop/testing/portal_test_session.h"
#include "platform/desktop/session_bus.h"
#include "platform/desktop/pixels.h"
#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/wayland_keymap.h"
#include "platform/desktop/remote_input_shield.h"

#include <xcb/xcb.h>
#include <cstring>

namespace tovrelin::desktop {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// The output's background, #3366cc, as BGRA bytes.
constexpr std::uint8_t kBlue = 0xcc, kGreen = 0x66, kRed = 0x33;

// The portal session's clients find the compositor through WAYLAND_DISPLAY, as in a real session.
class WaylandDisplayVariable {
public:
    explicit WaylandDisplayVariable(const std::string& display) {
        if (const char* old = std::getenv("WAYLAND_DISPLAY")) old_ = old;
        ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
    }
    ~WaylandDisplayVariable() {
        if (old_) {
            ::setenv("WAYLAND_DISPLAY", old_->c_str(), 1);
        } else {
            ::unsetenv("WAYLAND_DISPLAY");
        }
    }

private:
    std::optional<std::string> old_;
};

bool showsBackground(const media::PixelBuffer& bgra, int x, int y) {
    const std::uint8_t* p = bgra.plane(0) + y * bgra.stride(0) + x * 4;
    auto near = [](int a, int b) { return std::abs(a - b) <= 3; };
    return near(p[0], kBlue) && near(p[1], kGreen) && near(p[2], kRed);
}

// The compositor paints its background a moment after it starts: a few tries.
std::optional<media::PixelBuffer> screenshotOfBackground(ScreenCapture& capture, std::uint32_t displayID) {
    std::optional<media::PixelBuffer> last;
    for (int attempt = 0; attempt < 10; ++attempt) {
        last = capture.screenshot(displayID);
        if (last && showsBackground(*last, last->width() * 3 / 4, last->height() / 4)) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return last;
}

// Whether the portal's permission store holds `token` as a screen cast's restore data.
bool storeHoldsToken(const std::string& token) {
    GVariant* reply = callSessionBusOnce(testing::kPermissionStoreName, "/org/freedesktop/impl/portal/PermissionStore",
                                         "org.freedesktop.impl.portal.PermissionStore", "Lookup",
                                         g_variant_new("(ss)", "screencast", token.c_str()), nullptr, 2000);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

struct PortalDesktopTest : ::testing::Test {
    testing::PortalTestSession session{kWidth, kHeight, "#3366cc"};
    WaylandDisplayVariable display{session.waylandDisplay()};
    tovrelin::testing::TempDir temp;
    UserDefaults settings{(temp.path() / "defaults.json").string()};
    MainLoop loop;
};

// The portal's method calls on the test's bus (its ScreenCast, RemoteDesktop and Session interfaces), each as
// its member and its arguments as text, seen by listening in (the test bus lets any connection
// eavesdrop). The installed portal (1.16) does not pass a remote desktop's persistence on to its
// backend, so the request itself is what shows the kept consent offered.
class PortalCallWatch {
public:
    struct Call {
        std::string member;
        std::vector<std::string> arguments;
    };

    PortalCallWatch() : connection_(openSessionBus()) {
        if (!connection_) throw std::runtime_error("no bus to listen on");
        filter_ = g_dbus_connection_add_filter(connection_, &PortalCallWatch::seen, this, nullptr);
        for (const char* interface : {"org.freedesktop.portal.ScreenCast", "org.freedesktop.portal.RemoteDesktop",
                                      "org.freedesktop.portal.Session"}) {
            const std::string rule = std::string("type='method_call',interface='") + interface + "',eavesdrop='true'";
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (!reply) throw std::runtime_error("the bus refused the match");
            g_variant_unref(reply);
        }
    }
    ~PortalCallWatch() {
        g_dbus_connection_remove_filter(connection_, filter_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    // The calls of `member` so far.
    std::vector<Call> calls(const std::string& member) {
        std::lock_guard lock(mutex_);
        std::vector<Call> found;
        for (const auto& call : calls_) {
            if (call.member == member) found.push_back(call);
        }
        return found;
    }
    // Waits until every session made was closed again, for as long as a busy machine may take.
    bool waitForAllClosed() {
        const auto until = std::chrono::steady_clock::now() + 2 * testing::kSessionGoneBound;
        while (calls("Close").size() < calls("CreateSession").size()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Waits up to `limit` for `count` calls of `member`; whether they came.
    bool waitFor(const std::string& member, std::size_t count, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (calls(member).size() < count) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    static GDBusMessage* seen(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer user) {
        auto* self = static_cast<PortalCallWatch*>(user);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        Call call;
        call.member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
        if (GVariant* body = g_dbus_message_get_body(message)) {
            for (gsize i = 0; i < g_variant_n_children(body); ++i) {
                GVariant* argument = g_variant_get_child_value(body, i);
                gchar* text = g_variant_print(argument, FALSE);
                call.arguments.emplace_back(text);
                g_free(text);
                g_variant_unref(argument);
            }
        }
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(std::move(call));
        }
        // Not ours to answer: handed on, the connection would reply "no such object" to the caller.
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* connection_;
    guint filter_ = 0;
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// The monitor's picture in stills and in a running capture, and the consent kept: the token is in
// the settings and the portal's store, the next start gives it back (`restored` checks the backend
// got the kept choice back) and keeps the token the portal hands out then.
void expectPicturesAndKeptConsent(MainLoop& loop, UserDefaults& settings, const std::function<void()>& restored) {
    PortalCallWatch watch;
    const auto features = probePortal();
    EXPECT_TRUE(features.screenCast);
    EXPECT_FALSE(features.remoteDesktop) << "the portal has no remote-desktop backend here";
    auto platform = makePortalDesktopPlatform(loop, settings, features);
    ASSERT_TRUE(platform.complete());
    const auto displays = platform.displays->displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].name, "HEADLESS-1");
    EXPECT_EQ(displays[0].bounds, (DesktopRect{0, 0, kWidth, kHeight}));
    const auto id = platform.displays->mainDisplayID();
    EXPECT_EQ(id, displays[0].id);

    const auto picture = screenshotOfBackground(*platform.capture, id);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), kWidth);
    EXPECT_EQ(picture->height(), kHeight);
    EXPECT_TRUE(showsBackground(*picture, kWidth * 3 / 4, kHeight / 4));
    EXPECT_TRUE(showsBackground(*picture, kWidth / 4, kHeight * 3 / 4));

    // The consent is kept: the token is in our settings and the portal's store knows it.
    const auto first = settings.string(kPortalRestoreTokenKey);
    ASSERT_TRUE(first);
    EXPECT_TRUE(storeHoldsToken(*first));
    // The next start gives it back: the portal restores the choice and hands out the token to
    // keep next (xdg-desktop-portal 1.16 hands out the same one again). A still right after another
    // shares its session: the next start comes once that session has ended.
    ASSERT_TRUE(watch.waitForAllClosed());
    ASSERT_TRUE(platform.capture->screenshot(id));
    restored();
    const auto second = settings.string(kPortalRestoreTokenKey);
    ASSERT_TRUE(second);
    EXPECT_TRUE(storeHoldsToken(*second));

    // A running capture delivers the output's picture at the size asked for, as NV12.
    std::mutex mutex;
    std::condition_variable arrived;
    std::shared_ptr<const media::PixelBuffer> frame;
    ScreenCaptureCallbacks callbacks;
    callbacks.frame = [&](CapturedFrame captured) {
        if (captured.status != CaptureFrameStatus::complete) return;
        std::lock_guard lock(mutex);
        frame = captured.picture;
        arrived.notify_all();
    };
    ScreenCaptureKey key;
    key.displayID = id;
    key.width = kWidth / 2;
    key.height = kHeight / 2;
    ASSERT_TRUE(watch.waitForAllClosed());
    auto capture = platform.capture->open(key, std::move(callbacks));
    capture->start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return frame != nullptr; }));
    }
    // The threads behind a running capture show their names (`top -H`, a debugger), not the
    // program's: the outputs' watch, the session bus's loop and the quiet screen's reports.
    const auto names = tovrelin::testing::threadNames();
    for (const char* name : {"tovrelin-wl-out", "tovrelin-bus", "tovrelin-idle"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    capture->stop();
    ASSERT_EQ(frame->format(), media::PixelFormat::nv12);
    EXPECT_EQ(frame->width(), kWidth / 2);
    // The background's colour through the same conversion.
    media::PixelBuffer solid(media::PixelFormat::bgra, 2, 2);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            std::uint8_t* p = solid.plane(0) + y * solid.stride(0) + x * 4;
            p[0] = kBlue, p[1] = kGreen, p[2] = kRed, p[3] = 0xff;
        }
    }
    media::PixelBuffer expected(media::PixelFormat::nv12, 2, 2);
    convertBgraToNv12(solid, expected, 0, 0, 2, 2);
    const std::uint8_t luma = frame->plane(0)[(kHeight / 8) * frame->stride(0) + kWidth * 3 / 8];
    EXPECT_NEAR(luma, expected.plane(0)[0], 3);
}

TEST_F(PortalDesktopTest, ShowsTheOutputAndKeepsTheConsentForTheNextStart) {
    if (!testing::portalCanStream())
        GTEST_SKIP() << "no DRM render node: xdg-desktop-portal-wlr 0.7 cannot stream here";
    expectPicturesAndKeptConsent(loop, settings, [] {});
}

// The same through the real portal with the stand-in backend, which streams on any machine and
// shows what the portal hands back to it.
struct PortalStandInTest : ::testing::Test {
    testing::PortalTestSession session{kWidth, kHeight, "#3366cc", testing::PortalBackend::testDouble};
    WaylandDisplayVariable display{session.waylandDisplay()};
    tovrelin::testing::TempDir temp;
    UserDefaults settings{(temp.path() / "defaults.json").string()};
    MainLoop loop;
};

TEST_F(PortalStandInTest, PicturesArriveAndTheKeptTokenBringsTheChoiceBack) {
    expectPicturesAndKeptConsent(loop, settings, [&] {
        const auto restored = session.backendDouble().lastRestoreData();
        ASSERT_TRUE(restored) << "the second start did not get the first one's choice back";
        EXPECT_NE(restored->find("start 1"), std::string::npos) << *restored;
    });
    EXPECT_GE(session.backendDouble().starts(), 3);
}

// Outputs plugged in, or given a new mode, while the app runs reach the displays' listeners; an
// output keeps its id.
TEST_F(PortalStandInTest, NewOutputsAndModesReachTheDisplaysListeners) {
    auto platform = makePortalDesktopPlatform(loop, settings, probePortal());
    int changes = 0;
    auto subscription = platform.displays->onChange([&] { ++changes; });
    const auto first = platform.displays->displays();
    ASSERT_EQ(first.size(), 1u);

    ASSERT_TRUE(session.swaymsg({"create_output"}));
    // The new output can be listed before its place in the layout is known: wait for its place.
    ASSERT_TRUE(loop.runUntil(
        [&] {
            const auto now = platform.displays->displays();
            return changes >= 1 && now.size() == 2 && now[1].bounds.x == kWidth;
        },
        std::chrono::seconds(10)));
    const auto two = platform.displays->displays();
    EXPECT_EQ(two[0], first[0]);
    EXPECT_EQ(two[1].name, "HEADLESS-2");
    EXPECT_NE(two[1].id, first[0].id);
    // Beside the first in the desktop's layout, as the compositor placed it, not on top of it.
    EXPECT_EQ(two[1].bounds.x, kWidth);
    EXPECT_EQ(two[1].bounds.y, 0);
    EXPECT_GT(two[1].bounds.width, 0);

    // A new mode: the display's new size. (Sway 1.7 cannot take a headless output away again: a
    // disabled one stays advertised.)
    const int before = changes;
    ASSERT_TRUE(session.swaymsg({"output", "HEADLESS-2", "mode", "800x600"}));
    ASSERT_TRUE(
        loop.runUntil([&] { return changes > before && platform.displays->displays().at(1).bounds.width == 800; },
                      std::chrono::seconds(10)));
    const auto resized = platform.displays->displays();
    EXPECT_EQ(resized[1].id, two[1].id);
    EXPECT_EQ(resized[1].bounds.height, 600);
    EXPECT_EQ(resized[0], first[0]);
    EXPECT_EQ(platform.displays->mainDisplayID(), first[0].id);
}

// A token the portal never made: the start that carries it is refused (the token is then dropped)
// or asks anew (its token then replaces the bad one); either way the bad one is gone and, where the
// portal streams, the next start shares the monitor and keeps a token that works.
void expectABadTokenGoes(MainLoop& loop, UserDefaults& settings, bool streams) {
    const std::string bad = "not a restore token";
    settings.set(kPortalRestoreTokenKey, Json(bad));
    auto platform = makePortalDesktopPlatform(loop, settings, probePortal());
    const auto id = platform.displays->mainDisplayID();
    platform.capture->screenshot(id);
    EXPECT_NE(settings.string(kPortalRestoreTokenKey), std::optional<std::string>(bad));
    if (!streams) {
        EXPECT_FALSE(settings.string(kPortalRestoreTokenKey)) << "a refused start kept its token";
        return;
    }
    ASSERT_TRUE(screenshotOfBackground(*platform.capture, id));
    const auto token = settings.string(kPortalRestoreTokenKey);
    ASSERT_TRUE(token);
    EXPECT_TRUE(storeHoldsToken(*token));
}

TEST_F(PortalDesktopTest, ATokenThePortalCannotUseGoesAndTheNextStartAsksAgain) {
    expectABadTokenGoes(loop, settings, testing::portalCanStream());
}

TEST_F(PortalStandInTest, ATokenThePortalCannotUseGoesAndTheNextStartAsksAgain) {
    expectABadTokenGoes(loop, settings, true);
}

TEST_F(PortalDesktopTest, AStartThePortalRefusesIsReportedNotABlankScreen) {
    if (testing::portalCanStream()) GTEST_SKIP() << "the portal streams on this machine";
    auto platform = makePortalDesktopPlatform(loop, settings, probePortal());
    ScreenCaptureKey key;
    key.displayID = platform.displays->mainDisplayID();
    key.width = kWidth;
    key.height = kHeight;
    EXPECT_TRUE(platform.permissions->captureAvailable());
    auto capture = platform.capture->open(key, {});
    EXPECT_THROW(capture->start(), DesktopError);
    EXPECT_FALSE(platform.capture->screenshot(key.displayID));
    // Why is known, until the user asks for the screen again.
    EXPECT_EQ(platform.permissions->captureRefusal(), CaptureRefusal::noRenderNode);
    EXPECT_FALSE(platform.permissions->captureAvailable());
    EXPECT_TRUE(platform.permissions->requestCaptureAccess());
    EXPECT_FALSE(platform.permissions->captureRefusal());
    EXPECT_TRUE(platform.permissions->captureAvailable());
}

TEST_F(PortalDesktopTest, WithoutTheRemoteDesktopPortalTheScreenIsViewOnly) {
    auto platform = makePortalDesktopPlatform(loop, settings, probePortal());
    EXPECT_TRUE(platform.permissions->captureAvailable());
    EXPECT_TRUE(platform.permissions->viewOnly());
    EXPECT_FALSE(platform.permissions->controlAvailable());
    EXPECT_FALSE(platform.permissions->requestControlAccess());
    InputEvent click;
    click.type = InputEvent::Type::mouseDown;
    click.location = {10, 10};
    EXPECT_FALSE(platform.input->post(click));
    EXPECT_FALSE(platform.clipboard->writeText("typed"));
    EXPECT_FALSE(platform.clipboard->readText());
    // No way to wake the display from here: a viewer is let in all the same.
    std::uint32_t assertion = 0;
    EXPECT_TRUE(platform.wake->declareActivity("Tovrelin remote desktop connection", assertion));
}

// A portal whose backend has remote desktop (as KDE's has), with the real xdg-desktop-portal between
// our client and the stand-in backend, which records the input calls it receives.
struct PortalRemoteDesktopTest : ::testing::Test {
    testing::PortalTestSession session{kWidth, kHeight, "#3366cc", testing::PortalBackend::testDoubleWithRemoteDesktop};
    WaylandDisplayVariable display{session.waylandDisplay()};
    tovrelin::testing::TempDir temp;
    UserDefaults settings{(temp.path() / "defaults.json").string()};
    MainLoop loop;

    testing::ScreenCastBackendDouble& backend() { return session.backendDouble(); }
    // Posts the events and waits for the calls they make; the calls.
    std::vector<std::string> send(InputInjector& input, const std::vector<InputEvent>& events, std::size_t calls) {
        backend().clearInput();
        for (const auto& event : events) EXPECT_TRUE(input.post(event));
        auto received = backend().waitForInput(calls);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more follows
        return backend().input();
    }
};

InputEvent mouse(InputEvent::Type type, double x, double y, MouseButton button = MouseButton::left) {
    InputEvent event;
    event.type = type;
    event.location = {x, y};
    event.button = button;
    return event;
}

// Debian 12's xdg-desktop-portal (1.16) has version 1 of RemoteDesktop, whose sessions cannot keep
// the consent: the portal would ask at every connection. The screen stays view-only there.
TEST_F(PortalRemoteDesktopTest, ARemoteDesktopThatCannotKeepTheConsentIsViewOnly) {
    auto features = probePortal();
    ASSERT_TRUE(features.remoteDesktop);
    features.remoteDesktopVersion = 1;
    auto platform = makePortalDesktopPlatform(loop, settings, features);
    EXPECT_TRUE(platform.permissions->viewOnly());
    EXPECT_FALSE(platform.input->post(mouse(InputEvent::Type::mouseDown, 10, 10)));
    ASSERT_TRUE(platform.capture->screenshot(platform.displays->mainDisplayID()));
    EXPECT_TRUE(settings.string(kPortalRestoreTokenKey)) << "the screen cast's consent is kept";
}

// A portal whose RemoteDesktop keeps the consent (version 2), as newer portals say; the calls go
// through the installed one, which forwards them the same way.
PortalFeatures keepingFeatures() {
    auto features = probePortal();
    features.remoteDesktopVersion = std::max(features.remoteDesktopVersion, 2u);
    return features;
}

TEST_F(PortalRemoteDesktopTest, InputGoesThroughThePortalsRemoteDesktop) {
    const auto features = keepingFeatures();
    ASSERT_TRUE(features.remoteDesktop);
    auto platform = makePortalDesktopPlatform(loop, settings, features);
    EXPECT_FALSE(platform.permissions->viewOnly());
    EXPECT_TRUE(platform.permissions->controlAvailable());
    EXPECT_TRUE(platform.permissions->requestControlAccess());
    // The portal's clipboard needs xdg-desktop-portal 1.18: refused.
    EXPECT_FALSE(platform.clipboard->writeText("typed"));

    // A running capture's session carries the input; its stream is the one the pointer moves in.
    ScreenCaptureKey key;
    key.displayID = platform.displays->mainDisplayID();
    key.width = kWidth;
    key.height = kHeight;
    auto capture = platform.capture->open(key, {});
    capture->start();
    const std::string node = std::to_string(session.sourceNode());
    // The session's first move goes alone, a moment ahead of the rest, then once more as the event.
    ASSERT_EQ(send(*platform.input, {mouse(InputEvent::Type::mouseMoved, 5, 5)}, 2).size(), 2u);

    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        std::vector<std::string> calls;
    };
    InputEvent text;
    text.type = InputEvent::Type::keyDown;
    text.text = "Hi";
    InputEvent textUp = text;
    textUp.type = InputEvent::Type::keyUp;
    InputEvent wheel;
    wheel.type = InputEvent::Type::scrollWheel;
    wheel.location = {320, 240};
    wheel.wheelVertical = -100;  // two clicks toward the user: down
    InputEvent swipe = wheel;
    swipe.wheelVertical = 0;
    swipe.wheelHorizontal = 12;  // a touchpad's gesture to the left, ending
    swipe.continuous = true;
    swipe.scrollPhase = 4;
    const std::vector<Case> cases = {
        {"a click at an exact pixel",
         {mouse(InputEvent::Type::mouseDown, 101, 57), mouse(InputEvent::Type::mouseUp, 101, 57)},
         {"NotifyPointerMotionAbsolute " + node + " 101.0 57.0", "NotifyPointerButton 272 1",
          "NotifyPointerMotionAbsolute " + node + " 101.0 57.0", "NotifyPointerButton 272 0"}},
        {"a right click at the far corner",
         {mouse(InputEvent::Type::mouseDown, 639, 479, MouseButton::right),
          mouse(InputEvent::Type::mouseUp, 639, 479, MouseButton::right)},
         {"NotifyPointerMotionAbsolute " + node + " 639.0 479.0", "NotifyPointerButton 273 1",
          "NotifyPointerMotionAbsolute " + node + " 639.0 479.0", "NotifyPointerButton 273 0"}},
        {"typed text as keysyms",
         {text, textUp},
         {"NotifyKeyboardKeysym 72 1", "NotifyKeyboardKeysym 72 0", "NotifyKeyboardKeysym 105 1",
          "NotifyKeyboardKeysym 105 0"}},
        {"a wheel in whole clicks",
         {wheel},
         {"NotifyPointerMotionAbsolute " + node + " 320.0 240.0", "NotifyPointerAxisDiscrete 0 2"}},
        {"a touchpad's scroll",
         {swipe},
         {"NotifyPointerMotionAbsolute " + node + " 320.0 240.0", "NotifyPointerAxis -12.0 0.0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(*platform.input, c.events, c.calls.size()), c.calls) << c.what;
    }
    // A point outside every display is refused at once.
    EXPECT_FALSE(platform.input->post(mouse(InputEvent::Type::mouseDown, kWidth + 5, 5)));
    capture->stop();
}

// The unlock password is never typed through the portal: nothing shows that the keys would reach a
// lock screen. Even a GNOME Shell screen saver saying locked, which on GNOME's own path is that
// evidence, is not it here.
TEST_F(PortalRemoteDesktopTest, NoLockScreenCountsAsTakingTheKeys) {
    testing::FakeScreenSaverService shell(session.busAddress(), true, testing::ScreenSaverKind::gnomeShell);
    auto platform = makePortalDesktopPlatform(loop, settings, keepingFeatures());
    EXPECT_FALSE(platform.lock->lockerHoldsKeyboard());
    EXPECT_TRUE(makeScreenSaverLock(loop)->lockerHoldsKeyboard()) << "the GNOME rule on the same bus";
}

TEST_F(PortalRemoteDesktopTest, InputWithoutACaptureStartsASessionThatOffersTheKeptConsent) {
    PortalCallWatch watch;
    const std::string kept = "8c1f7e4a-3b2d-4c5e-9f60-7a8b9c0d1e2f";
    settings.set(kPortalRestoreTokenKey, Json(kept));
    auto platform = makePortalDesktopPlatform(loop, settings, keepingFeatures());
    const auto calls = send(*platform.input, {mouse(InputEvent::Type::mouseMoved, 10, 20)}, 1);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "NotifyPointerMotionAbsolute " + std::to_string(session.sourceNode()) + " 10.0 20.0");
    const auto selections = watch.calls("SelectDevices");
    ASSERT_EQ(selections.size(), 1u);
    ASSERT_EQ(selections[0].arguments.size(), 2u);
    const std::string& options = selections[0].arguments[1];
    EXPECT_NE(options.find("'types': <uint32 3>"), std::string::npos) << options;
    EXPECT_NE(options.find("'persist_mode': <uint32 2>"), std::string::npos) << options;
    EXPECT_NE(options.find("'restore_token': <'" + kept + "'>"), std::string::npos) << options;
}

// A hello wakes the display and asks for its first still at once: both go through one portal
// session, which spends the kept consent once, and the session is closed soon after its
// last use when no capture reads it.
TEST_F(PortalRemoteDesktopTest, AHellosWakeAndFirstStillShareOneSessionThatEndsAfterThem) {
    PortalCallWatch watch;
    settings.set(kPortalRestoreTokenKey, Json(std::string("8c1f7e4a-3b2d-4c5e-9f60-7a8b9c0d1e2f")));
    auto platform = makePortalDesktopPlatform(loop, settings, keepingFeatures());
    std::uint32_t assertion = 0;
    ASSERT_TRUE(platform.wake->declareActivity("Tovrelin remote desktop connection", assertion));
    ASSERT_TRUE(platform.capture->screenshot(platform.displays->mainDisplayID()));
    const auto used = std::chrono::steady_clock::now();
    EXPECT_EQ(watch.calls("CreateSession").size(), 1u);
    EXPECT_EQ(watch.calls("SelectDevices").size(), 1u) << "the kept consent offered once";
    EXPECT_TRUE(watch.waitFor("Close", 1, 2 * testing::kSessionGoneBound));
    EXPECT_LT(std::chrono::steady_clock::now() - used, testing::kSessionGoneBound);

    // Input alone later starts one session again, and it ends the same way.
    InputEvent key;
    key.type = InputEvent::Type::keyDown;
    key.text = "a";
    ASSERT_FALSE(send(*platform.input, {key}, 2).empty());
    EXPECT_EQ(watch.calls("CreateSession").size(), 2u);
    EXPECT_TRUE(watch.waitFor("Close", 2, 2 * testing::kSessionGoneBound));
}

// A button or key held down through the portal's session keeps it however long it is held: closing
// the session releases what it pressed. After the release it is closed soon after, as after
// any use, and the one session carried the whole of it. A release outside every display (one gone
// mid-drag) still lets go of the button, which would otherwise keep the session for good.
TEST_F(PortalRemoteDesktopTest, AHeldButtonOrKeyKeepsTheSessionUntilItsRelease) {
    PortalCallWatch watch;
    auto platform = makePortalDesktopPlatform(loop, settings, keepingFeatures());
    InputEvent shift;
    shift.type = InputEvent::Type::keyDown;
    shift.keyCode = 56;  // the viewer's left Shift
    InputEvent shiftUp = shift;
    shiftUp.type = InputEvent::Type::keyUp;
    struct Case {
        const char* what;
        InputEvent down, up;
        std::size_t downCalls, upCalls;  // with a new session's first move, and each press's move
        std::string pressed, released;
    };
    const std::vector<Case> cases = {
        {"a drag that pauses", mouse(InputEvent::Type::mouseDown, 10, 20), mouse(InputEvent::Type::mouseUp, 300, 200),
         3, 2, "NotifyPointerButton 272 1", "NotifyPointerButton 272 0"},
        {"a held Shift", shift, shiftUp, 1, 1, "NotifyKeyboardKeysym 65505 1", "NotifyKeyboardKeysym 65505 0"},
        {"a drag released outside every display", mouse(InputEvent::Type::mouseDown, 10, 20),
         mouse(InputEvent::Type::mouseUp, kWidth + 5, 20), 3, 1, "NotifyPointerButton 272 1",
         "NotifyPointerButton 272 0"},
    };
    std::size_t sessions = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto down = send(*platform.input, {c.down}, c.downCalls);
        ASSERT_FALSE(down.empty());
        EXPECT_EQ(down.back(), c.pressed);
        ++sessions;
        ASSERT_EQ(watch.calls("CreateSession").size(), sessions);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(watch.calls("Close").size(), sessions - 1) << "the session that holds the press is kept";
        const auto up = send(*platform.input, {c.up}, c.upCalls);
        const auto released = std::chrono::steady_clock::now();
        ASSERT_FALSE(up.empty());
        EXPECT_EQ(up.back(), c.released);
        EXPECT_EQ(watch.calls("CreateSession").size(), sessions) << "the release went through the same session";
        EXPECT_TRUE(watch.waitFor("Close", sessions, 2 * testing::kSessionGoneBound));
        EXPECT_LT(std::chrono::steady_clock::now() - released, testing::kSessionGoneBound);
    }
}

// Any program of the user may send a signal on the session bus. One that says the portal closed our
// session, from another connection than the portal's, ends nothing: the capture's session still
// carries input (no new session starts) and no stop is heard.
TEST_F(PortalRemoteDesktopTest, AStrangersClosedSignalEndsNothing) {
    PortalCallWatch watch;
    auto platform = makePortalDesktopPlatform(loop, settings, keepingFeatures());
    bool stopped = false;
    auto observer = platform.permissions->onStoppedAtComputer([&] { stopped = true; });
    ScreenCaptureKey key;
    key.displayID = platform.displays->mainDisplayID();
    key.width = kWidth;
    key.height = kHeight;
    auto capture = platform.capture->open(key, {});
    capture->start();
    const auto starts = watch.calls("Start");
    ASSERT_EQ(starts.size(), 1u);
    // The session handle, printed as "objectpath '/org/freedesktop/portal/desktop/session/…'".
    std::string handle = starts[0].arguments.at(0);
    handle = handle.substr(handle.find('\'') + 1);
    handle.erase(handle.find('\''));

    // doc-org.freedesktop.portal.Session.html: the signal Closed (a{sv} details) on the session.
    GDBusConnection* stranger = openSessionBus();
    ASSERT_TRUE(stranger);
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        stranger, nullptr, handle.c_str(), "org.freedesktop.portal.Session", "Closed",
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr));
    g_dbus_connection_flush_sync(stranger, nullptr, nullptr);
    loop.runFor(std::chrono::milliseconds(300));
    g_dbus_connection_close_sync(stranger, nullptr, nullptr);
    g_object_unref(stranger);

    EXPECT_FALSE(stopped);
    EXPECT_TRUE(platform.permissions->captureAvailable());
    ASSERT_FALSE(send(*platform.input, {mouse(InputEvent::Type::mouseMoved, 5, 5)}, 1).empty());
    EXPECT_EQ(watch.calls("CreateSession").size(), 1u) << "input still goes through the capture's session";
    EXPECT_TRUE(watch.calls("Close").empty());
}

// The compositor (through the portal) closing our session is the person at the computer stopping
// the sharing: the stop is heard, no session starts again for input or the wake, and once the
// person allows sharing again input starts one.
TEST_F(PortalRemoteDesktopTest, ThePortalsCloseIsThePersonsStop) {
    PortalCallWatch watch;
    auto platform = makePortalDesktopPlatform(loop, settings, keepingFeatures());
    bool stopped = false;
    auto observer = platform.permissions->onStoppedAtComputer([&] { stopped = true; });
    ScreenCaptureKey key;
    key.displayID = platform.displays->mainDisplayID();
    key.width = kWidth;
    key.height = kHeight;
    auto capture = platform.capture->open(key, {});
    capture->start();
    ASSERT_EQ(watch.calls("CreateSession").size(), 1u);

    ASSERT_TRUE(backend().closeSessions());
    EXPECT_TRUE(loop.runUntil([&] { return stopped; }, std::chrono::seconds(5)));
    EXPECT_FALSE(platform.permissions->captureAvailable());
    backend().clearInput();
    EXPECT_TRUE(platform.input->post(mouse(InputEvent::Type::mouseMoved, 5, 5)));
    std::uint32_t assertion = 0;
    EXPECT_TRUE(platform.wake->declareActivity("Tovrelin remote desktop connection", assertion));
    EXPECT_FALSE(platform.capture->screenshot(key.displayID));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(watch.calls("CreateSession").size(), 1u) << "nothing shares again on its own";
    EXPECT_TRUE(backend().input().empty());

    EXPECT_TRUE(platform.permissions->requestCaptureAccess());
    EXPECT_TRUE(platform.permissions->captureAvailable());
    EXPECT_FALSE(send(*platform.input, {mouse(InputEvent::Type::mouseMoved, 5, 5)}, 1).empty());
    EXPECT_EQ(watch.calls("CreateSession").size(), 2u);
    capture->stop();
}

// The sharing indicator on a Wayland desktop is an Xwayland window, which the X shield cannot reach
// here: a press inside it, and the release that ends it wherever it lands, never reach the desktop.
TEST_F(PortalRemoteDesktopTest, PressesOnTheSharingIndicatorAreDropped) {
    const std::string xDisplay = session.startXwayland();
    int screenNumber = 0;
    xcb_connection_t* x = xcb_connect(xDisplay.c_str(), &screenNumber);
    ASSERT_FALSE(xcb_connection_has_error(x));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    // A stand-in indicator, marked as the app's indicator marks its window, at a known place.
    const xcb_window_t indicator = xcb_generate_id(x);
    const std::uint32_t values[] = {1};
    xcb_create_window(x, XCB_COPY_FROM_PARENT, indicator, screen->root, 100, 100, 60, 40, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    const char* name = kRemoteInputShield;
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    ASSERT_TRUE(atom);
    const std::uint32_t one = 1;
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, indicator, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &one);
    std::free(atom);
    xcb_map_window(x, indicator);
    std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));  // all of it done

    const char* oldDisplay = std::getenv("DISPLAY");
    const std::optional<std::string> restore = oldDisplay ? std::optional<std::string>(oldDisplay) : std::nullopt;
    ::setenv("DISPLAY", xDisplay.c_str(), 1);
    auto platform = makePortalDesktopPlatform(loop, settings, keepingFeatures());
    if (restore)
        ::setenv("DISPLAY", restore->c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    ASSERT_EQ(send(*platform.input, {mouse(InputEvent::Type::mouseMoved, 5, 5)}, 2).size(), 2u);

    auto buttons = [](const std::vector<std::string>& calls) {
        std::vector<std::string> found;
        for (const auto& call : calls) {
            if (call.rfind("NotifyPointerButton", 0) == 0) found.push_back(call);
        }
        return found;
    };
    struct Case {
        const char* what;
        DesktopPoint press, release;
        bool arrives;
    };
    const Case cases[] = {
        {"a click inside the indicator", {120, 110}, {120, 110}, false},
        {"a press inside, released outside", {159, 139}, {300, 300}, false},
        {"a click beside it", {161, 110}, {161, 110}, true},
        {"a press outside, released inside", {300, 300}, {120, 110}, true},
    };
    for (const auto& c : cases) {
        const auto calls = send(*platform.input,
                                {mouse(InputEvent::Type::mouseMoved, c.press.x, c.press.y),
                                 mouse(InputEvent::Type::mouseDown, c.press.x, c.press.y),
                                 mouse(InputEvent::Type::mouseUp, c.release.x, c.release.y)},
                                c.arrives ? 5 : 1);
        const std::vector<std::string> expected =
            c.arrives ? std::vector<std::string>{"NotifyPointerButton 272 1", "NotifyPointerButton 272 0"}
                      : std::vector<std::string>{};
        EXPECT_EQ(buttons(calls), expected) << c.what;
    }
    xcb_disconnect(x);
}

// The session is described once: its outputs and its keymap are read on the session's Wayland
// display, whichever one WAYLAND_DISPLAY names in this process.
TEST_F(PortalDesktopTest, TheSessionsWaylandDisplayIsTheOneReached) {
    PortalFeatures features;
    features.screenCast = true;
    const DesktopSessionEnvironment here{"wayland", session.waylandDisplay(), std::nullopt};
    const DesktopSessionEnvironment nowhere{"wayland", "/nonexistent/wayland-9", std::nullopt};
    const DesktopSessionEnvironment unnamed{"wayland", std::nullopt, std::nullopt};
    {
        WaylandDisplayVariable elsewhere("/nonexistent/wayland-9");
        auto platform = makePortalDesktopPlatform(loop, settings, features, here);
        ASSERT_EQ(platform.displays->displays().size(), 1u);
        EXPECT_EQ(platform.displays->displays()[0].name, "HEADLESS-1");
        EXPECT_TRUE(keymapOfTheSession(here)) << "no connection to the session's compositor";
    }
    // WAYLAND_DISPLAY names the compositor again; the session names another display, or none.
    for (const auto& other : {nowhere, unnamed}) {
        EXPECT_THROW(makePortalDesktopPlatform(loop, settings, features, other), DesktopError);
        EXPECT_FALSE(keymapOfTheSession(other));
    }
}

TEST(PortalDesktop, AWaylandDisplayThatDoesNotAnswerIsUnavailable) {
    PortalFeatures features;
    features.screenCast = true;
    WaylandDisplayVariable display("/nonexistent/wayland-9");
    tovrelin::testing::TempDir temp;
    UserDefaults settings((temp.path() / "defaults.json").string());
    MainLoop loop;
    EXPECT_THROW(makePortalDesktopPlatform(loop, settings, features), DesktopError);
}

}  // namespace
}  // namespace tovrelin::desktop
