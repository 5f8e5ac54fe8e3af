/*
 * Checks the signature and fingerprint as plain functions, and the monitor against real kernel
 * state in a pair of network namespaces. HomeNetwork builds the host and router sides, makes the
 * monitor inside the host's namespace and counts the callbacks. The tests then alter links,
 * addresses, routes and neighbours with the ip tool and look at the count, validate and the
 * fingerprint. Waiting for a callback has a limit of ten seconds; where nothing should fire, a
 * call to validate comes before the count is read.
 */
#include "host_store/network_monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/testing/netns.h"
#include "ssh_access/ssh_errors.h"
#include "platform/net/rtnetlink.h"

namespace tovrelin::host_store {
namespace {

using testing::NetnsLan;

// Set on the router's interface by HomeNetwork, so that tests can work out the expected
// fingerprint themselves.
constexpr const char* kRouterMac = "02:00:5e:00:01:01";

// Throws with the command and its output on a non-zero exit code, so a setup step that failed ends
// the test instead of letting it go on with a half-built network.
void run(const std::vector<std::string>& argv) {
    const auto result = testing::runCommand(argv);
    if (result.exitCode != 0) {
        std::string command;
        for (const auto& part : argv) command += part + " ";
        throw std::runtime_error(command + "failed: " + result.output);
    }
}

std::uint32_t number(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

TEST(DirectNetworkFingerprint, IsTheDigestOfTheSignature) {
    const std::string signature = SystemDirectRemoteNetworkMonitor::networkSignature(number("192.168.1.1"), kRouterMac);
    EXPECT_EQ(signature, "IPv4.Router=192.168.1.1;IPv4.RouterHardwareAddress=02:00:5e:00:01:01");
    // The router names the network, not the interface that reaches it.
    EXPECT_EQ(SystemDirectRemoteNetworkMonitor::networkSignature("wlan0", number("192.168.1.1"), kRouterMac),
              signature);
    const std::string fingerprint = SystemDirectRemoteNetworkMonitor::fingerprint(signature);
    EXPECT_EQ(fingerprint, hexEncode(crypto::sha256(toBytes(signature))));
    // SHA-256 gives 32 bytes, each written as two hexadecimal digits.
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(SystemDirectRemoteNetworkMonitor::fingerprint(signature), fingerprint);
    // The same router address with only the last digit of the hardware address changed must count
    // as another network.
    EXPECT_NE(SystemDirectRemoteNetworkMonitor::fingerprint(
                  SystemDirectRemoteNetworkMonitor::networkSignature(number("192.168.1.1"), "02:00:5e:00:01:02")),
              fingerprint);
}

// stop on a monitor that was never started must be harmless, and the answers must be the same
// before and after it.
TEST(DirectNetworkMonitor, NeverStartedOrStoppedMonitorIsNotValid) {
    SystemDirectRemoteNetworkMonitor monitor;
    EXPECT_FALSE(monitor.validate());
    EXPECT_FALSE(monitor.networkFingerprint().has_value());
    monitor.stop();
    EXPECT_FALSE(monitor.validate());
}

// A home network: the Mac (host namespace, 192.168.1.23) behind a router (peer namespace,
// 192.168.1.1 with a fixed hardware address) that is its default gateway, and a monitor that was
// made in the Mac's namespace.
class HomeNetwork {
public:
    HomeNetwork() {
        ip(peer(), {"link", "set", net.peer().interface, "down"});
        ip(peer(), {"link", "set", net.peer().interface, "address", kRouterMac});
        ip(peer(), {"link", "set", net.peer().interface, "up"});
        // With replace the command works whether or not the namespace already has a default route.
        ip(host(), {"route", "replace", "default", "via", "192.168.1.1", "dev", net.host().interface});
        // Interface names and indexes belong to a namespace, so the lookup has to run inside the
        // host's.
        lan = net.runIn(net.host(), [&] { return pairing::DirectPairingLAN::findInterface(net.host().interface); });
        // start is later called from outside runIn, yet the watch opens its sockets from its own
        // queue. Making the monitor here is what ties that queue to the host's namespace.
        monitor = net.runIn(net.host(), [] { return std::make_unique<SystemDirectRemoteNetworkMonitor>(); });
    }

    const NetnsLan::Side& host() const { return net.host(); }
    const NetnsLan::Side& peer() const { return net.peer(); }

    // Runs ip on one side: {"link", "set", ...} becomes "ip -n <namespace> link set ...".
    static void ip(const NetnsLan::Side& side, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"ip", "-n", side.ns});
        run(arguments);
    }

