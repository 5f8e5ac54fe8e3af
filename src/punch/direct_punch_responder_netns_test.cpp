// The punch path with real components: a host, a phone, a STUN site and a stranger joined through
// a router, all with addresses the system counts as public; coturn's turnserver answers STUN; the
// phone is tools/punch_peer; the SSH channel behind the outside front door is the real sshd,
// reached by the real ssh client through punch_peer's attach port.

#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/process.h"
#include "base/testing/expect.h"
#include "base/testing/netns_internet.h"
#include "base/testing/openssl_cli.h"
#include "pairing/pairing_lan.h"
#include "ssh_access/ssh_admission.h"
#include "ssh_access/ssh_bridge.h"
#include "ssh_access/ssh_configuration.h"
#include "ssh_access/ssh_transport.h"
#include "ssh_access/testing/ssh_test_host.h"
#include "ssh_access/testing/sshd_door.h"
#include "punch/direct_punch_packet.h"
#include "punch/direct_punch_responder.h"
#include "punch/testing/punch_world.h"

namespace tovrelin::punch {
namespace {

using namespace std::chrono_literals;
using tovrelin::testing::eventually;
using tovrelin::testing::NetnsInternet;
using tovrelin::testing::TempDir;
using testing::PunchWorld;
namespace stdfs = std::filesystem;

const std::string kPeer = std::string(TOVRELIN_BINARY_DIR) + "/tools/bin/punch_peer";
const std::string kHandOver = std::string(TOVRELIN_BINARY_DIR) + "/tools/bin/punch_hand_over";

// Everything logged meanwhile, for a failure's message: the host's side of a punch that failed.
std::string logText(const LogCapture& log) {
    std::string all;
    for (const auto& entry : log.entries()) all += entry.message + "\n";
    return all;
}

signed_records::DirectPunchRequest requestFor(const std::string& host, std::uint16_t port) {
    signed_records::DirectPunchRequest request;
    request.requestID = Uuid::random();
    request.deviceID = Uuid::random();
    request.macID = Uuid::random();
    request.host = host;
    request.port = port;
    request.secret = crypto::randomBytes(16);
    return request;
}

// A UDP socket in the given site bound to a port, for watching what the Mac sends.
fs::UniqueFd udpSocket(NetnsInternet& net, const std::string& site, std::uint16_t port) {
    return net.runIn(net.site(site), [&] {
        fs::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("bind");
        return fd;
    });
}

std::optional<Bytes> receiveWithin(int fd, std::chrono::milliseconds limit) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes buffer(1500);
    const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (count < 0) return std::nullopt;
    buffer.resize(std::size_t(count));
    return buffer;
}

DirectPunchIdentity makeIdentity(const stdfs::path& directory) {
    return DirectPunchIdentity::loadOrCreate(directory.string());
}

// A responder in the host namespace that uses the world's STUN server, runs on `clock` (the
// system's when none) and drops what it punches.
std::unique_ptr<DirectPunchResponder> hostResponder(PunchWorld& world, const TempDir& folder,
                                                    ManualClock* clock = nullptr) {
    DirectPunchResponder::Options options;
    options.stunServers = {world.stun()};
    options.clock = clock;
    return world.net.runIn(world.net.site("host"), [&] {
        return std::make_unique<DirectPunchResponder>(
            makeIdentity(folder.path()), [](fs::UniqueFd, std::string) {}, options);
    });
}

TEST(NetnsPunchTest, PrepareLearnsTheMappingAndAnUnansweredSprayEndsAfterTwentySecondsOfTheClock) {
    PunchWorld world;
    TempDir folder;
    ManualClock clock;
    auto responder = hostResponder(world, folder, &clock);
    const auto prepared = world.prepare(*responder);
    EXPECT_EQ(prepared.host, "100.128.1.2");
    EXPECT_EQ(prepared.port, prepared.localPort);
    EXPECT_GE(prepared.fd, 0);

    LogCapture log;
    auto phone = udpSocket(world.net, "phone", 40000);
    const auto request = requestFor("100.128.2.2", 40000);
    responder->punch(prepared, request);
    const auto first = receiveWithin(phone.get(), 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(DirectPunchPacket::decode(*first, request.requestID, request.secret),
              (DirectPunchPacket{DirectPunchPacket::Role::mac, request.requestID, 1}))
        << "the first packet goes to the stated port before any random one";

    clock.advance(19.9);
    // The next iteration sends to the phone again, then bursts the random spray; its packet tells
    // that the burst ran (a burst of thousands may crowd it out at the router, hence no assertion).
    receiveWithin(phone.get(), 5s);
    clock.advance(0.2);
    const std::string expected =
        "punch failed sprayed=6000 received=0 otherIP=0 others= phone=100.128.2.2:40000 mac=" + prepared.host + ":" +
        std::to_string(prepared.port);
    EXPECT_TRUE(eventually([&] { return log.contains(expected); }, 10s));
    EXPECT_EQ(responder->sessionCount(), 0u);
}

TEST(NetnsPunchTest, PrepareFailsWithStunWhenTheRandomSourceFails) {
    PunchWorld world;
    TempDir folder;
    DirectPunchResponder::Options options;
    options.stunServers = {world.stun()};
    options.randomBytes = [](std::size_t) -> Bytes { throw crypto::CryptoError("no entropy"); };
    auto responder = std::make_unique<DirectPunchResponder>(
        makeIdentity(folder.path()), [](fs::UniqueFd, std::string) {}, options);
    tovrelin::testing::expectCase([&] { world.net.runIn(world.net.site("host"), [&] { responder->prepare(); }); },
                                  DirectPunchErrorCase::stun);
}

void sendFrom(int fd, const std::string& host, std::uint16_t port, const Bytes& datagram) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &target.sin_addr);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
}

