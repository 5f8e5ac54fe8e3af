#include "base/testing/expect.h"
#include "ssh_access/ssh_bridge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/descriptors.h"
#include "base/testing/netns.h"
#include "ssh_access/ssh_greeting.h"
#include "ssh_access/ssh_peer.h"
#include "ssh_access/ssh_transport.h"
#include "ssh_access/testing/front_door_lab.h"
#include "ssh_access/testing/ssh_test_host.h"
#include "pairing/transport/pairing_ssh.h"
#include "remote/direct_screen_descriptor.h"

namespace tovrelin::ssh_access {
namespace {

using namespace std::chrono_literals;
using testing::acceptWithin;
using testing::DeviceClient;
using testing::loopbackListener;
using testing::loopbackStream;
using tovrelin::testing::NetnsLan;
using ::testing::HasSubstr;

using tovrelin::testing::eventually;
using tovrelin::testing::expectCase;

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        pollfd entry{fd, POLLOUT, 0};
        ::poll(&entry, 1, 5000);
        const ssize_t count = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (count <= 0) throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(count);
    }
}

// The kernel's count of what the server side sent on the client's connection: the client's own
// bytes do not count, and a socket it keeps no such count for is taken as spoken to.
TEST(ServerSpokeTest, CountsOnlyWhatTheServerSideSent) {
    auto stream = loopbackStream();  // `far` is the server's side
    EXPECT_FALSE(serverSpoke(stream.far.get()));
    sendAll(stream.near.get(), "SSH-2.0-client\r\n");
    ASSERT_TRUE(eventually([&] { return clientGreeting(stream.far.get()) == ClientGreeting::ssh; }));
    EXPECT_FALSE(serverSpoke(stream.far.get()));
    sendAll(stream.far.get(), "SSH-2.0-server\r\n");
    EXPECT_TRUE(serverSpoke(stream.far.get()));

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const fs::UniqueFd near(pair[0]), far(pair[1]);
    EXPECT_TRUE(serverSpoke(far.get()));
}

// The client's identification line, read without taking it: only a whole line that RFC 4253 allows
// (at most 255 characters with its line end), kept by the watch after sshd has read it.
TEST(ClientIdentificationTest, WholeLinesOnlyAndKeptOnceSeen) {
    const struct {
        const char* name;
        std::string sent;
        std::string seen;
    } cases[] = {
        {"a line and the key exchange after it", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n\x14KEXINIT",
         "SSH-2.0-OpenSSH_9.2p1 Debian-2"},
        {"a bare line feed", "SSH-2.0-x\n", "SSH-2.0-x"},
        {"no line end yet", "SSH-2.0-x", ""},
        {"longer than a line may be", "SSH-2.0-" + std::string(250, 'x') + "\r\n", ""},
        {"no SSH", "GET / HTTP/1.1\r\n", ""},
    };
    for (const auto& c : cases) {
        auto stream = loopbackStream();
        EXPECT_EQ(clientIdentification(stream.far.get()), "") << c.name;
        sendAll(stream.near.get(), c.sent);
        ASSERT_TRUE(eventually([&] { return clientGreeting(stream.far.get()) != ClientGreeting::nothing; })) << c.name;
        EXPECT_EQ(clientIdentification(stream.far.get()), c.seen) << c.name;
    }

    auto stream = loopbackStream();
    GreetingWatch watch(stream.far.get());
    sendAll(stream.near.get(), "SSH-2.0-phone\r\n");
    ASSERT_TRUE(eventually([&] { return watch() == ClientGreeting::ssh; }));
    char taken[64];
    ASSERT_GT(::recv(stream.far.get(), taken, sizeof taken, 0), 0);  // sshd reads it
    EXPECT_EQ(watch(), ClientGreeting::begun);
    watch.forget();
    EXPECT_EQ(watch.identification(), "SSH-2.0-phone");
}

// The door lets a connection wait as long as the gate allows it: a device's address waiting behind
// many of its own connections (a stranger's, behind the same address) may wait longer than others.
TEST(DirectSSHBridgeOptionsTest, TheDoorsWaitCoversTheGatesLongest) {
    const std::string device = "198.51.100.20";
    DirectSSHAdmissionPolicy policy;
    const auto greets = [] { return ClientGreeting::ssh; };
    const DirectSSHAdmissionPolicy::Arrival arrival{DirectSSHAdmissionPolicy::Door::lan, true, greets};
    const Uuid first = Uuid::random();
    ASSERT_EQ(policy.decide(device, first, 0, arrival), DirectSSHAdmissionPolicy::Decision::admitted);
    policy.markAuthenticated(first, 0);
    policy.release(first, 0);
    std::optional<Uuid> last;
    for (int i = 0; i < 40; ++i) {
        const Uuid id = Uuid::random();
        const auto decision = policy.decide(device, id, 1, arrival);
        if (decision == DirectSSHAdmissionPolicy::Decision::admitted) policy.releaseFailed(id, 1);
        if (decision == DirectSSHAdmissionPolicy::Decision::waiting) last = id;
    }
    ASSERT_TRUE(last);
    const double longest = policy.waitLimit(*last);
    EXPECT_GT(longest, DirectSSHAdmissionPolicy::kMaximumWaitSeconds);
    EXPECT_GE(DirectSSHBridgeOptions{}.admissionWait.count(), static_cast<long>(longest * 1000));
}

// Stands in for an SSH transport's loopback port: greets every connection with "HELLO\n" and keeps
// what each one sent until it ended.
class SinkServer {
public:
    // `helloDelay`: how long after each accept it speaks first, as a slow sshd would.
    explicit SinkServer(std::chrono::milliseconds helloDelay = 0ms)
        : helloDelay_(helloDelay), listener_(loopbackListener(port_)) {
        thread_ = std::thread([this] { run(); });
    }
    ~SinkServer() {
        stopping_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    int accepted() const { return accepted_; }

private:
    struct Connection {
        fs::UniqueFd fd;
        std::string received;
        std::optional<std::chrono::steady_clock::time_point> hello;  // when it is still to speak
    };

    void run() {
        std::vector<Connection> open;
        while (!stopping_) {
            std::vector<pollfd> entries{{listener_.get(), POLLIN, 0}};
            for (auto& connection : open) entries.push_back({connection.fd.get(), POLLIN, 0});
            for (auto& connection : open) {
                if (connection.hello && std::chrono::steady_clock::now() >= *connection.hello) {
                    ::send(connection.fd.get(), "HELLO\n", 6, MSG_NOSIGNAL);
                    connection.hello.reset();
                }
            }
            if (::poll(entries.data(), entries.size(), helloDelay_ > 0ms ? 10 : 50) <= 0) continue;
            if (entries[0].revents & POLLIN) {
                fs::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (fd) {
                    ++accepted_;
                    open.push_back(Connection{std::move(fd), {}, std::chrono::steady_clock::now() + helloDelay_});
                }
            }
            for (std::size_t i = 1; i < entries.size(); ++i) {
                if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto& connection = open[i - 1];
                char buffer[65536];
                const ssize_t count = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
                if (count > 0) {
                    connection.received.append(buffer, static_cast<std::size_t>(count));
                } else {
                    std::lock_guard lock(mutex_);
                    finished_.push_back(std::move(connection.received));
                    connection.fd.reset();
                }
            }
            std::erase_if(open, [](const Connection& connection) { return !connection.fd; });
        }
    }

    std::chrono::milliseconds helloDelay_;
    std::uint16_t port_ = 0;
    fs::UniqueFd listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<std::string> finished_;
    std::thread thread_;
};

struct Registration {
    std::uint16_t port;
    std::optional<std::string> source;
    bool withCallback;
};

// The door's rules, with a plain TCP server in place of the SSH transport.
class NetnsFrontDoorTest : public ::testing::Test {
protected:
    void SetUp() override {
        lan_ = std::make_unique<NetnsLan>();
        lanInfo_ = lan_->runIn(lan_->host(), [] { return pairing::DirectPairingLAN::findAddress("192.168.77.1"); });
        sink_ = lan_->runIn(lan_->host(), [] { return std::make_unique<SinkServer>(); });
    }
    void TearDown() override {
        door_.reset();
        sink_.reset();
        lan_.reset();
    }