    // A second interface on another network, up (a veth pair whose other end stays in the namespace).
    std::string addOtherInterface() {
        // For an interface "x" the pair is named "xb" and "xbp". Linux allows 15 characters in an
        // interface name, so the base name must leave room for two more.
        const std::string other = host().interface + "b";
        ip(host(), {"link", "add", other, "type", "veth", "peer", "name", other + "p"});
        ip(host(), {"addr", "add", "10.20.0.5/24", "dev", other});
        // A veth end has carrier only when both ends are up, so the far end is raised too.
        ip(host(), {"link", "set", other + "p", "up"});
        ip(host(), {"link", "set", other, "up"});
        return other;
    }

    // Sends datagrams to the router until the kernel has learnt its hardware address by ARP.
    void resolveGateway() {
        net.runIn(net.host(), [&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            to.sin_addr.s_addr = htonl(number("192.168.1.1"));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            std::optional<Bytes> hardware;
            // Each datagram gives the kernel a reason to ask for the address. The answer arrives
            // in its own time, so the loop sends and looks again every 20 ms, for at most ten
            // seconds.
            while (!hardware && std::chrono::steady_clock::now() < deadline) {
                ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                hardware = net::neighbourHardwareAddress(lan.interfaceIndex, number("192.168.1.1"));
            }
            ::close(fd);
            ASSERT_TRUE(hardware.has_value()) << "the router's address was never resolved";
            EXPECT_EQ(net::hardwareAddressText(*hardware), kRouterMac);
        });
    }

    // Returns once the watch is up and throws if it cannot be, so whatever a test changes
    // afterwards happens under a running watch. The callback comes from the monitor's queue, hence
    // the lock around the count.
    void start() {
        monitor->start(lan, [this] {
            std::lock_guard lock(mutex);
            ++fired;
            changed.notify_all();
        });
    }

    // The predicate also covers a callback that ran before the wait began, which returns true at
    // once. False means that nothing fired within ten seconds.
    bool waitForChange() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return fired > 0; });
    }

    int firedCount() {
        std::lock_guard lock(mutex);
        return fired;
    }

    // Declared before the monitor, so the monitor is destroyed first, while the network it watches
    // still exists.
    NetnsLan net{"192.168.1.23/24", "192.168.1.1/24"};
    pairing::DirectPairingLAN lan;
    std::unique_ptr<SystemDirectRemoteNetworkMonitor> monitor;

private:
    std::mutex mutex;
    std::condition_variable changed;
    int fired = 0;
};

// The router's hardware address is not in the neighbour cache when the watch starts (nothing has
// talked to it yet): start asks the kernel to resolve it rather than going without a fingerprint.
TEST(NetnsDirectNetworkMonitor, FingerprintNamesTheGatewayAndItsHardwareAddress) {
    HomeNetwork home;
    home.start();
    EXPECT_TRUE(home.monitor->validate());
    EXPECT_EQ(home.monitor->networkFingerprint(),
              SystemDirectRemoteNetworkMonitor::fingerprint(
                  SystemDirectRemoteNetworkMonitor::networkSignature(number("192.168.1.1"), kRouterMac)));
    // Stopping clears the fingerprint, unlike a fired change, which keeps it, and does not count
    // as a change itself.
    home.monitor->stop();
    EXPECT_FALSE(home.monitor->networkFingerprint().has_value());
    EXPECT_FALSE(home.monitor->validate());
    EXPECT_EQ(home.firedCount(), 0);
}