// Advances the clock past the phone-send interval and waits for the resulting send, twice: the
// reads of at least one whole iteration then lie between the call and its return. A send to the
// phone can be crowded out at the router by the random burst beside it, so a lost one is followed
// by another iteration.
void letTheSprayReadOnce(ManualClock& clock, int phoneFd) {
    int received = 0;
    for (int attempt = 0; attempt < 10 && received < 2; ++attempt) {
        clock.advance(0.06);
        if (receiveWithin(phoneFd, 2s)) ++received;
    }
    ASSERT_EQ(received, 2);
}

TEST(NetnsPunchTest, SprayCountsStrangersAndIgnoresWhatIsNotThePhonesPacket) {
    PunchWorld world;
    TempDir folder;
    ManualClock clock;
    auto responder = hostResponder(world, folder, &clock);
    LogCapture log;
    auto phone = udpSocket(world.net, "phone", 40010);
    const auto prepared = world.prepare(*responder);
    const auto request = requestFor("100.128.2.2", 40010);
    responder->punch(prepared, request);
    ASSERT_TRUE(receiveWithin(phone.get(), 5s));

    // Five strangers, one of them with a valid phone packet: counted, four of them listed, none
    // ends the spray. From the phone's address: junk and the Mac's own packet, counted only.
    std::vector<fs::UniqueFd> strangers;
    for (std::uint16_t port = 41001; port <= 41005; ++port) strangers.push_back(udpSocket(world.net, "stranger", port));
    const Bytes valid = DirectPunchPacket{DirectPunchPacket::Role::phone, request.requestID, 1}.encoded(request.secret);
    for (auto& stranger : strangers) sendFrom(stranger.get(), prepared.host, prepared.port, valid);
    sendFrom(phone.get(), prepared.host, prepared.port, Bytes(41, 0));
    sendFrom(phone.get(), prepared.host, prepared.port,
             DirectPunchPacket{DirectPunchPacket::Role::mac, request.requestID, 1}.encoded(request.secret));
    letTheSprayReadOnce(clock, phone.get());
    EXPECT_FALSE(log.contains("punch opened"));

    clock.advance(20);
    // (sprayed is 400 per second of the clock's 0.12 s, give or take the rounding of the sum)
    const std::string expected =
        " received=7 otherIP=5 "
        "others=100.128.4.2:41001,100.128.4.2:41002,100.128.4.2:41003,100.128.4.2:41004 phone=100.128.2.2:40010";
    EXPECT_TRUE(eventually([&] { return log.contains(expected); })) << "log: " << logText(log);
}