    void makeDoor(bool allowsRemote, bool accepting, std::uint16_t destination = 0,
                  std::chrono::milliseconds loginDeadline = 1500ms) {
        gate_ = std::make_shared<DirectSSHAdmissionGate>();
        door_ = lan_->runIn(lan_->host(), [&] {
            return std::make_unique<DirectSSHBridge>(lanInfo_, 0, destination ? destination : sink_->port(),
                                                     allowsRemote, gate_, accepting,
                                                     DirectSSHBridgeOptions{.loginDeadline = loginDeadline});
        });
        door_->setSourceRegistration([this](std::uint16_t port, std::optional<std::string> source,
                                            DirectSSHBridge::LoginCallback authenticated) {
            std::lock_guard lock(mutex_);
            registrations_.push_back(Registration{port, source, static_cast<bool>(authenticated)});
            if (authenticated) logins_.push_back(std::move(authenticated));
        });
    }

    // A connection from the other side of the LAN, from one of its addresses.
    fs::UniqueFd connectFromPeer(const std::string& source = "192.168.77.2", const std::string& host = "192.168.77.1") {
        return lan_->runIn(lan_->peer(), [&] { return testing::connectTcp(host, door_->port(), source); });
    }

    std::vector<Registration> registrations() {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

    std::unique_ptr<NetnsLan> lan_;
    pairing::DirectPairingLAN lanInfo_;
    std::unique_ptr<SinkServer> sink_;
    std::shared_ptr<DirectSSHAdmissionGate> gate_;
    // Outlives the door: its connections may still be closing on the door's queue after a test body ends.
    ManualClock clock_;
    std::unique_ptr<DirectSSHBridge> door_;
    std::mutex mutex_;
    std::vector<Registration> registrations_;
    std::vector<DirectSSHBridge::LoginCallback> logins_;
};

TEST_F(NetnsFrontDoorTest, ConstructionChecksItsAddressAndPorts) {
    lan_->addAddress(lan_->host(), "100.64.0.5/24");
    auto gate = std::make_shared<DirectSSHAdmissionGate>();
    auto make = [&](const std::string& address, std::uint16_t port, std::uint16_t destination) {
        pairing::DirectPairingLAN lan = lanInfo_;
        lan.address = address;
        return lan_->runIn(
            lan_->host(), [&] { return std::make_unique<DirectSSHBridge>(lan, port, destination, false, gate, true); });
    };
    struct Case {
        const char* name;
        std::string address;
        std::uint16_t port;
        std::uint16_t destination;
    };
    const std::vector<Case> refused = {
        {"privileged port", "192.168.77.1", 80, 2222},   {"port 1", "192.168.77.1", 1, 2222},
        {"no destination", "192.168.77.1", 0, 0},        {"private address nobody holds", "10.0.0.5", 0, 2222},
        {"leading zero", "192.168.077.1", 0, 2222},      {"three parts", "192.168.77", 0, 2222},
        {"trailing dot", "192.168.77.1.", 0, 2222},      {"assigned but not private", "100.64.0.5", 0, 2222},
        {"the peer's address", "192.168.77.2", 0, 2222},
    };
    for (const auto& testCase : refused) {
        SCOPED_TRACE(testCase.name);
        expectCase<BridgeErrorCase>([&] { make(testCase.address, testCase.port, testCase.destination); },
                                    BridgeErrorCase::invalidAddress);
    }

    auto first = make("192.168.77.1", 0, 2222);
    EXPECT_NE(first->port(), 0);
    EXPECT_GE(first->port(), 1024);
    const auto started = std::chrono::steady_clock::now();
    expectCase<BridgeErrorCase>([&] { make("192.168.77.1", first->port(), 2222); }, BridgeErrorCase::unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // refused, not hung

    EXPECT_TRUE(lan_->runIn(lan_->host(), [] { return DirectSSHBridge::isAssignedPrivateIPv4("192.168.77.1"); }));
    EXPECT_FALSE(lan_->runIn(lan_->host(), [] { return DirectSSHBridge::isAssignedPrivateIPv4("192.168.77.2"); }));
    EXPECT_FALSE(lan_->runIn(lan_->host(), [] { return DirectSSHBridge::isAssignedPrivateIPv4("100.64.0.5"); }));
    EXPECT_FALSE(DirectSSHBridge::isAssignedPrivateIPv4("192.168.77.1"));  // not in this namespace
}

// Out of descriptors (a flood at the doors), the interface list cannot be read: that is no answer,
// which the host must not take for an address gone.
TEST_F(NetnsFrontDoorTest, AddressCheckWithoutDescriptorsGivesNoAnswer) {
    const auto answer = lan_->runIn(lan_->host(), [] {
        rlimit started{};
        if (::getrlimit(RLIMIT_NOFILE, &started) != 0) throw std::runtime_error("getrlimit");
        rlimit lowered = started;
        lowered.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
        std::vector<fs::UniqueFd> taken;  // every free number below the limit
        for (fs::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd;
             fd = fs::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
            taken.push_back(std::move(fd));
        }
        const auto checked = DirectSSHBridge::assignedPrivateIPv4("192.168.77.1");
        taken.clear();
        ::setrlimit(RLIMIT_NOFILE, &started);
        return checked;
    });
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(lan_->runIn(lan_->host(), [] { return DirectSSHBridge::assignedPrivateIPv4("192.168.77.1"); }), true);
}

TEST_F(NetnsFrontDoorTest, RelaysEverythingAndRegistersEachPairOnce) {
    makeDoor(false, true);
    auto client = connectFromPeer();
    ASSERT_EQ(testing::readFrom(client.get(), 6, 5s).data, "HELLO\n");
    ASSERT_TRUE(eventually([&] { return registrations().size() == 1; }));
    const auto registered = registrations()[0];
    EXPECT_EQ(registered.source, "192.168.77.2");
    EXPECT_TRUE(registered.withCallback);

    // Many short reads on the way: none of them ends the pair. The data sent before the end of the
    // stream arrives whole, then the pair closes.
    std::string payload;
    for (int i = 0; payload.size() < (1u << 20); ++i) payload += std::to_string(i) + ",";
    for (std::size_t offset = 0; offset < payload.size(); offset += 1000) {
        sendAll(client.get(), payload.substr(offset, 1000));
    }
    ::shutdown(client.get(), SHUT_WR);
    ASSERT_TRUE(eventually([&] { return sink_->finished().size() == 1; }));
    EXPECT_EQ(sink_->finished()[0], payload);
    EXPECT_TRUE(testing::readFrom(client.get(), 1, 5s).closed);
    ASSERT_TRUE(eventually([&] { return registrations().size() == 2; }));
    EXPECT_EQ(registrations()[1].port, registered.port);
    EXPECT_EQ(registrations()[1].source, std::nullopt);
    EXPECT_FALSE(registrations()[1].withCallback);
    EXPECT_EQ(door_->pairCount(), 0);
    EXPECT_TRUE(gate_->snapshot().connections().empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(registrations().size(), 2u);
}

TEST_F(NetnsFrontDoorTest, LoginCancelsTheDeadlineAndSilenceMeetsIt) {
    makeDoor(false, true);
    auto loggedIn = connectFromPeer();
    ASSERT_EQ(testing::readFrom(loggedIn.get(), 6, 5s).data, "HELLO\n");
    ASSERT_TRUE(eventually([&] { return registrations().size() == 1; }));
    {
        std::lock_guard lock(mutex_);
        logins_[0]();  // what the transport calls on its own queue
    }
    ASSERT_TRUE(eventually([&] {
        auto connections = gate_->snapshot().connections();
        return connections.size() == 1 && connections.begin()->second.authenticated;
    }));

    const auto started = std::chrono::steady_clock::now();
    auto silent = connectFromPeer();
    const auto outcome = testing::readFrom(silent.get(), 100, 10s);
    EXPECT_EQ(outcome.data, "HELLO\n");
    EXPECT_TRUE(outcome.closed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);

    // The logged-in pair outlived the deadline and still relays.
    sendAll(loggedIn.get(), "still here");
    ::shutdown(loggedIn.get(), SHUT_WR);
    ASSERT_TRUE(eventually([&] { return sink_->finished().size() == 2; }));
    EXPECT_THAT(sink_->finished(), ::testing::Contains("still here"));

    // A login reported after the pair closed changes nothing.
    std::lock_guard lock(mutex_);
    logins_[0]();
}

// The door tells the gate how each connection gets on, from the kernel's counts: nothing is owed
// before the server first spoke, however slowly it starts; a client that answers is not stalled;
// one that then says nothing is, after its stall time.
TEST_F(NetnsFrontDoorTest, GateHearsHowEachConnectionGetsOn) {
    sink_ = lan_->runIn(lan_->host(), [] { return std::make_unique<SinkServer>(600ms); });
    makeDoor(false, true, 0, 8000ms);
    auto client = connectFromPeer();
    ASSERT_TRUE(eventually([&] { return gate_->snapshot().connections().size() == 1; }));
    auto connection = [&] { return gate_->snapshot().connections().begin()->second; };
    ASSERT_TRUE(connection().progress);
    EXPECT_FALSE(connection().progress().serverSpoke);
    ASSERT_EQ(testing::readFrom(client.get(), 6, 5s).data, "HELLO\n");
    ASSERT_TRUE(eventually([&] { return connection().progress().serverSpoke; }));
    // Taken before the send: the far side may read the bytes before the send returns, and the
    // kernel counts their arrival in whole milliseconds, so the stall may show up to 2 ms early.
    const double answered = Clock::system().uptime();
    sendAll(client.get(), "SSH-2.0-client\r\n");
    ASSERT_TRUE(eventually([&] { return connection().progress().latest >= answered - 0.05; }));
    EXPECT_FALSE(DirectSSHAdmissionPolicy::stalled(connection(), Clock::system().uptime()));
    ASSERT_TRUE(
        eventually([&] { return DirectSSHAdmissionPolicy::stalled(connection(), Clock::system().uptime()); }, 6s));
    EXPECT_GE(Clock::system().uptime() - answered, DirectSSHAdmissionPolicy::kStallSeconds - 0.002);
}

TEST_F(NetnsFrontDoorTest, LanDoorRefusesClientsOfOtherSubnets) {
    lan_->addAddress(lan_->host(), "10.9.9.1/24");
    lan_->addAddress(lan_->peer(), "10.9.9.2/24");
    makeDoor(false, true);
    auto outsider = connectFromPeer("10.9.9.2");
    const auto refused = testing::readFrom(outsider.get(), 6, 5s);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.data, "");
    EXPECT_TRUE(gate_->snapshot().sources().empty());
    EXPECT_EQ(sink_->accepted(), 0);
    auto neighbour = connectFromPeer();
    EXPECT_EQ(testing::readFrom(neighbour.get(), 6, 5s).data, "HELLO\n");
}

TEST_F(NetnsFrontDoorTest, UpstreamThatRefusesClosesThePairWithoutRegistration) {
    const std::uint16_t closedPort = lan_->runIn(lan_->host(), [] { return testing::closedLoopbackPort(); });
    makeDoor(false, true, closedPort);
    auto client = connectFromPeer();
    EXPECT_TRUE(testing::readFrom(client.get(), 1, 5s).closed);
    EXPECT_TRUE(eventually([&] { return door_->pairCount() == 0; }));
    EXPECT_TRUE(registrations().empty());
    EXPECT_TRUE(gate_->snapshot().connections().empty());
}

TEST_F(NetnsFrontDoorTest, OutsideDoorFollowsItsAuthorization) {
    LogCapture log;
    lan_->addAddress(lan_->host(), "192.168.77.5/24");
    lan_->addAddress(lan_->peer(), "192.168.77.3/24");
    lan_->addAddress(lan_->peer(), "192.168.77.4/24");
    makeDoor(true, false, 9, 60s);  // no pair here logs in; none may end by its deadline
    EXPECT_EQ(door_->siblingCount(), 1);
    EXPECT_TRUE(log.contains("wan sibling listening count=1"));
    const Uuid authorization = Uuid::random();

    auto expectRefused = [&](const std::function<fs::UniqueFd()>& connect, const std::string& reason) {
        log.clear();
        auto connection = connect();
        EXPECT_TRUE(testing::readFrom(connection.get(), 6, 5s).closed);
        EXPECT_TRUE(eventually([&] { return log.contains("wan connection rejected reason=" + reason); }));
    };
    auto expectAdmitted = [&](int connection) { EXPECT_EQ(testing::readFrom(connection, 6, 5s).data, "HELLO\n"); };

    // Without authorization: ordinary connections are refused and punched streams dropped silently.
    expectRefused([&] { return connectFromPeer(); }, "notAccepting");
    log.clear();
    auto early = loopbackStream();
    door_->acceptPunched(std::move(early.far), "203.0.113.9");
    EXPECT_TRUE(testing::readFrom(early.near.get(), 6, 5s).closed);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(log.entries().empty());

    // Authorized but not accepting: punched streams only, under the phone's address.
    door_->authorize(authorization, sink_->port());
    expectRefused([&] { return connectFromPeer(); }, "notAccepting");
    log.clear();
    auto punched = loopbackStream();
    door_->acceptPunched(std::move(punched.far), "203.0.113.9");
    expectAdmitted(punched.near.get());
    EXPECT_TRUE(log.contains("wan connection accepted punched=true"));
    auto secondPunched = loopbackStream();
    door_->acceptPunched(std::move(secondPunched.far), "203.0.113.9");
    expectAdmitted(secondPunched.near.get());
    ASSERT_TRUE(eventually([&] { return registrations().size() == 2; }));
    EXPECT_EQ(registrations()[0].source, "203.0.113.9");
    EXPECT_EQ(gate_->snapshot().sources().size(), 1u);

    // Another authorization's switch changes nothing.
    door_->setAcceptingConnections(true, Uuid::random());
    expectRefused([&] { return connectFromPeer(); }, "notAccepting");

    // The two punched ones hold all the waiting slots outside connections may take; once they
    // log in, ordinary ones get them.
    log.clear();
    door_->setAcceptingConnections(true, authorization);
    EXPECT_TRUE(log.contains("wan accepting=true"));
    // (Each such refusal also penalises its source, a stranger queueing for a taken slot.)
    expectRefused([&] { return connectFromPeer("192.168.77.4"); }, "admission");
    {
        std::lock_guard lock(mutex_);
        for (auto& login : logins_) login();
    }
    ASSERT_TRUE(eventually([&] {
        const auto held = gate_->snapshot().connections();
        return std::all_of(held.begin(), held.end(), [](const auto& entry) { return entry.second.authenticated; });
    }));
    log.clear();
    auto ordinary = connectFromPeer();
    expectAdmitted(ordinary.get());
    EXPECT_TRUE(log.contains("wan connection accepted punched=false"));
    auto sibling = connectFromPeer("192.168.77.2", "192.168.77.5");
    expectAdmitted(sibling.get());
    EXPECT_EQ(door_->pairCount(), 4);

    // Outside connections hold their whole share of waiting logins now; the rest is the LAN's.
    expectRefused([&] { return connectFromPeer("192.168.77.3"); }, "admission");

    // Accepting off: ordinary pairs end, punched ones stay.
    log.clear();
    door_->setAcceptingConnections(false, authorization);
    EXPECT_TRUE(log.contains("wan accepting=false"));
    EXPECT_TRUE(testing::readFrom(ordinary.get(), 1, 5s).closed);
    EXPECT_TRUE(testing::readFrom(sibling.get(), 1, 5s).closed);
    EXPECT_EQ(door_->pairCount(), 2);

    // A revocation for another authorization changes nothing; the right one ends every pair.
    door_->revokeAuthorization(Uuid::random());
    EXPECT_EQ(door_->pairCount(), 2);
    door_->revokeAuthorization(authorization);
    EXPECT_EQ(door_->pairCount(), 0);
    EXPECT_TRUE(testing::readFrom(punched.near.get(), 1, 5s).closed);
    EXPECT_TRUE(gate_->snapshot().connections().empty());

    // Stopped: final. Authorizing does nothing, revoking still clears.
    door_->authorize(authorization, sink_->port());
    door_->stop();
    door_->stop();
    door_->authorize(Uuid::random(), sink_->port());
    auto late = loopbackStream();
    door_->acceptPunched(std::move(late.far), "203.0.113.9");
    EXPECT_TRUE(testing::readFrom(late.near.get(), 6, 5s).closed);
    door_->revokeAuthorization(std::nullopt);
    EXPECT_THROW(connectFromPeer(), std::runtime_error);
}

TEST_F(NetnsFrontDoorTest, SourceWhoseConnectionEndsWithoutLoginIsRefusedForItsPenalty) {
    LogCapture log;
    lan_->addAddress(lan_->peer(), "192.168.77.3/24");
    ManualClock& clock = clock_;
    gate_ = std::make_shared<DirectSSHAdmissionGate>();
    door_ = lan_->runIn(lan_->host(), [&] {
        return std::make_unique<DirectSSHBridge>(lanInfo_, 0, sink_->port(), false, gate_, true,
                                                 DirectSSHBridgeOptions{.loginDeadline = 300ms, .clock = &clock});
    });
    const auto penaltyLines = [&] {
        int count = 0;
        for (const auto& entry : log.entries()) count += entry.message.rfind("source penalized", 0) == 0 ? 1 : 0;
        return count;
    };
    // Silent until the deadline, four times: the penalties accrue (2 + 4 + 8 + 16 s) and the fourth
    // passes the threshold: its source is refused at once from then on.
    for (int i = 0; i < 4; ++i) {
        auto silent = connectFromPeer();
        EXPECT_TRUE(testing::readFrom(silent.get(), 7, 5s).closed) << i;
        ASSERT_TRUE(eventually([&] { return gate_->snapshot().connections().empty(); })) << i;
        EXPECT_EQ(penaltyLines(), i < 3 ? 0 : 1) << i;
    }
    EXPECT_TRUE(log.contains("source penalized source=192.168.77.2 seconds=30"));
    for (int i = 0; i < 3; ++i) {
        auto again = connectFromPeer();
        EXPECT_TRUE(testing::readFrom(again.get(), 6, 5s).closed) << i;
    }
    EXPECT_EQ(penaltyLines(), 1);  // once per penalty, not per refused connection
    // Silence gave its tokens back, and the refusals took none.
    EXPECT_EQ(gate_->snapshot().sources().at("192.168.77.2").tokens, 8);
    auto neighbour = connectFromPeer("192.168.77.3");
    EXPECT_EQ(testing::readFrom(neighbour.get(), 6, 5s).data, "HELLO\n");
    // A client of the penalised source that greets as an SSH client does is judged like any other:
    // the penalty was for silence.
    auto greeting = connectFromPeer();
    sendAll(greeting.get(), "SSH-2.0-OpenSSH_9.2\r\n");
    EXPECT_EQ(testing::readFrom(greeting.get(), 6, 5s).data, "HELLO\n");
    EXPECT_TRUE(testing::readFrom(greeting.get(), 1, 5s).closed);  // and fails at its deadline
    ASSERT_TRUE(eventually([&] { return gate_->snapshot().connections().empty(); })) << [&] {
        std::string held;
        for (const auto& [id, connection] : gate_->snapshot().connections()) held += connection.source + " ";
        return held;
    }();
    // Having failed as a client that speaks SSH, the source is refused whatever its clients send:
    // scanners and password guessers greet too.
    auto scanner = connectFromPeer();
    sendAll(scanner.get(), "SSH-2.0-OpenSSH_9.2\r\n");
    const auto scanned = testing::readFrom(scanner.get(), 6, 5s);
    EXPECT_EQ(scanned.data, "");
    EXPECT_TRUE(scanned.closed);

    clock.advance(70);  // what the fifth failure added ran out too
    auto back = connectFromPeer();
    EXPECT_EQ(testing::readFrom(back.get(), 6, 5s).data, "HELLO\n");
}

TEST_F(NetnsFrontDoorTest, OutsideDoorLogsAtMostTwentyRefusalsASecond) {
    LogCapture log;
    ManualClock& clock = clock_;
    gate_ = std::make_shared<DirectSSHAdmissionGate>();
    door_ = lan_->runIn(lan_->host(), [&] {
        return std::make_unique<DirectSSHBridge>(lanInfo_, 0, 9, true, gate_, false,
                                                 DirectSSHBridgeOptions{.clock = &clock});
    });
    const auto refusalLines = [&] {
        int count = 0;
        for (const auto& entry : log.entries()) {
            count += entry.message == "wan connection rejected reason=notAccepting" ? 1 : 0;
        }
        return count;
    };
    auto burst = [&](int connections) {
        for (int i = 0; i < connections; ++i) {
            auto refused = connectFromPeer();
            EXPECT_TRUE(testing::readFrom(refused.get(), 1, 5s).closed) << i;
        }
    };
    burst(30);
    EXPECT_EQ(refusalLines(), 20);
    clock.advance(0.5);  // half a second refills half the budget
    burst(30);
    EXPECT_EQ(refusalLines(), 30);
}

TEST_F(NetnsFrontDoorTest, LoginReportedAfterTheConnectionEndedLeavesItsSourceUnpenalised) {
    makeDoor(false, true, 0, 60s);
    auto client = connectFromPeer();
    EXPECT_EQ(testing::readFrom(client.get(), 6, 5s).data, "HELLO\n");
    ASSERT_TRUE(eventually([&] { return registrations().size() == 1; }));
    client.reset();  // a short session: over before its login line was read
    ASSERT_TRUE(eventually([&] { return gate_->snapshot().connections().empty(); }));
    EXPECT_TRUE(gate_->snapshot().penalties().entries().contains("192.168.77.2"));
    {
        std::lock_guard lock(mutex_);
        logins_.at(0)();
    }
    EXPECT_TRUE(eventually([&] { return gate_->snapshot().penalties().entries().empty(); }));
    auto next = connectFromPeer();
    EXPECT_EQ(testing::readFrom(next.get(), 6, 5s).data, "HELLO\n");
}

TEST_F(NetnsFrontDoorTest, OutOfDescriptorsTheDoorRestsAndThenTakesTheWaitingClient) {
    makeDoor(false, true);
    // Made (and bound) before the descriptors run out; the connect itself needs none.
    fs::UniqueFd waiting = lan_->runIn(lan_->peer(), [] {
        fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "192.168.77.2", &local.sin_addr);
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("bind failed");
        }
        return fd;
    });
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(door_->port());
    ::inet_pton(AF_INET, "192.168.77.1", &target.sin_addr);
    int connected = -1;
    const double cpu = tovrelin::testing::cpuSecondsOutOfDescriptors(
        [&] { connected = ::connect(waiting.get(), reinterpret_cast<sockaddr*>(&target), sizeof target); }, 1s);
    ASSERT_EQ(connected, 0);
    EXPECT_LT(cpu, 0.3) << "the accept loop spun on EMFILE";
    EXPECT_EQ(testing::readFrom(waiting.get(), 6, 5s).data, "HELLO\n");
}

TEST_F(NetnsFrontDoorTest, LanDoorLogsNothingAndTakesNoPunchedStreams) {
    LogCapture log;
    makeDoor(false, true);
    auto stream = loopbackStream();
    door_->acceptPunched(std::move(stream.far), "192.168.77.2");
    EXPECT_TRUE(testing::readFrom(stream.near.get(), 6, 5s).closed);
    auto client = connectFromPeer();
    EXPECT_EQ(testing::readFrom(client.get(), 6, 5s).data, "HELLO\n");
    door_->stop();
    EXPECT_TRUE(testing::readFrom(client.get(), 1, 5s).closed);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(NetnsFrontDoorTest, DestroyingTheDoorReleasesItsPairsFromTheSharedGate) {
    makeDoor(false, true);
    auto client = connectFromPeer();
    ASSERT_EQ(testing::readFrom(client.get(), 6, 5s).data, "HELLO\n");
    auto gate = gate_;
    ASSERT_EQ(gate->snapshot().connections().size(), 1u);
    door_.reset();
    EXPECT_TRUE(gate->snapshot().connections().empty());
    EXPECT_TRUE(testing::readFrom(client.get(), 1, 5s).closed);
}

TEST_F(NetnsFrontDoorTest, ConnectionInTheGatesLineIsHeldUntilASlotFreesOrItsWaitRunsOut) {
    for (int i = 3; i <= 6; ++i) lan_->addAddress(lan_->peer(), "192.168.77." + std::to_string(i) + "/24");
    gate_ = std::make_shared<DirectSSHAdmissionGate>();
    door_ = lan_->runIn(lan_->host(), [&] {
        return std::make_unique<DirectSSHBridge>(lanInfo_, 0, sink_->port(), false, gate_, true,
                                                 DirectSSHBridgeOptions{.loginDeadline = 20s, .admissionWait = 1500ms});
    });
    door_->setSourceRegistration(
        [this](std::uint16_t, std::optional<std::string>, DirectSSHBridge::LoginCallback authenticated) {
            std::lock_guard lock(mutex_);
            if (authenticated) logins_.push_back(std::move(authenticated));
        });
    // Four waiting logins take every waiting slot.
    std::vector<fs::UniqueFd> holders;
    for (const char* source : {"192.168.77.2", "192.168.77.2", "192.168.77.3", "192.168.77.3"}) {
        holders.push_back(connectFromPeer(source));
        ASSERT_EQ(testing::readFrom(holders.back().get(), 6, 5s).data, "HELLO\n");
    }
    // The fifth is held in line: nothing relayed, not closed.
    auto waiting = connectFromPeer("192.168.77.4");
    const auto meanwhile = testing::readFrom(waiting.get(), 6, 300ms);
    EXPECT_EQ(meanwhile.data, "");
    EXPECT_FALSE(meanwhile.closed);
    ASSERT_TRUE(eventually([&] { return gate_->snapshot().line().size() == 1; }));
    // A login frees a slot: the one in line goes through at once.
    std::function<void()> login;
    {
        std::lock_guard lock(mutex_);
        ASSERT_EQ(logins_.size(), 4u);
        login = logins_.front();
    }
    login();
    EXPECT_EQ(testing::readFrom(waiting.get(), 6, 10s).data, "HELLO\n");

    // Nothing frees: refused when the wait runs out, costing its source no penalty.
    const auto started = std::chrono::steady_clock::now();
    auto refused = connectFromPeer("192.168.77.5");
    const auto outcome = testing::readFrom(refused.get(), 6, 15s);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.data, "");
    EXPECT_GE(waited, 1400ms);
    EXPECT_LT(waited, 10s);  // the wait is bounded; a busy machine may stretch it
    EXPECT_TRUE(gate_->snapshot().line().empty());
    EXPECT_FALSE(gate_->snapshot().penalties().entries().contains("192.168.77.5"));

    // Stopping or destroying the door takes its waiters out of the gate's line.
    auto stopped = connectFromPeer("192.168.77.6");
    ASSERT_TRUE(eventually([&] { return gate_->snapshot().line().size() == 1; }));
    door_->stop();
    EXPECT_TRUE(testing::readFrom(stopped.get(), 6, 10s).closed);
    EXPECT_TRUE(gate_->snapshot().line().empty());
    EXPECT_TRUE(gate_->snapshot().connections().empty());
}

// This process's children running `name`.
std::vector<pid_t> childrenNamed(const std::string& name) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream children(task.path() / "children");
        pid_t pid = 0;
        while (children >> pid) {
            std::string command;
            std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), command);
            if (command == name) found.push_back(pid);
        }
    }
    return found;
}