// The same router reached over another interface (a cable after Wi-Fi) is the same network.
TEST(NetnsDirectNetworkMonitor, SameRouterOverAnotherInterfaceHasTheSameFingerprint) {
    HomeNetwork home;
    home.start();
    const auto overFirst = home.monitor->networkFingerprint();
    ASSERT_TRUE(overFirst.has_value());
    home.monitor->stop();

    // A second cable to the router: same router address and hardware address on its side.
    const std::string second = home.host().interface + "c";
    const std::string routerSide = home.peer().interface + "c";
    HomeNetwork::ip(home.host(),
                    {"link", "add", second, "type", "veth", "peer", "name", routerSide, "netns", home.peer().ns});
    HomeNetwork::ip(home.peer(), {"link", "set", routerSide, "address", kRouterMac});
    HomeNetwork::ip(home.peer(), {"addr", "add", "192.168.1.1/24", "dev", routerSide});
    HomeNetwork::ip(home.peer(), {"link", "set", routerSide, "up"});
    // The first interface gives up the address and goes down before the second takes the address
    // over, so only one interface carries the LAN at a time.
    HomeNetwork::ip(home.host(), {"addr", "del", "192.168.1.23/24", "dev", home.host().interface});
    HomeNetwork::ip(home.host(), {"link", "set", home.host().interface, "down"});
    HomeNetwork::ip(home.host(), {"addr", "add", "192.168.1.23/24", "dev", second});
    HomeNetwork::ip(home.host(), {"link", "set", second, "up"});
    // Comes last because the gateway must be reachable through the second interface before a route
    // can name it there.
    HomeNetwork::ip(home.host(), {"route", "replace", "default", "via", "192.168.1.1", "dev", second});
    const pairing::DirectPairingLAN cable =
        home.net.runIn(home.host(), [&] { return pairing::DirectPairingLAN::findInterface(second); });
    // Makes sure that the second start really watches another interface; otherwise equal
    // fingerprints would prove nothing.
    ASSERT_NE(cable.interfaceIndex, home.lan.interfaceIndex);
    // The monitor is used again after stop, which must leave it ready for a start on another LAN.
    home.monitor->start(cable, [] {});
    EXPECT_EQ(home.monitor->networkFingerprint(), overFirst);
}

// A router that does not answer within the resolve wait leaves the network without a fingerprint;
// the watch runs all the same, and learning the hardware address later is no change of network.
TEST(NetnsDirectNetworkMonitor, UnresolvedGatewayGivesNoFingerprintButTheWatchRuns) {
    HomeNetwork home;
    // With ARP off the router's interface does not answer requests for its hardware address, so
    // the resolve wait runs out.
    HomeNetwork::ip(home.peer(), {"link", "set", home.peer().interface, "arp", "off"});
    // A wait of 200 ms keeps the test short. It is below the 250 ms between two requests, so the
    // monitor asks just once.
    home.monitor = home.net.runIn(
        home.host(), [] { return std::make_unique<SystemDirectRemoteNetworkMonitor>(std::chrono::milliseconds(200)); });
    home.start();
    EXPECT_FALSE(home.monitor->networkFingerprint().has_value());
    EXPECT_TRUE(home.monitor->validate());
    HomeNetwork::ip(home.peer(), {"link", "set", home.peer().interface, "arp", "on"});
    // The kernel now learns the address while the watch runs. The monitor had none to compare it
    // with, so it must take it over without firing.
    home.resolveGateway();
    EXPECT_TRUE(home.monitor->validate());
    EXPECT_EQ(home.firedCount(), 0);
}

