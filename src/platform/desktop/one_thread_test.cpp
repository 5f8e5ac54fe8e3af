// The thread-contract check is live in the test build: a second thread that touches what belongs
// to one stops the process, saying what it touched.

#include "platform/desktop/one_thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace tovrelin::desktop {
namespace {

TEST(DesktopThreadContractDeathTest, ASecondThreadStopsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OneThread owned;
    owned.check("the listeners");
    owned.check("the listeners");  // its owner, again
    EXPECT_DEATH(std::thread([&] { owned.check("the listeners"); }).join(),
                 "thread contract broken: the listeners touched from a second thread");
#else
    GTEST_SKIP() << "checked in the sanitizer build only";
#endif
}

}  // namespace
}  // namespace tovrelin::desktop