// The whole channel with the real OpenSSH server and clients: device in one namespace, the host
// (as the test user) in the other.
class SshdFrontDoorTest : public ::testing::Test, protected testing::SshdFrontDoorLab {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::testUser()) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
        setUpLab();
    }
    void TearDown() override { tearDownLab(); }
};

TEST_F(SshdFrontDoorTest, PairedKeyLogsInRunsACommandAndTransfersFilesBothWays) {
    build({phone()});
    const auto command = client_->ssh(fromPeer(), "echo hello from $(id -un)");
    ASSERT_EQ(command.status(), 0) << toString(command.errorOutput);
    EXPECT_EQ(toString(command.output), "hello from tovrelin-test\n");

    ASSERT_EQ(logins().size(), 1u);
    const auto record = logins()[0];
    EXPECT_EQ(record.deviceID, phoneID_);
    EXPECT_EQ(record.fingerprint, pairing::transport::PairingSSH::fingerprint(phoneKey_));
    EXPECT_EQ(record.route, DirectSSHRoute::lan);
    EXPECT_EQ(record.sourceAddress, "192.168.77.2");
    EXPECT_NEAR(record.date, Clock::system().wallSinceReference(), 30);
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(events_, (std::vector<std::string>{"door", "transport"}));
    }

    std::string upload;
    for (int i = 0; upload.size() < (3u << 20); ++i) upload += "line " + std::to_string(i) + "\n";
    testing::writeText(client_->folder() / "up.txt", upload);
    const std::string download = upload.substr(0, 200000) + "tail";
    testing::runAsUser(user_, [&] { testing::writeText(folder_->root() / "down.txt", download); });
    const auto transfer = client_->sftp(fromPeer(), "put " + (client_->folder() / "up.txt").string() + " " +
                                                        (folder_->root() / "up.txt").string() + "\nget " +
                                                        (folder_->root() / "down.txt").string() + " " +
                                                        (client_->folder() / "down.txt").string() + "\n");
    ASSERT_EQ(transfer.status(), 0) << toString(transfer.errorOutput);
    EXPECT_EQ(testing::readText(folder_->root() / "up.txt"), upload);
    EXPECT_EQ(testing::readText(client_->folder() / "down.txt"), download);
    EXPECT_EQ(logins().size(), 2u);

    // While a session is open the gate counts it as logged in.
    auto held = client_->startSsh(fromPeer(), "sleep 30");
    EXPECT_TRUE(eventually([&] { return authenticatedInGate() == 1; }));
    held.terminate();
    EXPECT_TRUE(
        eventually([&] { return gate_->snapshot().connections().empty() && transport_->connectionCount() == 0; }));
}

