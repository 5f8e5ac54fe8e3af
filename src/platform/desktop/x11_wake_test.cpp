// Waking the display on Xvfb: a running screen saver stops and a blanked monitor comes back on, for
// a moment only: the idle timer runs again, and only further (injected) input keeps the screen on.

#include "platform/desktop/x11_wake.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include "base/testing/expect.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "platform/desktop/x11_input.h"

namespace tovrelin::desktop {
namespace {

TEST(X11Wake, DeclaringActivityWakesTheDisplayWithoutHoldingItAwake) {
    testing::XvfbServer server;
    X11SessionConnection observer(server.name());
    Display* display = observer.display();
    auto saverState = [&] {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        XScreenSaverQueryInfo(display, DefaultRootWindow(display), info);
        const int state = info->state;
        XFree(info);
        return state;
    };

    XSetScreenSaver(display, 600, 0, DontPreferBlanking, AllowExposures);
    XForceScreenSaver(display, ScreenSaverActive);
    XSync(display, False);
    ASSERT_EQ(saverState(), ScreenSaverOn);
    int event = 0, error = 0;
    const bool dpms = DPMSQueryExtension(display, &event, &error) && DPMSCapable(display);
    if (dpms) {
        DPMSEnable(display);
        DPMSForceLevel(display, DPMSModeOff);
        XSync(display, False);
    }

    X11DisplayWake wake(server.name());
    std::uint32_t assertion = 0;
    ASSERT_TRUE(wake.declareActivity("Tovrelin remote desktop connection", assertion));
    EXPECT_NE(assertion, 0u);
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return saverState() == ScreenSaverOff; }));
    if (dpms) {
        CARD16 level = 0;
        BOOL enabled = False;
        DPMSInfo(display, &level, &enabled);
        EXPECT_EQ(level, DPMSModeOn);
    }
    // Nothing held: the server's own idle timer (1 s, the shortest it has) starts the screen saver
    // again, as it would for an idle locker.
    XSetScreenSaver(display, 1, 0, DontPreferBlanking, AllowExposures);
    XSync(display, False);
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return saverState() == ScreenSaverOn; }, std::chrono::seconds(5)));
    // The viewer's input is activity of its own.
    X11InputInjector input(server.name());
    InputEvent move;
    move.type = InputEvent::Type::mouseMoved;
    move.location = {20, 20};
    input.post(move);
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return saverState() == ScreenSaverOff; }));

    std::uint32_t again = assertion;
    EXPECT_TRUE(wake.declareActivity("Tovrelin remote desktop connection", again));
    EXPECT_EQ(again, assertion);  // renewed, not a second one
    wake.release(assertion);
    EXPECT_EQ(assertion, 0u);
}

}  // namespace
}  // namespace tovrelin::desktop