TEST(NetnsPunchTest, PhonePacketFromAnotherPortSucceedsAndIsConfirmedThere) {
    PunchWorld world;
    TempDir folder;
    auto responder = hostResponder(world, folder);
    LogCapture log;
    auto stated = udpSocket(world.net, "phone", 40020);
    auto actual = udpSocket(world.net, "phone", 40021);
    const auto prepared = world.prepare(*responder);
    const auto request = requestFor("100.128.2.2", 40020);
    responder->punch(prepared, request);
    ASSERT_TRUE(receiveWithin(stated.get(), 5s));
    sendFrom(actual.get(), prepared.host, prepared.port,
             DirectPunchPacket{DirectPunchPacket::Role::phone, request.requestID, 1}.encoded(request.secret));
    std::vector<std::uint32_t> confirmations;
    while (auto datagram = receiveWithin(actual.get(), 2s)) {
        auto packet = DirectPunchPacket::decode(*datagram, request.requestID, request.secret);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->role, DirectPunchPacket::Role::mac);
        confirmations.push_back(packet->sequence);
    }
    // Five confirmations with consecutive sequence numbers; random-port packets may come first.
    ASSERT_GE(confirmations.size(), 5u);
    for (std::size_t i = confirmations.size() - 4; i < confirmations.size(); ++i) {
        EXPECT_EQ(confirmations[i], confirmations[i - 1] + 1);
    }
    EXPECT_TRUE(eventually(
        [&] { return log.contains("punch opened from=100.128.2.2:40021 phone=100.128.2.2:40020 sprayed="); }));
    EXPECT_TRUE(eventually([&] { return responder->listeningPort(request.requestID) == prepared.localPort; }));
}