// sshd is given the phone's own connection, not a relay of it: the session sees the phone's
// address and port, and sshd's login line names them.
TEST_F(SshdFrontDoorTest, SessionRunsOnThePhonesOwnConnection) {
    build({phone()});
    const auto command = client_->ssh(fromPeer(), "echo $SSH_CLIENT");
    ASSERT_EQ(command.status(), 0) << toString(command.errorOutput);
    EXPECT_THAT(toString(command.output), ::testing::StartsWith("192.168.77.2 "));
    EXPECT_THAT(toString(command.output), ::testing::EndsWith(" " + std::to_string(door().port()) + "\n"));
    EXPECT_EQ(logins().size(), 1u);
}

// A phone's SSH client may hold a short write back until its last one is acknowledged (Nagle),
// as OpenSSH's does with its last key exchange message and the next request. With the kernel's
// usual delayed acknowledgement that costs each login 40 ms, and a login slot of the door is held
// for it. The connection sshd gets has its acknowledgements bounded to a few milliseconds.
TEST_F(SshdFrontDoorTest, ConnectionGivenToSshdAcknowledgesPromptly) {
    {
        fs::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(probe.get(), IPPROTO_TCP, kDelayedAckMaximumOption, &value, &length) != 0) {
            GTEST_SKIP() << "this kernel has no bound on delayed acknowledgements";
        }
    }
    build({phone()});
    auto held = client_->startSsh(fromPeer(), "sleep 30");
    ASSERT_TRUE(eventually([&] { return authenticatedInGate() == 1; }));
    // The lab's sshd is a child of this test process.
    const auto ourSshd = [](const std::filesystem::path& folder) {
        std::ifstream stat(folder / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) return false;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        return line.substr(open + 1, close - open - 1) == "sshd" && parent == ::getpid();
    };
    std::optional<int> bound;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit) || !ourSshd(entry.path())) continue;
        const pid_t pid = std::stoi(name);
        fs::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!process) continue;
        // sshd moves the connection off its standard input: any TCP socket it holds.
        std::error_code ignored;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + name + "/fd", ignored)) {
            if (!std::filesystem::read_symlink(fd.path(), ignored).string().starts_with("socket:")) continue;
            const int number = std::stoi(fd.path().filename().string());
            fs::UniqueFd connection(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), number, 0)));
            int value = 0;
            socklen_t length = sizeof value;
            if (connection &&
                ::getsockopt(connection.get(), IPPROTO_TCP, kDelayedAckMaximumOption, &value, &length) == 0) {
                bound = value;
            }
        }
    }
    ASSERT_TRUE(bound.has_value()) << "no sshd of ours with a TCP connection";
    EXPECT_LE(*bound, 20000);
    held.terminate();
}

