/*
 * Checks how the Mac's LAN is found on an interface, which addresses count as members of it, and
 * which of its other addresses are siblings. The first two tests build the LAN by hand and pass in
 * plain text and masks, so they need no network set-up. The tests named Netns create interfaces
 * inside a network namespace and run the lookups there through runIn, because interface lists
 * belong to a namespace. Results are mostly carried out of the lambda and compared outside it.
 */
#include "pairing/pairing_lan.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/netns.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing {
namespace {

using pairing::transport::PairingError;
using pairing::transport::PairingErrorCase;
using testing::NetnsLan;

std::uint32_t number(const char* text) {
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return ntohl(address.s_addr);
}

// A failed command ends this helper and not the test that called it, so later checks still run and
// may fail as a consequence. The message reads argv[1], so a command needs at least two words.
void run(const std::vector<std::string>& argv) {
    const auto result = testing::runCommand(argv);
    ASSERT_EQ(result.exitCode, 0) << argv[0] << " " << argv[1] << ": " << result.output;
}

// A PairingError of another case gives false, as does a lookup that succeeds. Other exception
// types pass through to the caller.
bool unavailable(const std::function<void()>& lookup) {
    try {
        lookup();
    } catch (const PairingError& error) {
        return error.errorCase() == PairingErrorCase::unavailable;
    }
    return false;
}

TEST(DirectPairingLAN, MembershipMakesNoSystemCall) {
    const DirectPairingLAN lan{"192.168.1.23", 3, number("192.168.1.0"), number("255.255.255.0")};
    for (const char* inside : {"192.168.1.23", "192.168.1.1", "192.168.1.254"})
        EXPECT_TRUE(lan.contains(inside)) << inside;
    // In order: the network address, the broadcast address, a neighbouring network, a public
    // address, a leading zero, empty text, a trailing space and a missing part. The malformed
    // texts must be refused and not normalised to a member.
    for (const char* outside :
         {"192.168.1.0", "192.168.1.255", "192.168.2.1", "8.8.8.8", "192.168.01.1", "", "192.168.1.1 ", "192.168.1"}) {
        EXPECT_FALSE(lan.contains(outside)) << outside;
    }
    EXPECT_EQ(lan.broadcast(), number("192.168.1.255"));

    // A public network never admits anyone, even an address inside it.
    const DirectPairingLAN carrier{"100.64.0.5", 3, number("100.64.0.0"), number("255.255.255.0")};
    EXPECT_FALSE(carrier.contains("100.64.0.7"));
}

TEST(DirectPairingLAN, SiblingsAreOtherAddressesOfTheSameNetworkSortedAsText) {
    const std::uint32_t mask24 = number("255.255.255.0");
    const DirectPairingLAN lan{"10.0.0.5", 2, number("10.0.0.0"), mask24};
    EXPECT_EQ(DirectPairingLAN::siblings(lan, {{"10.0.0.5", mask24},
                                               {"10.0.0.9", mask24},
                                               {"10.0.0.9", mask24},
                                               {"10.0.0.12", number("255.255.0.0")},
                                               {"10.0.1.7", mask24}}),
              std::vector<std::string>{"10.0.0.9"});

    const DirectPairingLAN home{"192.168.1.2", 2, number("192.168.1.0"), mask24};
    // Sorting as text puts .10 before .9, because '1' is less than '9'. The broadcast address, the
    // network address and the text with a leading zero are dropped.
    EXPECT_EQ(DirectPairingLAN::siblings(home, {{"192.168.1.9", mask24},
                                                {"192.168.1.10", mask24},
                                                {"192.168.1.255", mask24},
                                                {"192.168.1.0", mask24},
                                                {"192.168.01.3", mask24}}),
              (std::vector<std::string>{"192.168.1.10", "192.168.1.9"}));
}

TEST(NetnsDirectPairingLAN, FindsTheFirstPrivateAddressOfAnInterface) {
    NetnsLan net("192.168.1.23/24", "192.168.1.1/24");
    const std::string name = net.host().interface;
    net.addAddress(net.host(), "192.168.1.40/24");  // a second address on the same network

    const auto [lan, index, second, first] = net.runIn(net.host(), [&] {
        return std::tuple{DirectPairingLAN::findInterface(name), if_nametoindex(name.c_str()),
                          unavailable([] { DirectPairingLAN::findAddress("192.168.1.40"); }),
                          DirectPairingLAN::findAddress("192.168.1.23")};
    });
    EXPECT_EQ(lan.address, "192.168.1.23");
    EXPECT_EQ(lan.network, number("192.168.1.0"));
    EXPECT_EQ(lan.mask, number("255.255.255.0"));
    // if_nametoindex returns 0 for an unknown name. Without this check, two zeros would satisfy
    // the comparison below.
    EXPECT_NE(index, 0u);
    EXPECT_EQ(lan.interfaceIndex, index);
    EXPECT_TRUE(lan.contains("192.168.1.1"));
    EXPECT_TRUE(lan.contains("192.168.1.23"));
    // Only the address that the interface lookup picks can be found by address.
    EXPECT_TRUE(second);
    EXPECT_EQ(first, lan);

    EXPECT_TRUE(net.runIn(net.host(), [] { return unavailable([] { DirectPairingLAN::findInterface("nosuch0"); }); }));
    EXPECT_TRUE(
        net.runIn(net.host(), [] { return unavailable([] { DirectPairingLAN::findAddress("192.168.9.9"); }); }));
}

TEST(NetnsDirectPairingLAN, SkipsAddressesThatCannotBeALan) {
    NetnsLan net("192.168.1.23/24", "192.168.1.1/24");
    const std::string& ns = net.host().ns;
    // Linux limits interface names to 15 characters. The suffix here and the "p" of the veth peer
    // take two of them, so the host's interface name may have at most 13.
    const std::string carrier = net.host().interface + "c";
    const std::string other = net.host().interface + "e";
    const std::string zero = net.host().interface + "z";
    for (const std::string& name : {carrier, other, zero}) {
        run({"ip", "-n", ns, "link", "add", name, "type", "veth", "peer", "name", name + "p"});
    }
    run({"ip", "-n", ns, "addr", "add", "100.64.0.5/24", "dev", carrier});
    run({"ip", "-n", ns, "addr", "add", "169.254.3.4/16", "dev", other});
    // A mask of 0 makes the first entry unusable; the next address of the interface is taken.
    run({"ip", "-n", ns, "addr", "add", "10.1.2.3/0", "dev", zero});
    run({"ip", "-n", ns, "addr", "add", "10.9.9.9/24", "dev", zero});

    net.runIn(net.host(), [&] {
        EXPECT_TRUE(unavailable([&] { DirectPairingLAN::findInterface(carrier); }));
        EXPECT_TRUE(unavailable([&] { DirectPairingLAN::findInterface(other); }));
        const DirectPairingLAN found = DirectPairingLAN::findInterface(zero);
        EXPECT_EQ(found.address, "10.9.9.9");
        EXPECT_EQ(found.mask, number("255.255.255.0"));
    });
}

TEST(NetnsDirectPairingLAN, LocalAddressesLeaveOutDownAndLoopbackInterfaces) {
    NetnsLan net("192.168.1.23/24", "192.168.1.1/24");
    const std::string& ns = net.host().ns;
    const std::string second = net.host().interface + "b";
    run({"ip", "-n", ns, "link", "add", second, "type", "veth", "peer", "name", second + "p"});
    run({"ip", "-n", ns, "addr", "add", "192.168.1.24/24", "dev", second});
    // A new veth link starts down, and localIPv4Addresses would leave out its address without this
    // step.
    run({"ip", "-n", ns, "link", "set", second, "up"});
    net.addAddress(net.host(), "192.168.1.30/24");

    const auto up = net.runIn(net.host(), [] { return DirectPairingLAN::localIPv4Addresses(); });
    auto has = [](const std::vector<DirectPairingLAN::AddressEntry>& list, const char* address) {
        return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry.first == address; });
    };
    EXPECT_TRUE(has(up, "192.168.1.23"));
    EXPECT_TRUE(has(up, "192.168.1.30"));
    EXPECT_TRUE(has(up, "192.168.1.24"));
    EXPECT_FALSE(has(up, "127.0.0.1"));
    for (const auto& [address, mask] : up) EXPECT_EQ(mask, number("255.255.255.0")) << address;

    // The front door listens on the siblings of its LAN: the other addresses of the same network.
    const auto siblings = net.runIn(net.host(), [&] {
        // The siblings come from two interfaces: .30 shares the LAN's own interface and .24 sits
        // on the second one. The LAN's own .23 is in the list passed in but not in the result.
        return DirectPairingLAN::siblings(DirectPairingLAN::findInterface(net.host().interface),
                                          DirectPairingLAN::localIPv4Addresses());
    });
    EXPECT_EQ(siblings, (std::vector<std::string>{"192.168.1.24", "192.168.1.30"}));

    // Taking the link down leaves its IPv4 address assigned, so the two lookups below see the same
    // address and differ just in how they treat the up flag.
    run({"ip", "-n", ns, "link", "set", second, "down"});
    const auto afterDown = net.runIn(net.host(), [&] {
        return std::pair{DirectPairingLAN::localIPv4Addresses(), DirectPairingLAN::findInterface(second)};
    });
    EXPECT_FALSE(has(afterDown.first, "192.168.1.24"));
    // The lookup by interface does not look at the up flag.
    EXPECT_EQ(afterDown.second.address, "192.168.1.24");
}

}  // namespace
}  // namespace tovrelin::pairing
