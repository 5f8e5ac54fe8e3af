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
#include "base/testing/netns.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/router_lab.h"
#include "platform/natpmp/fake_gateway.h"
#include "platform/natpmp/port_mapping_service.h"
#include "port_mapping/router_mapping_controller.h"
#include "port_mapping/system_router_mapping_driver.h"

namespace tovrelin::port_mapping {
namespace {

using tovrelin::testing::eventually;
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
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener.fd, 8) != 0 ||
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

// miniupnpd as the router: the test lays out the nftables table and chains its backend fills in
// (nothing is forwarded from outside but what it maps), writes its configuration and runs it in
// the foreground in the router namespace. Grants are held to `maxLifetime` seconds so renewals
// happen within the test.
class Miniupnpd {
public:
    Miniupnpd(const NetnsRouterLab& lab, const TempDir& folder, int maxLifetime) : log_(folder / "miniupnpd.log") {
        const std::string ruleset =
            "table inet filter {\n"
            "  chain miniupnpd {\n  }\n"
            "  chain prerouting_miniupnpd {\n  }\n"
            "  chain postrouting_miniupnpd {\n  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority 0; policy drop;\n"
            "    ct state established,related accept\n"
            "    iifname \"" + lab.router().interface + "\" accept\n"
            "    jump miniupnpd\n"
            "  }\n"
            "  chain prerouting {\n"
            "    type nat hook prerouting priority -100; policy accept;\n"
            "    jump prerouting_miniupnpd\n"
            "  }\n"
            "  chain postrouting {\n"
            "    type nat hook postrouting priority 100; policy accept;\n"
            "    jump postrouting_miniupnpd\n"
            "  }\n"
            "}\n";
        tovrelin::testing::writeFile(folder / "router.nft", ruleset);
        const auto loaded = lab.exec(lab.router(), {"nft", "-f", (folder / "router.nft").string()});
        if (loaded.exitCode != 0) throw std::runtime_error("nft: " + loaded.output);

        const std::string configuration =
            "ext_ifname=" + lab.routerWan().interface + "\n" +
            "listening_ip=" + lab.router().interface + "\n"
            "enable_natpmp=yes\n"
            "enable_upnp=no\n"
            "ipv6_disable=yes\n"
            "secure_mode=yes\n"
            "system_uptime=no\n"
            "min_lifetime=1\n"
            "max_lifetime=" + std::to_string(maxLifetime) + "\n" +
            "uuid=8a0d6a3e-2f3c-4d8e-9b41-5c7e0f2a9d11\n"
            "lease_file=" + (folder / "leases").string() + "\n" +
            "allow 1024-65535 192.168.78.0/24 1024-65535\n"
            "deny 0-65535 0.0.0.0/0 0-65535\n";
        tovrelin::testing::writeFile(folder / "miniupnpd.conf", configuration);

        const int output = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        SpawnOptions options;
        // `ip netns exec` replaces itself with the daemon, so the child's pid is the daemon's.
        tovrelin::testing::execInNamespace(options, lab.router().ns, kDaemon,
                                           {"-d", "-f", (folder / "miniupnpd.conf").string(), "-P",
                                            (folder / "miniupnpd.pid").string()});
        options.descriptors = {{1, output}, {2, output}};
        process_ = ChildProcess::spawn(options);
        ::close(output);
        if (!eventually([&] { return log().find("Listening for NAT-PMP/PCP traffic") != std::string::npos; }, 10s)) {
            throw std::runtime_error("miniupnpd did not start: " + log());
        }
    }
    ~Miniupnpd() { process_.terminate(); }

    std::string log() const {
        try {
            return toString(tovrelin::testing::readFile(log_));
        } catch (const std::exception&) {
            return {};
        }
    }