TEST_F(SshdFrontDoorTest, UnknownKeyIsRefusedAndItsConnectionClosed) {
    client_->addKey("stranger");
    build({phone()});
    const auto refused = client_->ssh(fromPeer("stranger"), "echo ran");
    EXPECT_EQ(refused.status(), 255);
    EXPECT_THAT(toString(refused.errorOutput), HasSubstr("Permission denied"));
    EXPECT_TRUE(logins().empty());
    EXPECT_TRUE(eventually([&] {
        return door().pairCount() == 0 && transport_->connectionCount() == 0 && gate_->snapshot().connections().empty();
    }));
}

TEST_F(SshdFrontDoorTest, DeviceWithoutTerminalRightsGetsOnlyItsScreenFiles) {
    const std::filesystem::path screens = folder_->root() / "screen's files";
    const std::string endpoint = "{\"endpoint\":1}\n";
    const std::string lanDescriptor = "{\"route\":\"lan\"}\n";
    testing::runAsUser(user_, [&] {
        std::filesystem::create_directory(screens);
        testing::writeText(screens / "endpoint.json", endpoint);
        testing::writeText(screens / "lan.json", lanDescriptor);
    });
    const DirectSSHDevice confined(phoneID_, phoneKey_, (screens / "endpoint.json").string(),
                                   {{DirectSSHRoute::lan, (screens / "lan.json").string()}}, true,
                                   std::vector<std::uint16_t>{5900});
    build({confined});

    const std::string readLan = remote::DirectScreenDescriptor::readCommand(phoneID_, DirectSSHRoute::lan);
    const std::string readWan = remote::DirectScreenDescriptor::readCommand(phoneID_, DirectSSHRoute::wan);
    struct Case {
        const char* name;
        std::string command;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the route's read command", readLan, lanDescriptor},
        {"a route without a descriptor", readWan, endpoint},
        {"a shell command", "id -un; cat /etc/hostname", endpoint},
        {"the read command with something appended", readLan + "; id", endpoint},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto result = client_->ssh(fromPeer(), testCase.command);
        EXPECT_EQ(result.status(), 0) << toString(result.errorOutput);
        EXPECT_EQ(toString(result.output), testCase.expected);
    }
    const auto transfer = client_->sftp(fromPeer(), "ls\n");
    EXPECT_NE(transfer.status(), 0);
}

