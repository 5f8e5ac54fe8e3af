/*
 * Runs the policy against real routes and addresses in a test network namespace, changing one
 * thing at a time and reading again. The steps build on each other: the default route must exist
 * before a read succeeds, and the gateway must be resolved before a fingerprint is expected.
 */
#include "host_service/direct_remote_network_policy.h"

#include <gtest/gtest.h>

#include "base/testing/netns.h"
#include "direct/testing/direct_ssh_test_host.h"

namespace tovrelin::host_service {
namespace {

using tovrelin::testing::NetnsLan;

TEST(NetnsNetworkPolicyTest, SameNetworkReadsEqualAndAnyChangeOfRouteOrAddressDiffers) {
    NetnsLan lan;
    // Both the LAN lookup and the read run inside the host's namespace, so they see its routes
    // rather than those of the machine running the test.
    auto read = [&] {
        return lan.runIn(lan.host(), [&] {
            return DirectRemoteNetworkPolicy::read(direct::DirectPairingLAN::findAddress(lan.host().address));
        });
    };
    // No default route: this LAN is not the one the machine goes out through.
    EXPECT_FALSE(read().has_value());

    ASSERT_EQ(lan.exec(lan.host(), {"ip", "route", "add", "default", "via", lan.peer().address}).exitCode, 0);
    const auto first = read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->identity["interface"], lan.host().interface);
    EXPECT_EQ(first->identity["address"], lan.host().address);
    EXPECT_EQ(first->identity["Router"], lan.peer().address);
    EXPECT_EQ(first->linkKey, "State:/Network/Interface/" + lan.host().interface + "/Link");
    EXPECT_EQ(read(), first);

    // Once the gateway's hardware address is known the network has a stable fingerprint.
    lan.runIn(lan.host(), [&] {
        try {
            direct::testing::connectTcp(lan.peer().address, 9, std::nullopt, 2000);  // refused, but resolved
        } catch (const std::exception&) {
        }
    });
    const auto resolved = read();
    ASSERT_TRUE(resolved.has_value());
    ASSERT_TRUE(resolved->fingerprint().has_value());
    EXPECT_EQ(resolved->fingerprint()->size(), 64u);
    EXPECT_EQ(read()->fingerprint(), resolved->fingerprint());

    // Only the gateway moves here; the interface and its address stay, so the route alone must
    // make the snapshots differ.
    ASSERT_EQ(lan.exec(lan.host(), {"ip", "route", "replace", "default", "via", "192.168.77.3"}).exitCode, 0);
    EXPECT_NE(read(), resolved);

    lan.addAddress(lan.host(), "192.168.77.9/24");
    const auto more = read();
    ASSERT_TRUE(more.has_value());
    // The host's first address plus the one just added.
    EXPECT_EQ(more->identity["Addresses"].size(), 2u);
}

}  // namespace
}  // namespace tovrelin::host_service
