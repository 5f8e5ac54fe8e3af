/*
 * Pins down the value types of the mapping chain without a router or network: which requests may
 * be built, how enumerations turn into text and back, how a snapshot travels through JSON, and
 * which IPv4 texts count as public. Bad input is refused in three ways: building a request fails
 * with a failure case, the enumeration parsers return an empty result, and the snapshot reader
 * throws JsonError. The tests share no state and can run in any order.
 */
#include "port_mapping/router_mapping.h"

#include <gtest/gtest.h>

#include "base/testing/expect.h"

namespace tovrelin::port_mapping {
namespace {

using tovrelin::testing::expectCase;

TEST(RouterMappingRecords, RequestRefusesPrivilegedInternalPorts) {
    // 1023 is the last port refused and 1024, below, the first accepted; port 0 falls under the
    // same limit and is not read as "pick one for me".
    expectCase([] { RouterMappingRequest(RouterMappingTransport::tcp, 1023, 0); }, RouterMappingFailure::unsupported);
    expectCase([] { RouterMappingRequest(RouterMappingTransport::udp, 0, 2); }, RouterMappingFailure::unsupported);
    EXPECT_EQ(RouterMappingRequest(RouterMappingTransport::tcp, 1024, 2).internalPort, 1024);
    EXPECT_EQ(RouterMappingRequest::sarnowe, RouterMappingRequest(RouterMappingTransport::udp, 51820, 0));
}

TEST(RouterMappingRecords, EnumerationTextsRoundTrip) {
    // These lists are written by hand, so a new enumerator is only checked once it is added here.
    for (const auto state : {RouterMappingState::off, RouterMappingState::requesting, RouterMappingState::mapped,
                             RouterMappingState::unavailable}) {
        EXPECT_EQ(routerMappingState(toText(state)), state);
    }
    for (const auto failure :
         {RouterMappingFailure::unsupported, RouterMappingFailure::disabled, RouterMappingFailure::noAddress,
          RouterMappingFailure::nonPublicAddress, RouterMappingFailure::timeout, RouterMappingFailure::system}) {
        EXPECT_EQ(routerMappingFailure(toText(failure)), failure);
    }
    EXPECT_EQ(toText(RouterMappingFailure::nonPublicAddress), "nonPublicAddress");
    EXPECT_EQ(routerMappingTransport("tcp"), RouterMappingTransport::tcp);
    // Matching is exact, case included, and an unknown text gives an empty result instead of an
    // exception.
    EXPECT_FALSE(routerMappingTransport("TCP"));
    EXPECT_FALSE(routerMappingState("Mapped"));
    EXPECT_FALSE(routerMappingFailure(""));
}

TEST(RouterMappingRecords, SnapshotJson) {
    // Comparing whole strings also fixes the key order (alphabetical) and that absent optionals
    // are left out, not written as null.
    EXPECT_EQ(writeJson(toJson(AutomaticSetupSnapshot{})),
              R"({"enabled":false,"endpointChanged":false,"state":"off"})");

    const AutomaticSetupSnapshot mapped{true, RouterMappingState::mapped, "100.128.0.1", 50000, 60, std::nullopt, true};
    EXPECT_EQ(writeJson(toJson(mapped)),
              R"({"enabled":true,"endpointChanged":true,"externalAddress":"100.128.0.1","externalPort":50000,)"
              R"("leaseSeconds":60,"state":"mapped"})");
    EXPECT_EQ(automaticSetupSnapshotFromJson(toJson(mapped)), mapped);

    const AutomaticSetupSnapshot unavailable{true,         RouterMappingState::unavailable, std::nullopt, std::nullopt,
                                             std::nullopt, RouterMappingFailure::timeout,   false};
    EXPECT_EQ(writeJson(toJson(unavailable)),
              R"({"enabled":true,"endpointChanged":false,"failure":"timeout","state":"unavailable"})");
    EXPECT_EQ(automaticSetupSnapshotFromJson(toJson(unavailable)), unavailable);

    // Only these three keys are required; the optional fields stay empty when their keys are
    // missing.
    const auto minimal =
        automaticSetupSnapshotFromJson(parseJson(R"({"enabled": true, "state": "mapped", "endpointChanged": false})"));
    EXPECT_EQ(minimal, (AutomaticSetupSnapshot{true, RouterMappingState::mapped}));

    // Equality must cover endpointChanged, or the round trips above would not notice the reader
    // losing it.
    AutomaticSetupSnapshot moved = mapped;
    moved.endpointChanged = false;
    EXPECT_NE(moved, mapped);
}

TEST(RouterMappingRecords, SnapshotJsonRefusesBadInput) {
    // Each entry is well-formed JSON with one defect. Port 70000 must be refused, not cut to 16
    // bits, where it would pass as 4464.
    const char* bad[] = {
        R"({"enabled": true, "state": "paused", "endpointChanged": false})",
        R"({"enabled": true, "endpointChanged": false})",
        R"({"state": "off", "endpointChanged": false})",
        R"({"enabled": true, "state": "off"})",
        R"({"enabled": "yes", "state": "off", "endpointChanged": false})",
        R"({"enabled": true, "state": "unavailable", "failure": "broken", "endpointChanged": false})",
        R"({"enabled": true, "state": "mapped", "externalPort": 70000, "endpointChanged": false})",
        R"({"enabled": true, "state": "mapped", "leaseSeconds": -1, "endpointChanged": false})",
        R"([])",
    };
    for (const char* text : bad) EXPECT_THROW(automaticSetupSnapshotFromJson(parseJson(text)), JsonError) << text;
}

TEST(RouterMappingRecords, PublicIPv4Test) {
    const char* publicAddresses[] = {"100.128.0.1",    "172.32.0.1",  "192.0.1.1",   "1.1.1.1",    "223.255.255.255",
                                     "100.63.255.255", "198.51.99.1", "203.0.114.1", "192.88.98.1"};
    const char* notPublic[] = {"10.1.2.3", "100.64.0.1", "172.31.255.255", "192.0.2.1", "203.0.113.9", "0.1.2.3",
                               "127.0.0.1", "169.254.1.1", "192.168.1.1", "192.0.0.8", "192.88.99.1", "198.18.0.1",
                               "198.19.2.2", "198.51.100.7", "224.0.0.1", "255.255.255.255",
                               // malformed
                               "1.2.3.07", "01.2.3.4", "1..3.4", "1.2.3.4.5", "1.2.3", "", "1.2.3.256", "1.2.3.4 ",
                               "+1.2.3.4", "1.2.3.-4", "1.2.3.0004"};
    for (const char* text : publicAddresses) EXPECT_TRUE(isPublicIPv4(text)) << text;
    for (const char* text : notPublic) EXPECT_FALSE(isPublicIPv4(text)) << text;
}

}  // namespace
}  // namespace tovrelin::port_mapping