TEST_F(SshdFrontDoorTest, NinthConnectionAndClientsOfOtherSubnetsAreRefused) {
    lan_->addAddress(lan_->peer(), "192.168.77.3/24");
    lan_->addAddress(lan_->host(), "10.9.9.1/24");
    lan_->addAddress(lan_->peer(), "10.9.9.2/24");
    build({phone()});

    auto outsider =
        lan_->runIn(lan_->peer(), [&] { return testing::connectTcp("192.168.77.1", door().port(), "10.9.9.2"); });
    const auto refusedOutsider = testing::readFrom(outsider.get(), 8, 5s);
    EXPECT_TRUE(refusedOutsider.closed);
    EXPECT_EQ(refusedOutsider.data, "");

    std::vector<ChildProcess> sessions;
    for (int i = 0; i < 8; ++i) {
        const std::string source = i % 2 == 0 ? "192.168.77.2" : "192.168.77.3";
        sessions.push_back(client_->startSsh(fromPeer("phone", source), "sleep 60"));
        ASSERT_TRUE(eventually([&] { return authenticatedInGate() == static_cast<std::size_t>(i + 1); }, 20s)) << i;
    }
    EXPECT_EQ(transport_->connectionCount(), 8);

    auto ninth =
        lan_->runIn(lan_->peer(), [&] { return testing::connectTcp("192.168.77.1", door().port(), "192.168.77.2"); });
    const auto refused = testing::readFrom(ninth.get(), 8, 5s);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.data, "");
    EXPECT_EQ(transport_->connectionCount(), 8);

    sessions.back().terminate();  // one from 192.168.77.3
    sessions.pop_back();
    ASSERT_TRUE(eventually([&] { return gate_->snapshot().connections().size() == 7; }));
    const auto again = client_->ssh(fromPeer("phone", "192.168.77.3"), "echo room again");
    EXPECT_EQ(toString(again.output), "room again\n");
    for (auto& session : sessions) session.terminate();
}

