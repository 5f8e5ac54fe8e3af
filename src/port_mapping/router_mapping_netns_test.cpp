// The mapping chain (controller, system driver, NAT-PMP/PCP client) against a real router daemon
// (miniupnpd with its nftables backend) in a three-namespace lab, and against a fake gateway for
// the answers the daemon will not give.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/main_loop.h"
#include "base/process.h"
#include "base/testing/expect.h"
#include "base/testing/miniupnpd.h"
#include "base/testing/netns.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/router_lab.h"
#include "platform/natpmp/testing/fake_gateway.h"
#include "platform/natpmp/port_mapping_service.h"
#include "port_mapping/router_mapping_controller.h"
#include "port_mapping/system_router_mapping_driver.h"

namespace tovrelin::port_mapping {
namespace {

using tovrelin::testing::eventually;
using tovrelin::testing::Miniupnpd;
using tovrelin::testing::NetnsLan;
using tovrelin::testing::NetnsRouterLab;
using tovrelin::testing::TempDir;
using namespace std::chrono_literals;

// ---- Small TCP helpers: blocking calls with bounded waits ----

struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::pair<Fd, std::uint16_t> listenTcp() {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, 8) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listen failed");
    }
    return {std::move(listener), ntohs(address.sin_port)};
}

// Connects within two seconds and sends `text`; false when the connection is refused or never made.
bool connectAndSend(const std::string& host, std::uint16_t port, const std::string& text) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        return false;
    }
    pollfd poller{socket.fd, POLLOUT, 0};
    if (::poll(&poller, 1, 2000) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return false;
    return ::send(socket.fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// Accepts one connection within two seconds and reads what it sent.
std::string acceptAndRead(int listener) {
    pollfd poller{listener, POLLIN, 0};
    if (::poll(&poller, 1, 2000) != 1) return {};
    Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    pollfd reader{connection.fd, POLLIN, 0};
    if (::poll(&reader, 1, 2000) != 1) return {};
    char buffer[64];
    const ssize_t size = ::recv(connection.fd, buffer, sizeof buffer, 0);
    return size > 0 ? std::string(buffer, std::size_t(size)) : std::string();
}

// Collects every snapshot the controller reports.
struct Changes {
    std::mutex mutex;
    std::vector<AutomaticSetupSnapshot> all;
    RouterMappingController::OnChange callback() {
        return [this](const AutomaticSetupSnapshot& snapshot) {
            std::lock_guard lock(mutex);
            all.push_back(snapshot);
        };
    }
};

// ---- The real router ----

// The controller over the system driver and client, made inside the host namespace so that its
// queues (and their sockets) live there.
template <class Lab>
std::unique_ptr<RouterMappingController> systemController(Lab& lab, std::uint16_t internalPort,
                                                          natpmp::ClientOptions options, Changes& changes) {
    return lab.runIn(lab.host(), [&] {
        const RouterMappingRequest request(RouterMappingTransport::tcp, internalPort, 0);
        auto driver = std::make_unique<SystemRouterMappingDriver>(std::nullopt, request, [options](SerialQueue& queue) {
            return natpmp::makeSystemPortMappingService(queue, options);
        });
        return std::make_unique<RouterMappingController>(
            std::move(driver), request, RouterMappingController::systemUptime, std::nullopt, changes.callback());
    });
}

natpmp::ClientOptions speaking(bool pcp) {
    natpmp::ClientOptions options;
    options.tryPcp = pcp;
    return options;
}

// The whole road: a lease with the router's outside address, traffic from outside through the
// mapped port, renewal past the first lifetime, and no mapping left after stop().
void mapThroughMiniupnpd(bool pcp) {
    ASSERT_EQ(::access(Miniupnpd::kDaemon, X_OK), 0)
        << "miniupnpd is not installed (scripts/deps/test/port_mapping.txt)";
    NetnsRouterLab lab;
    TempDir folder;
    Miniupnpd router(lab, lab.router(), lab.routerWan(), folder.path(), 4);

    auto [listener, internalPort] = lab.runIn(lab.host(), [] { return listenTcp(); });
    Changes changes;
    auto controller = systemController(lab, internalPort, speaking(pcp), changes);

    const double started = RouterMappingController::systemUptime();
    controller->start();
    // The owner's one-second maintenance, sped up: it would turn a silent router into a time-out.
    ASSERT_TRUE(eventually(
        [&] {
            controller->maintain();
            return controller->snapshot().state != RouterMappingState::requesting;
        },
        20s));
    const auto mapped = controller->snapshot();
    ASSERT_EQ(mapped.state, RouterMappingState::mapped)
        << toText(mapped.failure.value_or(RouterMappingFailure::system)) << "\n"
        << router.log();
    EXPECT_LT(RouterMappingController::systemUptime() - started, RouterMappingController::kRequestTimeout)
        << "granted within the controller's time-out";
    EXPECT_EQ(mapped.externalAddress, lab.routerWan().address);
    ASSERT_TRUE(mapped.externalPort);
    const std::uint16_t externalPort = *mapped.externalPort;
    EXPECT_GE(externalPort, 1024);
    EXPECT_FALSE(mapped.endpointChanged);

    auto reachable = [&](const std::string& text) {
        const bool sent =
            lab.runIn(lab.wan(), [&] { return connectAndSend(lab.routerWan().address, externalPort, text); });
        return sent && acceptAndRead(listener.fd) == text;
    };
    EXPECT_TRUE(reachable("first")) << router.log();

    const std::uint32_t lifetime = mapped.leaseSeconds.value_or(0);
    if (pcp) {
        // The daemon holds PCP grants to its maximum lifetime (it leaves NAT-PMP ones at the 60 s
        // asked for). Past the first lifetime only renewals keep its forwarding rule.
        ASSERT_EQ(lifetime, 4u);
        std::this_thread::sleep_for(std::chrono::seconds(lifetime) + 1500ms);
        controller->maintain();
        EXPECT_EQ(controller->snapshot().state, RouterMappingState::mapped);
        EXPECT_TRUE(reachable("renewed")) << router.log();
    } else {
        EXPECT_EQ(lifetime, SystemRouterMappingDriver::kRequestedLifetime);
    }

    controller->stop();
    EXPECT_EQ(controller->snapshot(), AutomaticSetupSnapshot{});
    EXPECT_TRUE(eventually(
        [&] {
            return !lab.runIn(lab.wan(), [&] { return connectAndSend(lab.routerWan().address, externalPort, "gone"); });
        },
        5s))
        << "the mapping outlived stop()\n"
        << router.log();
}

TEST(NetnsMiniupnpd, PcpMappingCarriesTrafficIsRenewedAndRemovedOnStop) { mapThroughMiniupnpd(true); }

TEST(NetnsMiniupnpd, NatpmpMappingCarriesTrafficIsRenewedAndRemovedOnStop) { mapThroughMiniupnpd(false); }

// A router that reboots forgets its mappings (its lease file and rules go with it). Its restart
// announcement carries an epoch that went back, and the mapping is asked for again at once, not
// at the renewal half an hour later.
void remappedAfterRouterRestart(bool pcp) {
    ASSERT_EQ(::access(Miniupnpd::kDaemon, X_OK), 0)
        << "miniupnpd is not installed (scripts/deps/test/port_mapping.txt)";
    NetnsRouterLab lab;
    TempDir folder;
    auto router = std::make_unique<Miniupnpd>(lab, lab.router(), lab.routerWan(), folder.path(), 3600);
    auto [listener, internalPort] = lab.runIn(lab.host(), [] { return listenTcp(); });
    Changes changes;
    auto controller = systemController(lab, internalPort, speaking(pcp), changes);
    controller->start();
    ASSERT_TRUE(eventually(
        [&] {
            controller->maintain();
            return controller->snapshot().state == RouterMappingState::mapped;
        },
        20s))
        << router->log();
    ASSERT_TRUE(controller->snapshot().externalPort);
    const std::uint16_t externalPort = *controller->snapshot().externalPort;
    auto reachable = [&](const std::string& text) {
        const bool sent =
            lab.runIn(lab.wan(), [&] { return connectAndSend(lab.routerWan().address, externalPort, text); });
        return sent && acceptAndRead(listener.fd) == text;
    };
    ASSERT_TRUE(reachable("first")) << router->log();

    router.reset();
    ASSERT_EQ(lab.exec(lab.router(), {"nft", "flush", "ruleset"}).exitCode, 0);
    std::filesystem::remove(folder / "leases");
    // Down for a few seconds, as a reboot is: an epoch that starts again within a second or two of
    // the last one heard cannot be told from a steady one.
    std::this_thread::sleep_for(3s);
    router = std::make_unique<Miniupnpd>(lab, lab.router(), lab.routerWan(), folder.path(), 3600);
    // Well inside the half hour a renewal would take; a loaded machine may start the router slowly.
    EXPECT_TRUE(eventually([&] { return reachable("again"); }, 30s)) << "not mapped again\n" << router->log();
    controller->maintain();
    EXPECT_EQ(controller->snapshot().state, RouterMappingState::mapped);
    controller->stop();
}

TEST(NetnsMiniupnpd, PcpMappingIsMadeAgainWhenTheRouterRestarts) { remappedAfterRouterRestart(true); }

TEST(NetnsMiniupnpd, NatpmpMappingIsMadeAgainWhenTheRouterRestarts) { remappedAfterRouterRestart(false); }

// A router that restarts without announcing it (its multicast lost, or never sent): the host
// notices at the first answer it gets, and a change of the host's own network has it ask at
// once, well before the renewal half a minute after the grant.
void remappedAfterSilentRouterRestartOnNetworkChange(bool pcp) {
    ASSERT_EQ(::access(Miniupnpd::kDaemon, X_OK), 0)
        << "miniupnpd is not installed (scripts/deps/test/port_mapping.txt)";
    NetnsRouterLab lab;
    TempDir folder;
    // The host hears no announcement at all.
    tovrelin::testing::writeFile(folder / "host.nft",
                                 "table inet deaf {\n"
                                 "  chain input {\n"
                                 "    type filter hook input priority 0; policy accept;\n"
                                 "    udp dport 5350 drop\n"
                                 "  }\n"
                                 "}\n");
    const auto deaf = lab.exec(lab.host(), {"nft", "-f", (folder / "host.nft").string()});
    ASSERT_EQ(deaf.exitCode, 0) << deaf.output;
    auto router = std::make_unique<Miniupnpd>(lab, lab.router(), lab.routerWan(), folder.path(), 3600);
    auto [listener, internalPort] = lab.runIn(lab.host(), [] { return listenTcp(); });
    Changes changes;
    auto controller = systemController(lab, internalPort, speaking(pcp), changes);
    controller->start();
    ASSERT_TRUE(eventually(
        [&] {
            controller->maintain();
            return controller->snapshot().state == RouterMappingState::mapped;
        },
        20s))
        << router->log();
    const double granted = RouterMappingController::systemUptime();
    ASSERT_EQ(controller->snapshot().leaseSeconds, SystemRouterMappingDriver::kRequestedLifetime);
    const std::uint16_t externalPort = controller->snapshot().externalPort.value_or(0);
    auto reachable = [&](const std::string& text) {
        const bool sent =
            lab.runIn(lab.wan(), [&] { return connectAndSend(lab.routerWan().address, externalPort, text); });
        return sent && acceptAndRead(listener.fd) == text;
    };
    ASSERT_TRUE(reachable("first")) << router->log();

    router.reset();
    ASSERT_EQ(lab.exec(lab.router(), {"nft", "flush", "ruleset"}).exitCode, 0);
    std::filesystem::remove(folder / "leases");
    std::this_thread::sleep_for(3s);
    router = std::make_unique<Miniupnpd>(lab, lab.router(), lab.routerWan(), folder.path(), 3600);
    EXPECT_FALSE(reachable("forgotten")) << "the restarted router still forwards";

    // A second address on the host's LAN interface, as a new lease brings.
    const auto changed = lab.exec(lab.host(), {"ip", "addr", "add", "192.168.78.9/24", "dev", lab.host().interface});
    ASSERT_EQ(changed.exitCode, 0) << changed.output;
    EXPECT_TRUE(eventually([&] { return reachable("again"); }, 10s)) << "not mapped again\n" << router->log();
    EXPECT_LT(RouterMappingController::systemUptime() - granted, SystemRouterMappingDriver::kRequestedLifetime / 2.0)
        << "only the renewal mapped it again";
    controller->maintain();
    EXPECT_EQ(controller->snapshot().state, RouterMappingState::mapped);
    controller->stop();
}

TEST(NetnsMiniupnpd, PcpMappingIsMadeAgainAfterASilentRouterRestartWhenTheNetworkChanges) {
    remappedAfterSilentRouterRestartOnNetworkChange(true);
}

TEST(NetnsMiniupnpd, NatpmpMappingIsMadeAgainAfterASilentRouterRestartWhenTheNetworkChanges) {
    remappedAfterSilentRouterRestartOnNetworkChange(false);
}

// ---- A fake gateway ----

class NetnsRouterMappingFakeGateway : public ::testing::Test {
protected:
    NetnsRouterMappingFakeGateway() {
        const auto route = lan.exec(lan.host(), {"ip", "route", "add", "default", "via", lan.peer().address});
        if (route.exitCode != 0) throw std::runtime_error("default route: " + route.output);
    }
    ~NetnsRouterMappingFakeGateway() override {
        controller.reset();
        gateway.reset();
    }

    void run(natpmp::testing::FakeGateway::Responder responder, natpmp::ClientOptions options = {}) {
        lan.runIn(lan.peer(), [&] { gateway = std::make_unique<natpmp::testing::FakeGateway>(std::move(responder)); });
        controller = systemController(lan, 2222, options, changes);
        controller->start();
    }

    bool settled() {
        return eventually([&] { return controller->snapshot().state != RouterMappingState::requesting; }, 10s);
    }

    NetnsLan lan;
    Changes changes;
    std::unique_ptr<natpmp::testing::FakeGateway> gateway;
    std::unique_ptr<RouterMappingController> controller;
};

TEST_F(NetnsRouterMappingFakeGateway, GatewayAnswersReachTheSnapshot) {
    using natpmp::testing::FakeGateway;
    namespace craft = natpmp::testing;
    struct Case {
        const char* what;
        FakeGateway::Responder responder;
        RouterMappingFailure failure;
    };
    const Case cases[] = {
        {"no answer", [](ByteView) { return std::vector<FakeGateway::Reply>{}; }, RouterMappingFailure::unsupported},
        {"PCP refusal",
         [](ByteView request) -> std::vector<FakeGateway::Reply> {
             return {{craft::pcpMapAnswer(request, {0, 0, 0, 0}, 0, 1800, 2)}};
         },
         RouterMappingFailure::disabled},
        {"NAT-PMP refusal",
         [](ByteView request) -> std::vector<FakeGateway::Reply> {
             if (craft::isPcpRequest(request)) return {{craft::natpmpUnsupportedVersion(request)}};
             if (request.size() == 2) return {{craft::natpmpAddressAnswer({5, 6, 7, 8})}};
             return {{craft::natpmpMapAnswer(request, 0, 0, 2)}};
         },
         RouterMappingFailure::disabled},
        {"private outside address",
         [](ByteView request) -> std::vector<FakeGateway::Reply> {
             return {{craft::pcpMapAnswer(request, {192, 168, 1, 20}, 50000, 60)}};
         },
         RouterMappingFailure::nonPublicAddress},
        {"other PCP error",
         [](ByteView request) -> std::vector<FakeGateway::Reply> {
             return {{craft::pcpMapAnswer(request, {0, 0, 0, 0}, 0, 30, 8)}};
         },
         RouterMappingFailure::system},
    };
    natpmp::ClientOptions quick;
    quick.initialRetransmit = 20ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run(c.responder, quick);
        ASSERT_TRUE(settled());
        const auto snapshot = controller->snapshot();
        EXPECT_EQ(snapshot.state, RouterMappingState::unavailable);
        EXPECT_EQ(snapshot.failure, c.failure);
        controller.reset();
        gateway.reset();
    }
}

TEST_F(NetnsRouterMappingFakeGateway, OutsideAddressMovingOnRenewalIsAnEndpointChange) {
    // Lifetime 2 s, so the client renews every second; from the second renewal on the router
    // answers with another outside address.
    auto served = std::make_shared<std::atomic<int>>(0);
    run([served](ByteView request) -> std::vector<natpmp::testing::FakeGateway::Reply> {
        const natpmp::IPv4Bytes address =
            (*served)++ < 2 ? natpmp::IPv4Bytes{5, 6, 7, 8} : natpmp::IPv4Bytes{5, 6, 7, 9};
        return {{natpmp::testing::pcpMapAnswer(request, address, 50000, 2)}};
    });
    ASSERT_TRUE(settled());
    const auto first = controller->snapshot();
    ASSERT_EQ(first.state, RouterMappingState::mapped);
    EXPECT_EQ(first.externalAddress, "5.6.7.8");
    EXPECT_FALSE(first.endpointChanged);
    ASSERT_TRUE(eventually([&] { return controller->snapshot().externalAddress == "5.6.7.9"; }, 10s));
    const auto moved = controller->snapshot();
    EXPECT_EQ(moved.state, RouterMappingState::mapped);
    EXPECT_TRUE(moved.endpointChanged);
}

}  // namespace
}  // namespace tovrelin::port_mapping