// Garbage that lands before the spray thread reads (the phone's stray datagrams, a stranger's) must
// not crowd the phone's punch packet out of the socket. The burst is half again what a socket with
// the system's default room holds, measured here, so that it overflows that room on any machine.
TEST(NetnsPunchTest, AGarbageBurstBeforeTheSprayReadsLeavesRoomForThePhonesPacket) {
    PunchWorld world;
    TempDir folder;
    auto responder = hostResponder(world, folder);
    LogCapture log;
    auto phone = udpSocket(world.net, "phone", 40030);
    const Bytes junk(41, 0x33);
    std::size_t defaultHolds = 0;
    {
        auto probe = udpSocket(world.net, "host", 40031);
        for (int i = 0; i < 4000; ++i) sendFrom(phone.get(), world.net.site("host").address, 40031, junk);
        std::this_thread::sleep_for(100ms);
        std::uint8_t buffer[64];
        while (::recv(probe.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++defaultHolds;
    }
    ASSERT_GT(defaultHolds, 0u);
    ASSERT_LT(defaultHolds, 4000u) << "the default room took the whole burst";

    const auto prepared = world.prepare(*responder);
    const auto request = requestFor("100.128.2.2", 40030);
    for (std::size_t i = 0; i < defaultHolds + defaultHolds / 2; ++i) {
        sendFrom(phone.get(), prepared.host, prepared.port, junk);
    }
    sendFrom(phone.get(), prepared.host, prepared.port,
             DirectPunchPacket{DirectPunchPacket::Role::phone, request.requestID, 1}.encoded(request.secret));
    responder->punch(prepared, request);
    EXPECT_TRUE(eventually([&] { return log.contains("punch opened from=100.128.2.2:40030 "); }, 10s))
        << "default room: " << defaultHolds << " datagrams\n"
        << logText(log);
}

// One phone (punch_peer with an attach stream) punched through to the responder.
struct PunchedPhone {
    ChildProcess process;
    stdfs::path report;
    signed_records::DirectPunchRequest request;
    std::string listening;  // the responder's QUIC listener, "HOST:PORT", for other clients
};

bool reportHas(const stdfs::path& file, const std::string& line) {
    std::ifstream in(file);
    std::string text;
    while (std::getline(in, text)) {
        if (text.rfind(line, 0) == 0) return true;
    }
    return false;
}

PunchedPhone punchPhone(PunchWorld& world, DirectPunchResponder& responder, const std::string& name,
                        const std::vector<std::string>& extra = {}) {
    PunchedPhone phone;
    phone.report = world.scratch / (name + ".report");
    const auto offer = world.scratch / (name + ".offer");
    SpawnOptions spawn;
    std::vector<std::string> arguments = {"--stun",  world.stunText(), "--report", phone.report.string(),
                                          "--offer", offer.string(),   "--attach"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    tovrelin::testing::execInNamespace(spawn, world.net.site("phone").ns, kPeer, arguments);
    phone.process = ChildProcess::spawn(spawn);
    std::string mapped;
    if (!eventually([&] {
            std::ifstream in(phone.report);
            return static_cast<bool>(std::getline(in, mapped)) && mapped.rfind("mapped ", 0) == 0;
        })) {
        throw std::runtime_error("phone got no mapping");
    }
    const auto prepared = world.prepare(responder);
    phone.listening = prepared.host + ":" + std::to_string(prepared.localPort);
    phone.request =
        requestFor("100.128.2.2", static_cast<std::uint16_t>(std::stoi(mapped.substr(mapped.rfind(' ') + 1))));
    tovrelin::testing::writeFile(world.scratch / "offer.tmp", prepared.host + " " + std::to_string(prepared.port) +
                                                                  " " + phone.request.requestID.string() + " " +
                                                                  hexEncode(phone.request.secret) + " " +
                                                                  hexEncode(responder.certificateSHA256()) + "\n");
    stdfs::rename(world.scratch / "offer.tmp", offer);
    responder.punch(prepared, phone.request);
    if (!eventually([&] { return reportHas(phone.report, "attach "); }, 30s)) {
        throw std::runtime_error("phone did not connect");
    }
    return phone;
}

TEST(NetnsPunchTest, SessionsAreEvictedOldestFirstAndSweptAfterFiveIdleMinutes) {
    PunchWorld world;
    TempDir folder;
    ManualClock clock;
    auto responder = hostResponder(world, folder, &clock);
    std::vector<PunchedPhone> phones;
    for (int i = 0; i < 5; ++i) {
        phones.push_back(punchPhone(world, *responder, "phone" + std::to_string(i)));
        ASSERT_TRUE(eventually([&] { return responder->muxCount(phones.back().request.requestID) == 1; }));
        clock.advance(10);
    }
    // The fifth punch pushed out the session with the oldest activity, and its phone saw it go.
    EXPECT_EQ(responder->sessionCount(), 4u);
    EXPECT_EQ(responder->muxCount(phones[0].request.requestID), 0u);
    EXPECT_TRUE(eventually([&] { return reportHas(phones[0].report, "mux closed"); }));

    // The newest session was last active 10 s ago, or at the clock's last step when its phone's
    // last frames came after that step; the others longer. At 300 s of idleness a session stays,
    // past it the sweep cancels it.
    clock.advance(290);
    responder->sweep();
    EXPECT_EQ(responder->sessionCount(), 1u);
    EXPECT_TRUE(responder->listeningPort(phones[4].request.requestID).has_value());
    clock.advance(11);
    responder->sweep();
    EXPECT_EQ(responder->sessionCount(), 0u);
    EXPECT_TRUE(eventually([&] { return reportHas(phones[4].report, "mux closed"); }));
}

// A long SSH session opens no new stream: what its stream carries keeps the session from the idle
// sweep, as long as it carries something.
TEST(NetnsPunchTest, TrafficOnThePhonesStreamKeepsTheSessionFromItsIdleSweep) {
    PunchWorld world;
    TempDir folder;
    ManualClock clock;
    std::mutex mutex;
    std::vector<fs::UniqueFd> handed;  // what the door would take over
    DirectPunchResponder::Options options;
    options.stunServers = {world.stun()};
    options.clock = &clock;
    auto responder = world.net.runIn(world.net.site("host"), [&] {
        return std::make_unique<DirectPunchResponder>(
            makeIdentity(folder.path()),
            [&](fs::UniqueFd connection, std::string) {
                std::lock_guard lock(mutex);
                handed.push_back(std::move(connection));
            },
            options);
    });
    auto phone = punchPhone(world, *responder, "phone");
    const Uuid& session = phone.request.requestID;
    std::string attach;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(phone.report);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("attach ", 0) == 0) attach = line.substr(7);
        }
        return !attach.empty();
    }));
    // The phone's SSH client connects to punch_peer's attach port: one stream, one connection on
    // the host's side.
    auto client = world.net.runIn(world.net.site("phone"), [&] {
        fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(attach)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
        return fd;
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return handed.size() == 1;
    }));
    const int host = handed[0].get();
    auto exchange = [&](const std::string& text) {
        ASSERT_EQ(::send(client.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        std::string got;
        ASSERT_TRUE(eventually([&] {
            char buffer[64];
            const ssize_t count = ::recv(host, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0) got.append(buffer, static_cast<std::size_t>(count));
            return got == text;
        })) << got;
    };
    // Data 200 s and 400 s after the stream opened, each seen by a sweep: 400 s without a new
    // stream, and the session stays.
    for (const char* text : {"typing\n", "more\n"}) {
        clock.advance(200);
        exchange(text);
        responder->sweep();
        EXPECT_EQ(responder->sessionCount(), 1u) << text;
    }
    clock.advance(150);
    responder->sweep();
    EXPECT_EQ(responder->sessionCount(), 1u);
    EXPECT_EQ(responder->muxCount(session), 1u);
    // Then nothing for longer than the idle lifetime: swept.
    clock.advance(151);
    responder->sweep();
    EXPECT_EQ(responder->sessionCount(), 0u);
}

// A stranger behind the phone's own address (its NAT) connects to the session's QUIC listener from
// other ports: its streams neither use up the phone's own nor keep the session from its idle sweep.
ChildProcess strangerBehindThePhone(PunchWorld& world, const PunchedPhone& phone, DirectPunchResponder& responder,
                                    const std::string& name, int streams) {
    SpawnOptions spawn;
    tovrelin::testing::execInNamespace(
        spawn, world.net.site("phone").ns, kPeer,
        {"--connect", phone.listening, "--pin", hexEncode(responder.certificateSHA256()), "--report",
         (world.scratch / (name + ".report")).string(), "--probes", std::to_string(streams)});
    return ChildProcess::spawn(spawn);
}

TEST(NetnsPunchTest, StrangerOnThePhonesAddressCannotUseUpThePhonesStreams) {
    PunchWorld world;
    TempDir folder;
    auto responder = hostResponder(world, folder);
    LogCapture log;
    const auto probesNow = world.scratch / "phone-probes";
    auto phone = punchPhone(world, *responder, "phone", {"--probes", "7", "--probes-when", probesNow.string()});
    const Uuid& session = phone.request.requestID;
    ASSERT_TRUE(eventually([&] { return responder->muxCount(session) == 1; }));
    auto stranger = strangerBehindThePhone(world, phone, *responder, "stranger", 9);
    ASSERT_TRUE(eventually([&] { return reportHas(world.scratch / "stranger.report", "probes"); }));
    EXPECT_TRUE(eventually([&] { return log.contains("punch stream rejected reason=limit"); }));
    EXPECT_TRUE(eventually([&] { return responder->muxCount(session) == 1 + 8; }));
    log.clear();
    tovrelin::testing::writeFile(probesNow, "go");
    ASSERT_TRUE(eventually([&] { return reportHas(phone.report, "probes"); }));
    EXPECT_TRUE(eventually([&] { return responder->muxCount(session) == 1 + 8 + 7; })) << logText(log);
    EXPECT_FALSE(log.contains("punch stream rejected"));
    stranger.terminate();
}

TEST(NetnsPunchTest, StrangerOnThePhonesAddressDoesNotKeepTheSessionFromItsIdleSweep) {
    PunchWorld world;
    TempDir folder;
    ManualClock clock;
    auto responder = hostResponder(world, folder, &clock);
    auto phone = punchPhone(world, *responder, "phone");
    const Uuid& session = phone.request.requestID;
    ASSERT_TRUE(eventually([&] { return responder->muxCount(session) == 1; }));
    // The phone's last stream came at 0; the stranger opens one at 200.
    clock.advance(200);
    auto stranger = strangerBehindThePhone(world, phone, *responder, "stranger", 1);
    ASSERT_TRUE(eventually([&] { return responder->muxCount(session) == 2; }));
    clock.advance(100);
    responder->sweep();
    EXPECT_EQ(responder->sessionCount(), 1u);
    clock.advance(1);
    responder->sweep();
    EXPECT_EQ(responder->sessionCount(), 0u);
    EXPECT_TRUE(eventually([&] { return reportHas(phone.report, "mux closed"); }));
    stranger.terminate();
}

TEST(NetnsPunchTest, StopEndsARunningSprayAndLaterPunchesSilently) {
    PunchWorld world;
    TempDir folder;
    ManualClock clock;
    auto responder = hostResponder(world, folder, &clock);
    LogCapture log;
    auto phone = udpSocket(world.net, "phone", 40001);
    responder->punch(world.prepare(*responder), requestFor("100.128.2.2", 40001));
    ASSERT_TRUE(receiveWithin(phone.get(), 5s)) << "the spray runs";
    responder->stop();
    EXPECT_TRUE(eventually([&] { return log.contains("punch failed sprayed=0 "); }));

    const auto late = world.prepare(*responder);
    responder->punch(late, requestFor("100.128.2.2", 40001));
    responder.reset();  // waits for the spray
    std::size_t failures = 0;
    for (const auto& entry : log.entries()) failures += entry.message.rfind("punch failed", 0) == 0 ? 1 : 0;
    EXPECT_EQ(failures, 1u) << "a spray after stop() ends without a log line";
    EXPECT_EQ(::fcntl(late.fd, F_GETFD), -1) << "and its socket is closed";
}

void loopbackHandsOverOnlyWhatItsOwnMultiplexerOpened(bool descriptorsRunOut) {
    PunchWorld world;
    TempDir folder;
    DirectPunchResponder::Options options;
    options.stunServers = {world.stun()};
    std::mutex mutex;
    std::vector<std::string> handed;
    std::vector<fs::UniqueFd> kept;
    auto responder = world.net.runIn(world.net.site("host"), [&] {
        return std::make_unique<DirectPunchResponder>(
            makeIdentity(folder.path()),
            [&](fs::UniqueFd connection, std::string phoneIP) {
                std::lock_guard lock(mutex);
                handed.push_back(phoneIP);
                kept.push_back(std::move(connection));
            },
            options);
    });
    auto handedCount = [&] {
        std::lock_guard lock(mutex);
        return handed.size();
    };
    LogCapture log;
    auto phone = punchPhone(world, *responder, "phone");
    const auto loopback = responder->loopbackPort(phone.request.requestID);
    ASSERT_TRUE(loopback);

    // Another local process finds the loopback port: it is refused, not handed on as the phone.
    world.net.runIn(world.net.site("host"), [&] {
        auto poser = ssh_access::testing::connectTcp("127.0.0.1", *loopback);
        EXPECT_TRUE(eventually([&] { return log.contains("punch loopback refused"); }));
        EXPECT_TRUE(ssh_access::testing::readFrom(poser.get(), 1, 5s).closed);
    });
    EXPECT_EQ(handedCount(), 0u);

    if (descriptorsRunOut) {
        // Out of descriptors for a moment: the loopback listener waits, then takes connections again.
        log.clear();
        world.net.runIn(world.net.site("host"), [&] {
            fs::UniqueFd poser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(*loopback);
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rlimit saved{};
            ::getrlimit(RLIMIT_NOFILE, &saved);
            const int lowest = ::dup(0);
            ::close(lowest);
            rlimit lowered = saved;
            lowered.rlim_cur = rlim_t(lowest);  // no further descriptor can be made
            ::setrlimit(RLIMIT_NOFILE, &lowered);
            const int connected = ::connect(poser.get(), reinterpret_cast<sockaddr*>(&target), sizeof target);
            std::this_thread::sleep_for(300ms);  // the accept meets the limit
            ::setrlimit(RLIMIT_NOFILE, &saved);
            ASSERT_EQ(connected, 0);
            EXPECT_TRUE(eventually([&] { return log.contains("punch loopback refused"); })) << "the listener gave up";
        });
    }

    // A stream the phone opens inside its multiplexer is.
    std::string attach;
    {
        std::ifstream in(phone.report);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("attach ", 0) == 0) attach = line.substr(7);
        }
    }
    auto client = world.net.runIn(world.net.site("phone"), [&] {
        return ssh_access::testing::connectTcp("127.0.0.1", static_cast<std::uint16_t>(std::stoi(attach)));
    });
    EXPECT_TRUE(eventually([&] { return handedCount() == 1; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(handed, std::vector<std::string>{"100.128.2.2"});
}

TEST(NetnsPunchTest, LoopbackHandsOverOnlyWhatItsOwnMultiplexerOpened) {
    loopbackHandsOverOnlyWhatItsOwnMultiplexerOpened(false);
}

// Out of descriptors for a moment, the loopback listener waits and then takes connections again.
TEST(NetnsPunchTest, LoopbackListenerWaitsOutRunningOutOfDescriptors) {
    loopbackHandsOverOnlyWhatItsOwnMultiplexerOpened(true);
}

// The whole road with the real sshd as the test user behind an outside front door.
class SshdPunchTest : public ::testing::Test, protected ssh_access::testing::SshdHostAndPhone {
protected:
    void SetUp() override {
        ASSERT_TRUE(ssh_access::testing::testUser()) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
        setUpHostAndPhone();
        world_ = std::make_unique<PunchWorld>();
        world_->net.addAddress(world_->net.site("host"), "192.168.231.1/24");
        gate_ = std::make_shared<ssh_access::DirectSSHAdmissionGate>();
        const Uuid authorization = Uuid::random();
        DirectPunchResponder::Options options;
        options.stunServers = {world_->stun()};
        world_->net.runIn(world_->net.site("host"), [&] {
            ssh_access::testing::becomeUser(user_);
            transport_ = std::make_shared<ssh_access::DirectSSHTransport>(
                configuration(ssh_access::DirectSSHRoute::wan), std::vector<ssh_access::DirectSSHDevice>{phone()},
                [this](const ssh_access::DirectSSHAuthentication& record) {
                    std::lock_guard lock(mutex_);
                    logins_.push_back(record);
                });
            const std::uint16_t transportPort = transport_->start();
            door_ = std::make_unique<ssh_access::DirectSSHBridge>(
                pairing::DirectPairingLAN::findAddress("192.168.231.1"), 0, transportPort, true, gate_, false);
            door_->authorize(authorization, transportPort);
            responder_ = std::make_unique<DirectPunchResponder>(
                makeIdentity(folder_->direct()),
                [door = door_.get()](fs::UniqueFd connection, std::string phoneIP) {
                    door->acceptPunched(std::move(connection), std::move(phoneIP));
                },
                options);
        });
        ssh_access::testing::connectDoor(*door_, transport_);
    }
    void TearDown() override {
        responder_.reset();
        door_.reset();
        transport_.reset();
        world_.reset();
    }

    ChildProcess startPeer(const std::string& site, std::vector<std::string> arguments) {
        SpawnOptions spawn;
        tovrelin::testing::execInNamespace(spawn, world_->net.site(site).ns, kPeer, arguments);
        return ChildProcess::spawn(spawn);
    }

    // The first report line that starts with `word`, once it is there.
    std::optional<std::string> reported(const stdfs::path& file, const std::string& word,
                                        std::chrono::milliseconds limit = 30s) {
        std::optional<std::string> line;
        eventually(
            [&] {
                std::ifstream in(file);
                std::string text;
                while (std::getline(in, text)) {
                    if (text.rfind(word + " ", 0) == 0 || text == word) {
                        line = text;
                        return true;
                    }
                    if (text.rfind("failed", 0) == 0) {
                        line = text;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return line;
    }

    std::vector<ssh_access::DirectSSHAuthentication> logins() {
        std::lock_guard lock(mutex_);
        return logins_;
    }

    std::unique_ptr<PunchWorld> world_;
    std::shared_ptr<ssh_access::DirectSSHAdmissionGate> gate_;
    std::shared_ptr<ssh_access::DirectSSHTransport> transport_;
    std::unique_ptr<ssh_access::DirectSSHBridge> door_;
    std::unique_ptr<DirectPunchResponder> responder_;
    std::mutex mutex_;
    std::vector<ssh_access::DirectSSHAuthentication> logins_;
};

TEST_F(SshdPunchTest, PhoneLogsInThroughThePunchedPathAndStrangersAreRefused) {
    LogCapture log;
    const auto report = world_->scratch / "phone.report";
    const auto offerFile = world_->scratch / "phone.offer";
    const auto probesNow = world_->scratch / "probes-now";
    const auto attachSocket = world_->scratch / "attach.sock";
    auto phone = startPeer(
        "phone", {"--stun", world_->stunText(), "--report", report.string(), "--offer", offerFile.string(), "--attach",
                  "--attach-unix", attachSocket.string(), "--garbage", "300", "--probes", "8", "--probes-when",
                  probesNow.string(), "--close-probe-when", (world_->scratch / "close-one").string(),
                  "--reopen-probe-when", (world_->scratch / "reopen-one").string()});
    const auto mapped = reported(report, "mapped");
    ASSERT_TRUE(mapped && mapped->rfind("mapped 100.128.2.2 ", 0) == 0) << mapped.value_or("nothing");
    const auto phonePort = static_cast<std::uint16_t>(std::stoi(mapped->substr(mapped->rfind(' ') + 1)));

    const auto prepared = world_->prepare(*responder_);
    const auto request = requestFor("100.128.2.2", phonePort);

    // The pin the phone checks is the hash of the certificate as openssl reads it from the bundle.
    EXPECT_EQ(testing::bundleCertificateSHA256(folder_->direct(), world_->scratch.path()),
              responder_->certificateSHA256());

    // Garbage from a stranger while the spray runs does not keep the punch from succeeding.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        world_->net.runIn(world_->net.site("stranger"), [&] {
            fs::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in mac{};
            mac.sin_family = AF_INET;
            mac.sin_port = htons(prepared.port);
            ::inet_pton(AF_INET, prepared.host.c_str(), &mac.sin_addr);
            const Bytes junk(41, 0x33);
            for (int i = 0; i < 20000 && flooding; ++i) {
                ::sendto(fd.get(), junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&mac), sizeof mac);
                if (i % 100 == 0) std::this_thread::sleep_for(1ms);
            }
        });
    });
    const std::string offerText = prepared.host + " " + std::to_string(prepared.port) + " " +
                                  request.requestID.string() + " " + hexEncode(request.secret) + " " +
                                  hexEncode(responder_->certificateSHA256()) + "\n";
    tovrelin::testing::writeFile(world_->scratch / "offer.tmp", offerText);
    stdfs::rename(world_->scratch / "offer.tmp", offerFile);
    responder_->punch(prepared, request);

    const auto attach = reported(report, "attach");
    flooding = false;
    flood.join();
    ASSERT_TRUE(attach && attach->rfind("attach ", 0) == 0) << attach.value_or("nothing") << "\nhost: " << logText(log);
    EXPECT_TRUE(log.contains("punch opened from=100.128.2.2:" + std::to_string(phonePort) + " phone=100.128.2.2:"));
    ASSERT_TRUE(eventually([&] { return responder_->muxCount(request.requestID) == 1; }));

    // Another host gets no handshake at all; the phone's own address from another port is the phone.
    const std::string pinHex = hexEncode(responder_->certificateSHA256());
    const std::string listening = prepared.host + ":" + std::to_string(prepared.localPort);
    {
        log.clear();
        const auto strangerReport = world_->scratch / "stranger.report";
        auto stranger = startPeer("stranger", {"--connect", listening, "--pin", pinHex, "--report",
                                               strangerReport.string(), "--probes", "1"});
        EXPECT_FALSE(reported(strangerReport, "connected", 3s)) << "the stranger was answered";
        EXPECT_FALSE(log.contains("punch stream"));
        stranger.terminate();
    }
    {
        log.clear();
        const auto otherPortReport = world_->scratch / "other-port.report";
        auto otherPort = startPeer(
            "phone", {"--connect", listening, "--pin", pinHex, "--report", otherPortReport.string(), "--probes", "1"});
        EXPECT_TRUE(reported(otherPortReport, "probes"));
        EXPECT_TRUE(eventually([&] { return log.contains("punch stream accepted"); }));
        EXPECT_TRUE(eventually([&] { return responder_->muxCount(request.requestID) == 2; }));
        otherPort.terminate();  // its multiplexer stays until the connection idles out
    }
    // A wrong pin fails the phone's handshake.
    {
        const auto wrongReport = world_->scratch / "wrong-pin.report";
        auto wrong = startPeer(
            "phone", {"--connect", listening, "--pin", std::string(64, '0'), "--report", wrongReport.string()});
        const auto line = reported(wrongReport, "connected");
        EXPECT_TRUE(line && line->rfind("failed", 0) == 0) << line.value_or("nothing");
        wrong.terminate();
    }

    // The real ssh logs in through the attach port; the login record carries the phone's address.
    ssh_access::testing::DeviceClient::Target target;
    target.namespaceName = world_->net.site("phone").ns;
    target.host = "127.0.0.1";
    target.port = static_cast<std::uint16_t>(std::stoi(attach->substr(7)));
    target.key = "phone";
    const auto session = client_->ssh(target, "echo punched as $(id -un)");
    EXPECT_EQ(session.status(), 0) << toString(session.errorOutput);
    EXPECT_EQ(toString(session.output), "punched as " + user_.name + "\n");
    ASSERT_TRUE(eventually([&] { return logins().size() == 1; }, 20s));
    EXPECT_EQ(logins()[0].sourceAddress, "100.128.2.2");
    EXPECT_TRUE(log.contains("punch mux open"));
    EXPECT_TRUE(log.contains("punch loopback inbound"));

    // The same through the phone's attach socket, which its hand-over helper passes to ssh.
    const auto handedOver =
        client_->ssh(target, "echo handed over",
                     {"-o", "ProxyCommand=" + kHandOver + " " + attachSocket.string(), "-o", "ProxyUseFdpass=yes"});
    EXPECT_EQ(handedOver.status(), 0) << toString(handedOver.errorOutput);
    EXPECT_EQ(toString(handedOver.output), "handed over\n");
    ASSERT_TRUE(eventually([&] { return logins().size() == 2; }, 20s));
    EXPECT_EQ(logins()[1].sourceAddress, "100.128.2.2");

    // Eight multiplexers at most from the port the phone punched from, the other port's one apart:
    // beside the attach stream, the last of the eight probes is refused.
    log.clear();
    tovrelin::testing::writeFile(probesNow, "go");
    EXPECT_TRUE(reported(report, "probes"));
    EXPECT_TRUE(eventually([&] { return log.contains("punch stream rejected reason=limit"); }));
    EXPECT_EQ(responder_->muxCount(request.requestID), 9u);

    // When one multiplexer goes, a new stream is taken again.
    tovrelin::testing::writeFile(world_->scratch / "close-one", "go");
    EXPECT_TRUE(eventually([&] { return responder_->muxCount(request.requestID) == 8; }));
    log.clear();
    tovrelin::testing::writeFile(world_->scratch / "reopen-one", "go");
    EXPECT_TRUE(reported(report, "probe reopened"));
    EXPECT_TRUE(eventually([&] { return responder_->muxCount(request.requestID) == 9; }));
    EXPECT_FALSE(log.contains("punch stream rejected"));

    responder_->stop();
    EXPECT_EQ(responder_->sessionCount(), 0u);
    phone.terminate();
}

}  // namespace
}  // namespace tovrelin::punch