TEST_F(SshdFrontDoorTest, SilentClientIsClosedAtTheLoginDeadline) {
    build({phone()}, DirectSSHRoute::lan, 1500ms);
    const auto started = std::chrono::steady_clock::now();
    auto silent = lan_->runIn(lan_->peer(), [&] { return testing::connectTcp("192.168.77.1", door().port()); });
    std::vector<pid_t> servers;
    ASSERT_TRUE(eventually([&] {
        servers = childrenNamed("sshd");
        return !servers.empty();
    }));
    const auto outcome = testing::readFrom(silent.get(), 4096, 20s);
    EXPECT_THAT(outcome.data, ::testing::StartsWith("SSH-2.0-"));
    EXPECT_TRUE(outcome.closed);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 1400ms);
    EXPECT_LT(elapsed, 7s);  // the door's deadline, not sshd's or the peer's 8 s
    EXPECT_TRUE(eventually([&] {
        return transport_->connectionCount() == 0 && gate_->snapshot().connections().empty() && door().pairCount() == 0;
    }));
    // The session's sshd is ended with it, not left waiting for its own grace time.
    EXPECT_TRUE(eventually([&] {
        return std::none_of(servers.begin(), servers.end(),
                            [](pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); });
    }));
}

// A change of the device list closes every session the transport serves; that close is the
// host's, no failure of a client still logging in: its source is not penalised and keeps its mark.
TEST_F(SshdFrontDoorTest, SessionsTheHostClosesCostTheirSourceNothing) {
    build({phone()});
    ASSERT_EQ(client_->ssh(fromPeer(), "true").status(), 0);
    // That session's end can lag behind the client's exit on a loaded machine; the one counted
    // next must be the pending connection.
    ASSERT_TRUE(eventually([&] { return transport_->connectionCount() == 0; }));
    auto pending = lan_->runIn(lan_->peer(), [&] { return testing::connectTcp("192.168.77.1", door().port()); });
    ASSERT_TRUE(eventually([&] { return transport_->connectionCount() == 1; }));
    transport_->replaceDevices({phone()});
    ASSERT_TRUE(eventually([&] { return gate_->snapshot().connections().empty() && door().pairCount() == 0; }));
    const auto policy = gate_->snapshot();
    EXPECT_FALSE(policy.penalties().entries().contains("192.168.77.2"));
    EXPECT_TRUE(policy.proven("192.168.77.2"));
}

