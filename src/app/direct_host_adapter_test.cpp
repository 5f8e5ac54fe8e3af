// The adapter over the real host service: views hear about a change of what they show, and
// nothing about fields set again to the value they held.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/direct_host_adapter.h"
#include "app/host_actions.h"
#include "base/main_loop.h"
#include "host_service/testing/host_service_fixture.h"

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

// Sharing switched on from the app, with the real sshd: the call returns before sharing is on and
// the loop runs a task posted right after it while sshd still checks the options; sharing then
// comes on. A start the transports refuse reaches the user as the host's message.
TEST(DirectHostAdapterStartTest, SwitchingOnLeavesTheLoopFreeAndAFailureIsShown) {
    const auto user = ssh_access::testing::testUser();
    ASSERT_TRUE(user) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
    tovrelin::testing::NetnsLan lan;
    host_service::testing::HostHarness harness(lan, *user);
    const std::string folder = (harness.root() / "Adapter").string();
    const std::string address = lan.host().address;
    std::unique_ptr<DirectHostAdapter> adapter;
    struct Seen {
        bool sharingOnReturn = true;
        bool startingOnReturn = false;
        bool postedRanWhileStarting = false;
        int outcomes = 0;
        std::exception_ptr error;
    };
    Seen seen;
    auto switchOn = [&] {
        harness.call([&] {
            DirectHostActions::allowLocal(
                *adapter, [&] { return pairing::DirectPairingLAN::findAddress(address); },
                [&](std::exception_ptr error) {
                    ++seen.outcomes;
                    seen.error = error;
                });
            seen.sharingOnReturn = adapter->snapshot().sharing;
            seen.startingOnReturn = adapter->snapshot().starting;
            harness.loop().post(
                [&] { seen.postedRanWhileStarting = adapter->snapshot().starting && !adapter->snapshot().sharing; });
        });
    };
    harness.call([&] {
        adapter = std::make_unique<DirectHostAdapter>(harness.loop(), folder);
        adapter->prepare();
    });

    switchOn();
    EXPECT_FALSE(seen.sharingOnReturn) << "the switch waited for the start";
    EXPECT_TRUE(seen.startingOnReturn);
    ASSERT_TRUE(harness.waitUntil([&] { return seen.outcomes == 1; }));
    EXPECT_TRUE(harness.call([&] { return seen.postedRanWhileStarting; }));
    EXPECT_FALSE(seen.error);
    harness.call([&] {
        EXPECT_TRUE(adapter->snapshot().sharing);
        EXPECT_FALSE(adapter->snapshot().starting);
        adapter->stop();
    });

    // The transports refuse a folder others may read: the start fails after the call returned.
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    seen = Seen{};
    switchOn();
    EXPECT_TRUE(seen.startingOnReturn);
    ASSERT_TRUE(harness.waitUntil([&] { return seen.outcomes == 1; }));
    EXPECT_TRUE(seen.error);
    harness.call([&] {
        const HostSnapshot snapshot = adapter->snapshot();
        EXPECT_FALSE(snapshot.sharing);
        EXPECT_FALSE(snapshot.starting);
        EXPECT_TRUE(snapshot.message.has_value());
    });
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    harness.call([&] { adapter.reset(); });
}

}  // namespace
}  // namespace tovrelin::app