    static constexpr const char* kDaemon = "/usr/sbin/miniupnpd";

private:
    std::filesystem::path log_;
    ChildProcess process_;
};

// The controller over the system driver and client, made inside the host namespace so that its
// queues (and their sockets) live there.
template <class Lab>
std::unique_ptr<RouterMappingController> systemController(Lab& lab, std::uint16_t internalPort,
                                                          natpmp::ClientOptions options, Changes& changes) {
    return lab.runIn(lab.host(), [&] {
        const RouterMappingRequest request(RouterMappingTransport::tcp, internalPort, 0);
        auto driver = std::make_unique<SystemRouterMappingDriver>(
            std::nullopt, request,
            [options](SerialQueue& queue) { return natpmp::makeSystemPortMappingService(queue, options); });
        return std::make_unique<RouterMappingController>(std::move(driver), request,
                                                         RouterMappingController::systemUptime, std::nullopt,
                                                         changes.callback());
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
    ASSERT_EQ(::access(Miniupnpd::kDaemon, X_OK), 0) << "miniupnpd is not installed (scripts/deps/test/port_mapping.txt)";
    NetnsRouterLab lab;
    TempDir folder;
    Miniupnpd router(lab, folder, 4);

    auto [listener, internalPort] = lab.runIn(lab.host(), [] { return listenTcp(); });
    Changes changes;
    auto controller = systemController(lab, internalPort, speaking(pcp), changes);

    const double started = RouterMappingController::systemUptime();
    controller->start();
    // The owner's one-second maintenance, sped up: it would turn a silent router into a time-out.
    ASSERT_TRUE(eventually([&] {
        controller->maintain();
        return controller->snapshot().state != RouterMappingState::requesting;
    }, 20s));
    const auto mapped = controller->snapshot();
    ASSERT_EQ(mapped.state, RouterMappingState::mapped) << toText(mapped.failure.value_or(RouterMappingFailure::system))
                                                        << "\n" << router.log();
    EXPECT_LT(RouterMappingController::systemUptime() - started, RouterMappingController::kRequestTimeout)
        << "granted within the controller's time-out";
    EXPECT_EQ(mapped.externalAddress, lab.routerWan().address);
    ASSERT_TRUE(mapped.externalPort);
    const std::uint16_t externalPort = *mapped.externalPort;
    EXPECT_GE(externalPort, 1024);
    EXPECT_FALSE(mapped.endpointChanged);

    auto reachable = [&](const std::string& text) {
        const bool sent = lab.runIn(lab.wan(), [&] { return connectAndSend(lab.routerWan().address, externalPort, text); });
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
    EXPECT_TRUE(eventually([&] {
        return !lab.runIn(lab.wan(), [&] { return connectAndSend(lab.routerWan().address, externalPort, "gone"); });
    }, 5s)) << "the mapping outlived stop()\n" << router.log();
}

TEST(NetnsMiniupnpd, PcpMappingCarriesTrafficIsRenewedAndRemovedOnStop) { mapThroughMiniupnpd(true); }

TEST(NetnsMiniupnpd, NatpmpMappingCarriesTrafficIsRenewedAndRemovedOnStop) { mapThroughMiniupnpd(false); }

// A router that reboots forgets its mappings (its lease file and rules go with it). Its restart
// announcement carries an epoch that went back, and the mapping is asked for again at once, not
// at the renewal half an hour later.
void remappedAfterRouterRestart(bool pcp) {
    ASSERT_EQ(::access(Miniupnpd::kDaemon, X_OK), 0) << "miniupnpd is not installed (scripts/deps/test/port_mapping.txt)";
    NetnsRouterLab lab;
    TempDir folder;
    auto router = std::make_unique<Miniupnpd>(lab, folder, 3600);
    auto [listener, internalPort] = lab.runIn(lab.host(), [] { return listenTcp(); });
    Changes changes;
    auto controller = systemController(lab, internalPort, speaking(pcp), changes);
    controller->start();
    ASSERT_TRUE(eventually([&] {
        controller->maintain();
        return controller->snapshot().state == RouterMappingState::mapped;
    }, 20s)) << router->log();
    ASSERT_TRUE(controller->snapshot().externalPort);
    const std::uint16_t externalPort = *controller->snapshot().externalPort;
    auto reachable = [&](const std::string& text) {
        const bool sent = lab.runIn(lab.wan(), [&] { return connectAndSend(lab.routerWan().address, externalPort, text); });
        return sent && acceptAndRead(listener.fd) == text;
    };
    ASSERT_TRUE(reachable("first")) << router->log();

    router.reset();
    ASSERT_EQ(lab.exec(lab.router(), {"nft", "flush", "ruleset"}).exitCode, 0);
    std::filesystem::remove(folder / "leases");
    // Down for a few seconds, as a reboot is: an epoch that starts again within a second or two of
    // the last one heard cannot be told from a steady one.
    std::this_thread::sleep_for(3s);
    router = std::make_unique<Miniupnpd>(lab, folder, 3600);
    // Well inside the half hour a renewal would take; a loaded machine may start the router slowly.
    EXPECT_TRUE(eventually([&] { return reachable("again"); }, 30s)) << "not mapped again\n" << router->log();
    controller->maintain();
    EXPECT_EQ(controller->snapshot().state, RouterMappingState::mapped);
    controller->stop();
}

TEST(NetnsMiniupnpd, PcpMappingIsMadeAgainWhenTheRouterRestarts) { remappedAfterRouterRestart(true); }

TEST(NetnsMiniupnpd, NatpmpMappingIsMadeAgainWhenTheRouterRestarts) { remappedAfterRouterRestart(false); }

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
        const natpmp::IPv4Bytes address = (*served)++ < 2 ? natpmp::IPv4Bytes{5, 6, 7, 8} : natpmp::IPv4Bytes{5, 6, 7, 9};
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
