// Connections of several threads at once on one server: each capture thread has its own, and one
// may close while another opens.

#include "platform/desktop/x11_connection.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/desktop/testing/x11_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tovrelin::desktop {
namespace {

// libXi, and libXext's record of the extensions that send generic events, are dropped when the
// last connection in them closes and made again by the next first use, without a lock. A
// connection's first use racing the last close went into the dropped record: a crash, or the
// connection's record leaked and its close later found nothing to free.
TEST(X11Connection, FirstUsesOfExtensionsRaceNoCloseOfOtherConnections) {
    testing::XvfbServer server;
    const struct {
        const char* use;
        std::function<bool(Display*)> firstUse;
    } cases[] = {
        {"XInput raw motion",
         [](Display* display) {
             int opcode = -1;
             return x11::selectRawMotion(display, DefaultRootWindow(display), opcode) && opcode > 0;
         }},
        {"an extension's first query",
         [](Display* display) {
             int event = 0, error = 0, major = 0, minor = 0;
             return XTestQueryExtension(display, &event, &error, &major, &minor) == True;
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.use);
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 60; ++i) {
                    auto display = x11::openDisplay(server.name());
                    if (!test.firstUse(display.get())) ++refused;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(refused.load(), 0);
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "records of closed connections were left behind";
#endif
    }
}

}  // namespace
}  // namespace tovrelin::desktop