// While the watch waits for a router that never answers, its queue serves every other call, and a
// stop ends the wait at once, reporting the start as unavailable.
TEST(NetnsDirectNetworkMonitor, AStartWaitingForTheGatewayLeavesTheWatchFreeToStop) {
    HomeNetwork home;
    HomeNetwork::ip(home.peer(), {"link", "set", home.peer().interface, "arp", "off"});
    // An hour is far longer than the test may take, so only stop can end the wait.
    home.monitor = home.net.runIn(
        home.host(), [] { return std::make_unique<SystemDirectRemoteNetworkMonitor>(std::chrono::hours(1)); });
    std::promise<std::exception_ptr> outcome;
    home.monitor->startAsync(
        home.lan, [] {}, [&](std::exception_ptr error) { outcome.set_value(error); });
    // The callback is put in place only when the start finishes, so a start still waiting is not
    // valid yet.
    EXPECT_FALSE(home.monitor->validate());
    EXPECT_FALSE(home.monitor->networkFingerprint().has_value());
    home.monitor->stop();
    // Blocks until the start has been reported, so a stop that left it unreported would hang here.
    const std::exception_ptr error = outcome.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), ssh_access::DirectSSHTransportError);
    EXPECT_FALSE(home.monitor->validate());

    // A later start on a router that answers is not held up by the abandoned one.
    HomeNetwork::ip(home.peer(), {"link", "set", home.peer().interface, "arp", "on"});
    // This monitor still has the wait of an hour, so the start returning at all shows that it ends
    // as soon as the router answers.
    home.start();
    EXPECT_TRUE(home.monitor->networkFingerprint().has_value());
    EXPECT_TRUE(home.monitor->validate());
}

TEST(NetnsDirectNetworkMonitor, RefusesALanThatIsNotTheDefaultRoutesOne) {
    HomeNetwork home;
    // The new interface is up and has an address, but the default route stays on the first one,
    // and that alone must make the start fail.
    const std::string other = home.addOtherInterface();
    const pairing::DirectPairingLAN otherLAN =
        home.net.runIn(home.host(), [&] { return pairing::DirectPairingLAN::findInterface(other); });
    try {
        home.monitor->start(otherLAN, [] {});
        ADD_FAILURE() << "started on a LAN without the default route";
    } catch (const ssh_access::DirectSSHTransportError& error) {
        EXPECT_EQ(error.errorCase(), ssh_access::DirectSSHTransportErrorCase::unavailable);
    }
    EXPECT_FALSE(home.monitor->validate());

    // Without a default route even the LAN that was accepted before is refused.
    HomeNetwork::ip(home.host(), {"route", "delete", "default"});
    EXPECT_THROW(home.monitor->start(home.lan, [] {}), ssh_access::DirectSSHTransportError);
    EXPECT_FALSE(home.monitor->validate());
}

