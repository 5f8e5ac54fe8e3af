// Connections of several threads at once on one server: each capture thread has its own, and one
// may close while another opens.

#include "platform/desktop/x11_connection.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/desktop/x11_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tovrelin::desktop {
namespace {

// libXi drops its record of connections when the last one closes; a connection making its first
// XInput call meanwhile was put into the dropped record, so its own record leaked and its close
// later found nothing to free.
TEST(X11Connection, RawMotionIsAskedForWhileOtherConnectionsOpenAndClose) {
    testing::XvfbServer server;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 60; ++i) {
                auto display = x11::openDisplay(server.name());
                int opcode = -1;
                if (!x11::selectRawMotion(display.get(), DefaultRootWindow(display.get()), opcode) || opcode <= 0) {
                    ++refused;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 0);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "records of closed connections were left behind";
#endif
}

}  // namespace
}  // namespace tovrelin::desktop
