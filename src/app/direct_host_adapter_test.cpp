// The adapter over the real host service: views hear about a change of what they show, and
// nothing about fields set again to the value they held.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/direct_host_adapter.h"
#include "base/main_loop.h"

namespace tovrelin::app {
namespace {

TEST(DirectHostAdapterTest, FieldsSetToTheirOwnValueNotifyNobody) {
    char pattern[] = "/tmp/tovrelin-adapter-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    {
        MainLoop loop;
        DirectHostAdapter adapter(loop, folder + "/Direct");
        int notices = 0;
        auto observer = adapter.observe([&] { ++notices; });
        loop.post([&] {
            try {
                adapter.prepare();  // publishes the registry's state: a real change
            } catch (const std::exception&) {
            }
        });
        ASSERT_TRUE(loop.runUntil([&] { return notices > 0; }));
        loop.runFor(std::chrono::milliseconds(50));
        const int afterPrepare = notices;

        // Ending a pairing that never began sets the pairing fields to what they already hold.
        for (int pass = 0; pass < 3; ++pass) {
            loop.post([&] { adapter.cancelPairing(); });
            loop.runFor(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(notices, afterPrepare);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tovrelin::app