// Each case changes one thing on a fresh network, and the loop checks that the callback comes by
// itself, comes once, and leaves the monitor invalid with its fingerprint intact.
TEST(NetnsDirectNetworkMonitor, EveryChangeOfNetworkFiresOnce) {
    struct Case {
        const char* name;
        std::function<void(HomeNetwork&)> change;
    };
    const std::vector<Case> cases{
        {"another gateway",
         [](HomeNetwork& h) {
             HomeNetwork::ip(h.host(),
                             {"route", "replace", "default", "via", "192.168.1.2", "dev", h.host().interface});
         }},
        {"no default route",
         [](HomeNetwork& h) {
             HomeNetwork::ip(h.host(), {"route", "delete", "default"});
         }},
        {"default route through another interface",
         [](HomeNetwork& h) {
             // The first interface stays up with its address; the watch ends because the default
             // route's interface no longer carries the watched LAN.
             const std::string other = h.addOtherInterface();
             HomeNetwork::ip(h.host(), {"route", "replace", "default", "via", "10.20.0.1", "dev", other});
         }},
        {"link down",
         [](HomeNetwork& h) {
             HomeNetwork::ip(h.host(), {"link", "set", h.host().interface, "down"});
         }},
        {"the router's hardware address",
         [](HomeNetwork& h) {
             // Only the last digit differs from kRouterMac. A permanent entry is not replaced by
             // ARP, so the router's real answer cannot undo the change.
             HomeNetwork::ip(h.host(), {"neigh", "replace", "192.168.1.1", "lladdr", "02:00:5e:00:01:02", "dev",
                                        h.host().interface, "nud", "permanent"});
         }},
        {"another address on the interface", [](HomeNetwork& h) { h.net.addAddress(h.host(), "192.168.1.50/24"); }},
        {"the LAN address removed",
         [](HomeNetwork& h) {
             HomeNetwork::ip(h.host(), {"addr", "del", "192.168.1.23/24", "dev", h.host().interface});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeNetwork home;
        // The hardware address is known before the start, so each case begins with a fingerprint
        // and an address to compare with.
        home.resolveGateway();
        home.start();
        ASSERT_TRUE(home.monitor->validate());
        const auto fingerprint = home.monitor->networkFingerprint();
        ASSERT_TRUE(fingerprint.has_value());

        // The fingerprint was saved above because it is compared again after the watch has fired.
        c.change(home);
        // The kernel's report alone fires the callback, without anyone asking.
        EXPECT_TRUE(home.waitForChange());
        EXPECT_FALSE(home.monitor->validate());
        // Further changes call nothing more; the fingerprint taken at start stays readable.
        home.net.addAddress(home.host(), "10.40.0.1/24");
        // Taking the link down would fire a running watch, so a count that stays at 1 shows that
        // this one is over.
        HomeNetwork::ip(home.host(), {"link", "set", home.host().interface, "down"});
        EXPECT_FALSE(home.monitor->validate());
        EXPECT_EQ(home.firedCount(), 1);
        // Firing keeps the fingerprint; only a stop or a new start clears it.
        EXPECT_EQ(home.monitor->networkFingerprint(), fingerprint);
    }
}

TEST(NetnsDirectNetworkMonitor, UnrelatedChangesFireNothing) {
    HomeNetwork home;
    home.resolveGateway();
    home.start();
    // Its link and address reports carry another interface index and are passed over.
    home.addOtherInterface();
    // Route reports are not filtered, so this one makes the monitor read the network again and
    // find the default route unchanged.
    HomeNetwork::ip(home.host(), {"route", "add", "10.30.0.0/16", "via", "192.168.1.1"});
    // A neighbour on the watched interface that is not the gateway.
    HomeNetwork::ip(home.host(), {"neigh", "replace", "192.168.1.77", "lladdr", "02:00:5e:00:01:77", "dev",
                                  home.host().interface, "nud", "permanent"});
    // The router's own hardware address written again, passing through stale, is no change either.
    HomeNetwork::ip(home.host(), {"neigh", "replace", "192.168.1.1", "lladdr", kRouterMac, "dev", home.host().interface,
                                  "nud", "stale"});
    // validate reads the reports still pending and compares the network afresh, so the count below
    // is taken after the changes above were looked at, without a sleep.
    EXPECT_TRUE(home.monitor->validate());
    EXPECT_EQ(home.firedCount(), 0);
}

TEST(NetnsDirectNetworkMonitor, SecondStartReplacesTheFirstWatch) {
    HomeNetwork home;
    home.resolveGateway();
    std::atomic<int> first{0};
    // No stop comes between the two starts: the second has to drop the first watch and its
    // callback itself.
    home.monitor->start(home.lan, [&] { ++first; });
    home.start();
    HomeNetwork::ip(home.host(), {"link", "set", home.host().interface, "down"});
    // Waiting for the second callback first gives the first one its chance to run wrongly before
    // its count is read.
    EXPECT_TRUE(home.waitForChange());
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(home.firedCount(), 1);
}

TEST(NetnsDirectNetworkMonitor, StoppedWatchCallsNothing) {
    HomeNetwork home;
    home.resolveGateway();
    home.start();
    home.monitor->stop();
    // The same change fires a running watch in EveryChangeOfNetworkFiresOnce, so silence here is
    // due to the stop.
    HomeNetwork::ip(home.host(), {"link", "set", home.host().interface, "down"});
    EXPECT_FALSE(home.monitor->validate());
    EXPECT_EQ(home.firedCount(), 0);
}

}  // namespace
}  // namespace tovrelin::host_store