TEST_F(SshdFrontDoorTest, OutsideDoorRefusesBeforeAuthorizationAndAcceptsAfter) {
    LogCapture log;
    build({phone()}, DirectSSHRoute::wan);
    const Uuid authorization = Uuid::random();

    const auto before = client_->ssh(fromPeer(), "echo in");
    EXPECT_EQ(before.status(), 255);
    EXPECT_TRUE(log.contains("wan connection rejected reason=notAccepting"));

    door().authorize(authorization, transportPort_);
    EXPECT_EQ(client_->ssh(fromPeer(), "echo in").status(), 255);

    // A punched stream: the responder's loopback connection, handed in with the phone's address.
    std::uint16_t punchPort = 0;
    auto punchListener = lan_->runIn(lan_->host(), [&] { return loopbackListener(punchPort); });
    DeviceClient::Target punchedTarget;
    punchedTarget.namespaceName = lan_->host().ns;
    punchedTarget.host = "127.0.0.1";
    punchedTarget.port = punchPort;
    punchedTarget.key = "phone";
    auto punchedSession = client_->startSsh(punchedTarget, "sleep 3; echo punched");
    door().acceptPunched(acceptWithin(punchListener.get(), 10s), "203.0.113.9");
    ASSERT_TRUE(eventually([&] { return logins().size() == 1; }, 20s));
    EXPECT_EQ(logins()[0].sourceAddress, "203.0.113.9");
    EXPECT_EQ(logins()[0].route, DirectSSHRoute::wan);
    EXPECT_TRUE(log.contains("wan connection accepted punched=true"));

    door().setAcceptingConnections(true, authorization);
    auto ordinarySession = client_->startSsh(fromPeer(), "sleep 30");
    ASSERT_TRUE(eventually([&] { return logins().size() == 2; }, 20s));
    EXPECT_EQ(logins()[1].sourceAddress, "192.168.77.2");
    EXPECT_EQ(logins()[1].deviceID, phoneID_);

    // Accepting off (the mapping went away): the ordinary session ends, the punched one goes on.
    door().setAcceptingConnections(false, authorization);
    ASSERT_TRUE(ordinarySession.wait(10s));
    EXPECT_EQ(ordinarySession.result()->status(), 255);
    ASSERT_TRUE(punchedSession.wait(20s));
    EXPECT_EQ(punchedSession.result()->status(), 0);

    door().revokeAuthorization(authorization);
    EXPECT_EQ(door().pairCount(), 0);
    EXPECT_EQ(client_->ssh(fromPeer(), "echo in").status(), 255);
}

// A stranger behind the phone's own address (carrier-grade NAT, a hotel or office network) probing
// the door while the phone logs in. Times are compressed: a 4 s login deadline stands for the 8 s
// one, and the stranger's pace is scaled with it. (At 2 s, a busy machine's own logins of the phone
// ran into the deadline.)
struct StrangerPattern {
    const char* name;
    bool phoneFirst;                  // the phone has logged in from the address before the stranger starts
    int held;                         // silent connections the stranger keeps open, reopened as they close (0: none)
    std::chrono::milliseconds every;  // a new silent connection this often, kept until the door closes it (0: none)
    std::chrono::milliseconds head;   // how long the stranger runs before the phone's first login here
};

void PrintTo(const StrangerPattern& pattern, std::ostream* out) { *out << pattern.name; }

class SshdStrangerOnThePhonesAddressTest : public SshdFrontDoorTest,
                                           public ::testing::WithParamInterface<StrangerPattern> {
protected:
    static constexpr const char* kShared = "192.168.77.20";
    static constexpr auto kLoginDeadline = 4s;

    std::pair<bool, double> phoneLogin() {
        const auto started = std::chrono::steady_clock::now();
        const auto result = client_->ssh(fromPeer("phone", kShared), "true", {}, 30s);
        return {result.status() == 0,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
    }
};

TEST_P(SshdStrangerOnThePhonesAddressTest, PhoneLogsInEveryTime) {
    const StrangerPattern pattern = GetParam();
    lan_->addAddress(lan_->peer(), std::string(kShared) + "/24");
    build({phone()}, DirectSSHRoute::lan, kLoginDeadline);
    if (pattern.phoneFirst) {
        ASSERT_TRUE(phoneLogin().first);
        ASSERT_TRUE(eventually([&] { return gate_->snapshot().connections().empty(); }));
    }

    std::atomic<bool> stopping{false};
    std::atomic<int> opened{0};
    std::thread stranger([&] {
        struct Held {
            fs::UniqueFd fd;
            std::chrono::steady_clock::time_point since;
        };
        std::vector<Held> connections;
        auto open = [&] {
            try {
                connections.push_back(
                    Held{lan_->runIn(
                             lan_->peer(),
                             [&] { return testing::connectTcp("192.168.77.1", door().port(), std::string(kShared)); }),
                         std::chrono::steady_clock::now()});
                ++opened;
            } catch (const std::exception&) {
            }
        };
        auto next = std::chrono::steady_clock::now();
        while (!stopping) {
            // What the door closed is gone; nothing here is kept past the deadline either.
            std::erase_if(connections, [](Held& held) {
                // Reads what sshd sent (its banner), to see the door's close behind it.
                char buffer[512];
                ssize_t got = 0;
                while ((got = ::recv(held.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                }
                const bool closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                return closed || std::chrono::steady_clock::now() - held.since > 2 * kLoginDeadline;
            });
            while (pattern.held > 0 && connections.size() < static_cast<std::size_t>(pattern.held)) open();
            if (pattern.every.count() > 0 && std::chrono::steady_clock::now() >= next) {
                open();
                next += pattern.every;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    // The stranger takes what it can first; before the phone's first login, until its failures have
    // the address refused.
    std::this_thread::sleep_for(pattern.head);
    if (!pattern.phoneFirst) {
        EXPECT_TRUE(eventually(
            [&] { return gate_->snapshot().penalties().penalised(kShared, Clock::system().uptime()); }, 30s));
    }

    std::vector<std::pair<bool, double>> logins;
    for (int i = 0; i < 6; ++i) {
        logins.push_back(phoneLogin());
        std::this_thread::sleep_for(1200ms);
    }
    stopping = true;
    stranger.join();
    std::string outcomes;
    int succeeded = 0;
    for (const auto& [ok, took] : logins) {
        succeeded += ok ? 1 : 0;
        outcomes += (ok ? " in " : " refused ") + std::to_string(took).substr(0, 4) + " s";
    }
    std::printf("%s: %d of %zu phone logins,%s; %d stranger connections\n", pattern.name, succeeded, logins.size(),
                outcomes.c_str(), opened.load());
    EXPECT_EQ(succeeded, static_cast<int>(logins.size())) << outcomes;
    EXPECT_GT(opened.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, SshdStrangerOnThePhonesAddressTest,
    ::testing::Values(StrangerPattern{"SilentEveryFiveSeconds", true, 0, 5000ms, 3s},
                      StrangerPattern{"SilentEveryFiveSecondsBeforeTheFirstLogin", false, 0, 5000ms, 0s},
                      StrangerPattern{"SilentEverySecond", true, 0, 1000ms, 3s},
                      StrangerPattern{"TwoSilentHeldOpen", true, 2, 0ms, 3s}),
    [](const ::testing::TestParamInfo<StrangerPattern>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrelin::ssh_access
