// The NAT-PMP/PCP client against a fake gateway in a test namespace: the answers a real router
// daemon will not give (silence, refusal, a private outside address, a moving one) and the
// answers it must ignore (strangers, wrong nonces, short packets).

#include <net/if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/main_loop.h"
#include "base/testing/expect.h"
#include "base/testing/netns.h"
#include "platform/natpmp/testing/fake_gateway.h"
#include "platform/natpmp/port_mapping_service.h"

namespace tovrelin::natpmp {
namespace {

using testing::FakeGateway;
using tovrelin::testing::eventually;
using tovrelin::testing::NetnsLan;

// The machine reports an address that isPublicIPv4 rejects as double NAT, so the grants meant to
// succeed need an address outside the private ranges.
const IPv4Bytes kPublic{5, 6, 7, 8};

// The client runs in the host namespace and the fake gateway in the peer namespace. Answers are
// recorded through a callback under the mutex, and the test thread polls copies of them.
class NetnsPortMappingClient : public ::testing::Test {
protected:
    NetnsPortMappingClient() {
        lan.addAddress(lan.peer(), "192.168.77.3/24");
        // The client finds its gateway through this route. Without one, create() fails at once
        // with kErrNatPortMappingUnsupported, as the last test shows.
        const auto route = lan.exec(lan.host(), {"ip", "route", "add", "default", "via", lan.peer().address});
        if (route.exitCode != 0) throw std::runtime_error("default route: " + route.output);
        lan.runIn(lan.host(), [&] {
            // The queue's thread is started here, so it and its sockets live in the host namespace.
            queue = std::make_unique<SerialQueue>("dev.tovrelin.router-mapping.dnssd");
            // Interface indexes belong to a namespace, so the lookup has to run inside the host's
            // one to match the index the answers carry.
            hostInterface = ::if_nametoindex(lan.host().interface.c_str());
        });
    }

    // The order matters. Left to member destruction, answers and mutex would go before the mapping
    // whose callback uses them, so the mapping is dropped here, on its queue, while both still
    // exist.
    ~NetnsPortMappingClient() override {
        gateway.reset();
        if (queue) queue->sync([&] { mapping.reset(); });
        queue.reset();
    }

    // The responder turns each request into the replies to send; an empty list means silence.
    // Tests that start with an empty responder install a real one before they call create().
    void startGateway(FakeGateway::Responder responder) {
        lan.runIn(lan.peer(), [&] { gateway = std::make_unique<FakeGateway>(std::move(responder), "192.168.77.3"); });
    }

    // Returns the immediate error code; the mapping's outcome comes later through the callback. A
    // second call replaces the service, so tests that loop drop the old mapping first.
    std::int32_t create(ClientOptions options = {}, std::uint32_t protocol = kProtocolTcp) {
        return queue->sync([&] {
            service = makeSystemPortMappingService(*queue, options);
            // Internal port 5001, suggested external port 40001, 60 seconds. The gateway may grant
            // other values, and the answers carry what was granted.
            MappingParameters parameters{0, protocol, 5001, 40001, 60};
            return service->create(
                parameters,
                [this](const MappingAnswer& answer) {
                    std::lock_guard lock(mutex);
                    answers.push_back(answer);
                },
                mapping);
        });
    }

    // Returns a copy, so callers can index it without holding the lock while further answers
    // arrive.
    std::vector<MappingAnswer> seen() {
        std::lock_guard lock(mutex);
        return answers;
    }

    // Waits for at least count answers. A test that must rule out extra ones has to check the
    // exact size itself.
    bool answered(std::size_t count = 1) {
        return eventually([&] { return seen().size() >= count; });
    }

    // A gateway that grants whatever port and epoch the test holds, then restarts: it announces a
    // fresh epoch and from then on grants another port. Strays and a steady epoch change nothing;
    // the restart is mapped again at once, long before the renewal.
    void restartIsMappedAgain(bool pcp) {
        std::atomic<std::uint32_t>& epoch = grantEpoch;
        std::atomic<std::uint16_t>& port = grantPort;
        startGateway([&epoch, &port](ByteView request) -> std::vector<FakeGateway::Reply> {
            if (testing::isPcpRequest(request))
                return {{testing::pcpMapAnswer(request, kPublic, port, 3600, 0, epoch)}};
            // A NAT-PMP address request is just two bytes, version and opcode, so its length tells
            // it from a mapping request. The 3600 s grants put the regular renewal 30 minutes
            // away, so further requests here come from the restart.
            if (request.size() == 2) return {{testing::natpmpAddressAnswer(kPublic, 0, epoch)}};
            return {{testing::natpmpMapAnswer(request, port, 3600, 0, epoch)}};
        });
        ClientOptions options;
        // This picks the first phase: a PCP probe, or straight to the NAT-PMP address request.
        options.tryPcp = pcp;
        ASSERT_EQ(create(options), kErrNone);
        ASSERT_TRUE(answered());
        EXPECT_EQ(seen()[0].externalPort, 40001);
        // NAT-PMP has no separate announcement packet: a gateway announces itself with an ordinary
        // address answer that carries its epoch.
        auto announcement = [&](std::uint32_t value) {
            return pcp ? testing::pcpAnnounce(value) : testing::natpmpAddressAnswer(kPublic, 0, value);
        };

        struct Case {
            const char* what;
            std::uint32_t epoch;
            bool fromOtherAddress;
        };
        // The grant came with epoch 100000, so 100001 fits a gateway that kept running. Epoch 3
        // would mean a restart if it came from the gateway's own address, so the second case tests
        // the sender check.
        for (const Case& c : {Case{"the same epoch a moment later", 100001, false},
                              Case{"a backward epoch from another address", 3, true}}) {
            const std::size_t before = gateway->requests().size();
            gateway->announce(announcement(c.epoch), lan.peer().address, c.fromOtherAddress);
            // That nothing is sent cannot be polled for, so the test allows a fixed time for a
            // wrong request to show up.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(gateway->requests().size(), before) << c.what;
        }

        // Both values change before the announcement because the new request is answered from
        // them. If it were granted 40001 again, the answer would equal the last one reported and
        // be dropped.
        epoch = 7;
        port = 40002;
        gateway->announce(announcement(7), lan.peer().address);
        ASSERT_TRUE(answered(2)) << "the restarted gateway was not asked again";
        // The client asks again for 40001, the port it held, and has to accept 40002. The lifetime
        // is the 3600 s granted, not the 60 s requested.
        EXPECT_EQ(seen()[1], (MappingAnswer{hostInterface, kErrNone, kPublic, kProtocolTcp, 5001, 40002, 3600}));
    }

    // Starts high so that 3 and 7 are clearly backward steps. Atomic because the responder reads
    // it while the test changes it.
    std::atomic<std::uint32_t> grantEpoch{100000};
    std::atomic<std::uint16_t> grantPort{40001};
    // Declared before the queue and the gateway, so the namespaces are destroyed after both.
    NetnsLan lan;
    std::unique_ptr<SerialQueue> queue;
    std::uint32_t hostInterface = 0;
    std::unique_ptr<FakeGateway> gateway;
    std::unique_ptr<PortMappingService> service;
    std::unique_ptr<PortMapping> mapping;
    std::mutex mutex;
    std::vector<MappingAnswer> answers;
};

TEST_F(NetnsPortMappingClient, PcpGrantIsReportedAndStrayAnswersAreIgnored) {
    startGateway([](ByteView request) -> std::vector<FakeGateway::Reply> {
        if (!testing::isPcpRequest(request)) return {};
        Bytes wrongNonce = testing::pcpMapAnswer(request, {2, 2, 2, 2}, 40002, 60);
        // Byte 24 is the first byte of the nonce, right after the 24-byte PCP header.
        wrongNonce[24] ^= 0xff;
        Bytes shortAnswer = testing::pcpMapAnswer(request, {3, 3, 3, 3}, 40003, 60);
        // A full MAP answer is 60 bytes; cutting it to 56 loses the last four, which hold the IPv4
        // part of the outside address.
        shortAnswer.resize(56);
        // The bad replies go first, while the client is still waiting, and each has its own port
        // or address, so one accepted by mistake would show up in the first answer.
        return {
            {testing::pcpMapAnswer(request, {1, 1, 1, 1}, 40004, 60), true},  // from another address
            {wrongNonce},
            {shortAnswer},
            {testing::natpmpMapAnswer(request, 40005, 60)},  // another protocol's answer
            {testing::pcpMapAnswer(request, kPublic, 40001, 60)},
        };
    });
    ASSERT_EQ(create(), kErrNone);
    ASSERT_TRUE(answered());
    ASSERT_TRUE(eventually([&] { return gateway->requests().size() >= 1; }));
    // Give any stray packet time to arrive; only the genuine answer may have been reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto got = seen();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (MappingAnswer{hostInterface, kErrNone, kPublic, kProtocolTcp, 5001, 40001, 60}));

    const Bytes request = gateway->requests().front();
    ASSERT_TRUE(testing::isPcpRequest(request));
    // Bytes 8 to 23 of the header hold the client address in IPv4-mapped form: c0a84d01 is
    // 192.168.77.1.
    EXPECT_EQ(hexEncode(ByteView(request).subspan(8, 16)), "00000000000000000000ffffc0a84d01")
        << "the client address is ours on the gateway's network";

    // Stopping deletes the mapping of the same nonce and reports nothing more.
    queue->sync([&] { mapping.reset(); });
    ASSERT_TRUE(eventually([&] { return gateway->requests().size() >= 2; }));
    const Bytes deletion = gateway->requests().back();
    ASSERT_TRUE(testing::isPcpRequest(deletion));
    // Bytes 4 to 7 are the requested lifetime, and zero asks the gateway to delete the mapping.
    EXPECT_EQ(hexEncode(ByteView(deletion).subspan(4, 4)), "00000000");
    EXPECT_EQ(hexEncode(ByteView(deletion).subspan(24, 12)), hexEncode(ByteView(request).subspan(24, 12)));
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(NetnsPortMappingClient, PcpGatewayRestartIsMappedAgainAtOnce) { restartIsMappedAgain(true); }

// Here the restart costs two exchanges, because a NAT-PMP renewal starts over with the address
// request before it maps.
TEST_F(NetnsPortMappingClient, NatpmpGatewayRestartIsMappedAgainAtOnce) { restartIsMappedAgain(false); }

// A gateway that restarts without multicasting anything is caught by the first thing it sends
// us between renewals: a late answer or a unicast ANNOUNCE with an epoch that went back. One with
// a steady epoch changes nothing.
TEST_F(NetnsPortMappingClient, RestartHeardInAnUnaskedAnswerIsMappedAgainAtOnce) {
    struct Case {
        const char* what;
        bool pcp;
        // Gets the last request because a MAP answer counts only when it repeats that request's
        // nonce.
        std::function<Bytes(ByteView lastRequest, std::uint32_t epoch)> unasked;
    };
    const Case cases[] = {
        {"PCP unicast ANNOUNCE", true, [](ByteView, std::uint32_t epoch) { return testing::pcpAnnounce(epoch); }},
        {"PCP late MAP answer", true,
         [](ByteView request, std::uint32_t epoch) {
             return testing::pcpMapAnswer(request, kPublic, 40001, 3600, 0, epoch);
         }},
        {"NAT-PMP late address answer", false,
         [](ByteView, std::uint32_t epoch) { return testing::natpmpAddressAnswer(kPublic, 0, epoch); }},
        {"NAT-PMP late mapping answer", false,
         [](ByteView request, std::uint32_t epoch) {
             return testing::natpmpMapAnswer(request, 40001, 3600, 0, epoch);
         }},
    };
    startGateway({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gateway->setResponder([this](ByteView request) -> std::vector<FakeGateway::Reply> {
            const std::uint32_t epoch = grantEpoch;
            if (testing::isPcpRequest(request))
                return {{testing::pcpMapAnswer(request, kPublic, 40001, 3600, 0, epoch)}};
            if (request.size() == 2) return {{testing::natpmpAddressAnswer(kPublic, 0, epoch)}};
            return {{testing::natpmpMapAnswer(request, 40001, 3600, 0, epoch)}};
        });
        // The previous case left the epoch at 7.
        grantEpoch = 100000;
        ClientOptions options;
        options.tryPcp = c.pcp;
        ASSERT_EQ(create(options), kErrNone);
        ASSERT_TRUE(answered());
        // For NAT-PMP this is the mapping request, since the address request went out before it,
        // so both kinds of mapping answer can be built from it.
        const Bytes last = gateway->requests().back();

        std::size_t before = gateway->requests().size();
        gateway->sendToLastClient(c.unasked(last, 100001));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(gateway->requests().size(), before) << "a steady epoch";

        grantEpoch = 7;
        before = gateway->requests().size();
        gateway->sendToLastClient(c.unasked(last, 7));
        // Counts requests instead of answers: the new grant equals the old one, so report() drops
        // it.
        EXPECT_TRUE(eventually([&] { return gateway->requests().size() > before; }, std::chrono::seconds(10)))
            << "the restarted gateway was not asked again";
        // The mapping goes first so that no late answer lands in the cleared list and satisfies
        // the next case's answered().
        queue->sync([&] { mapping.reset(); });
        std::lock_guard lock(mutex);
        answers.clear();
    }
}

// A change of the host's own network on the mapping's interface (here a second address, as a
// new lease brings) renews the mapping within moments instead of at half its hour; a change
// elsewhere (the loopback interface) or one that leaves the link as it was does not: a renewal
// sent while the router is briefly away fails the mapping.
TEST_F(NetnsPortMappingClient, NetworkChangeOnTheMappingsInterfaceRenewsAtOnce) {
    startGateway([](ByteView request) -> std::vector<FakeGateway::Reply> {
        if (testing::isPcpRequest(request)) return {{testing::pcpMapAnswer(request, kPublic, 40001, 3600)}};
        if (request.size() == 2) return {{testing::natpmpAddressAnswer(kPublic)}};
        return {{testing::natpmpMapAnswer(request, 40001, 3600)}};
    });
    ASSERT_EQ(create(), kErrNone);
    ASSERT_TRUE(answered());
    struct Case {
        const char* what;
        std::vector<std::string> command;
        bool renews;
    };
    // The quiet cases come first, so no request from a renewal can be counted against them.
    const Case cases[] = {
        {"an address on loopback", {"ip", "addr", "add", "127.0.0.9/8", "dev", "lo"}, false},
        // Reported as a link change, with the link's state as it was.
        {"the link's MTU", {"ip", "link", "set", "dev", lan.host().interface, "mtu", "1400"}, false},
        {"an address on the mapping's interface",
         {"ip", "addr", "add", "192.168.77.9/24", "dev", lan.host().interface},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = gateway->requests().size();
        const auto changed = lan.exec(lan.host(), c.command);
        ASSERT_EQ(changed.exitCode, 0) << changed.output;
        if (c.renews) {
            EXPECT_TRUE(eventually([&] { return gateway->requests().size() > before; }, std::chrono::seconds(10)));
        } else {
            // A renewal waits for the network to settle before it is sent, so an immediate check
            // would prove nothing.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_EQ(gateway->requests().size(), before);
        }
    }
    EXPECT_EQ(seen().size(), 1u) << "a renewal that changed nothing is not reported";
}

TEST_F(NetnsPortMappingClient, NatpmpOnlyGatewayIsAskedWithNatpmp) {
    startGateway([](ByteView request) -> std::vector<FakeGateway::Reply> {
        if (testing::isPcpRequest(request)) return {{testing::natpmpUnsupportedVersion(request)}};
        if (request.size() == 2) return {{testing::natpmpAddressAnswer(kPublic)}};
        return {{testing::natpmpMapAnswer(request, 40001, 3600)}};
    });
    ASSERT_EQ(create(), kErrNone);
    ASSERT_TRUE(answered());
    EXPECT_EQ(seen()[0], (MappingAnswer{hostInterface, kErrNone, kPublic, kProtocolTcp, 5001, 40001, 3600}));
    auto requests = gateway->requests();
    // The PCP probe, the address request and the mapping request. The version refusal moves the
    // client on at once, without using up its PCP attempts.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(hexEncode(requests[1]), "0000");
    // Version 0, opcode 2 for TCP, two reserved bytes, then 1389 for 5001, 9c41 for 40001 and 3c
    // for 60.
    EXPECT_EQ(hexEncode(requests[2]), "0002000013899c410000003c") << "TCP 5001, suggested 40001, 60 s";

    queue->sync([&] { mapping.reset(); });
    ASSERT_TRUE(eventually([&] { return gateway->requests().size() >= 4; }));
    // The deletion keeps the internal port and sets both the external port and the lifetime to
    // zero.
    EXPECT_EQ(hexEncode(gateway->requests().back()), "000200001389000000000000");
}

TEST_F(NetnsPortMappingClient, SilentGatewayIsUnsupportedAfterItsRetransmissions) {
    startGateway([](ByteView) { return std::vector<FakeGateway::Reply>{}; });
    ClientOptions options;
    // The wait doubles with each attempt and starts over for NAT-PMP: 10 and 20 ms for PCP, then
    // 10, 20 and 40 ms, so the failure comes after about 100 ms.
    options.initialRetransmit = std::chrono::milliseconds(10);
    options.pcpAttempts = 2;
    options.natpmpAttempts = 3;
    ASSERT_EQ(create(options), kErrNone);
    ASSERT_TRUE(answered());
    EXPECT_EQ(seen()[0].error, kErrNatPortMappingUnsupported);
    const auto requests = gateway->requests();
    ASSERT_EQ(requests.size(), 5u) << "two PCP sends, then three for NAT-PMP";
    EXPECT_TRUE(testing::isPcpRequest(requests[1]));
    // The address request is repeated until the attempts run out; no mapping request follows,
    // because the address has to be known first.
    EXPECT_EQ(hexEncode(requests[2]), "0000");
}

TEST_F(NetnsPortMappingClient, RefusalsAndOtherErrorsMapToTheirCodes) {
    struct Case {
        const char* what;
        bool pcp;
        std::uint16_t result;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"PCP NOT_AUTHORIZED", true, 2, kErrNatPortMappingDisabled},
        {"PCP NO_RESOURCES", true, 8, kErrUnknown},
        {"NAT-PMP refused", false, 2, kErrNatPortMappingDisabled},
        {"NAT-PMP out of resources", false, 4, kErrUnknown},
    };
    startGateway({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Captures the case by value, because the gateway belongs to the fixture and keeps the
        // responder after the local array is gone.
        gateway->setResponder([c](ByteView request) -> std::vector<FakeGateway::Reply> {
            if (testing::isPcpRequest(request)) {
                if (!c.pcp) return {{testing::natpmpUnsupportedVersion(request)}};
                return {{testing::pcpMapAnswer(request, {0, 0, 0, 0}, 0, 1800, std::uint8_t(c.result))}};
            }
            // The address request succeeds, so the error under test comes from the mapping answer.
            if (request.size() == 2) return {{testing::natpmpAddressAnswer(kPublic)}};
            return {{testing::natpmpMapAnswer(request, 0, 0, c.result)}};
        });
        {
            // An answer left from the previous case would satisfy answered() before this one has
            // its own.
            std::lock_guard lock(mutex);
            answers.clear();
        }
        ASSERT_EQ(create(), kErrNone);
        ASSERT_TRUE(answered());
        EXPECT_EQ(seen()[0].error, c.expected);
        queue->sync([&] { mapping.reset(); });
    }
}

TEST_F(NetnsPortMappingClient, PrivateOutsideAddressIsDoubleNat) {
    startGateway([](ByteView request) -> std::vector<FakeGateway::Reply> {
        return {{testing::pcpMapAnswer(request, {10, 0, 0, 5}, 40001, 60)}};
    });
    ASSERT_EQ(create(), kErrNone);
    ASSERT_TRUE(answered());
    // The grant itself stands: the machine replaces just the error code, keeps the port and goes
    // on renewing.
    EXPECT_EQ(seen()[0].error, kErrDoubleNat);
}

TEST_F(NetnsPortMappingClient, RenewalReportsOnlyChanges) {
    // Lifetime 2 s: a renewal every second. The first renewal repeats the grant, the later ones
    // come from a new outside address. Both protocols renew their own way (NAT-PMP asks for the
    // address again each time).
    startGateway({});
    for (const bool pcp : {true, false}) {
        SCOPED_TRACE(pcp ? "PCP" : "NAT-PMP");
        // Shared because the gateway holds the responder beyond this iteration, and created anew
        // so each protocol counts from zero.
        auto grants = std::make_shared<std::atomic<int>>(0);
        gateway->setResponder([grants, pcp](ByteView request) -> std::vector<FakeGateway::Reply> {
            // Grants 0 and 1 give kPublic, and from the third on the address is 9.9.9.9. NAT-PMP
            // reads the count at its address request, before the mapping request raises it, so
            // both protocols change at the same grant.
            const IPv4Bytes address = grants->load() < 2 ? kPublic : IPv4Bytes{9, 9, 9, 9};
            if (testing::isPcpRequest(request)) {
                if (!pcp) return {{testing::natpmpUnsupportedVersion(request)}};
                ++*grants;
                return {{testing::pcpMapAnswer(request, address, 40001, 2)}};
            }
            if (request.size() == 2) return {{testing::natpmpAddressAnswer(address)}};
            ++*grants;
            return {{testing::natpmpMapAnswer(request, 40001, 2)}};
        });
        {
            std::lock_guard lock(mutex);
            answers.clear();
        }
        ASSERT_EQ(create(), kErrNone);
        ASSERT_TRUE(answered(2));
        const auto got = seen();
        EXPECT_EQ(got[0].externalAddress, kPublic);
        EXPECT_EQ(got[1].externalAddress, (IPv4Bytes{9, 9, 9, 9}));
        EXPECT_GE(grants->load(), 3) << "the unchanged renewal was not reported";
        queue->sync([&] { mapping.reset(); });
    }
}

// Uses NetnsLan directly, because the fixture's constructor would add the default route.
TEST(NetnsPortMappingClientSetup, NoDefaultGatewayIsUnsupported) {
    NetnsLan lan;
    lan.runIn(lan.host(), [&] {
        SerialQueue queue("dev.tovrelin.router-mapping.dnssd");
        queue.sync([&] {
            auto service = makeSystemPortMappingService(queue);
            std::unique_ptr<PortMapping> mapping;
            // The failure is returned directly and no mapping is handed out, so the callback can
            // be empty.
            EXPECT_EQ(service->create(
                          MappingParameters{0, kProtocolTcp, 5001, 40001, 60}, [](const MappingAnswer&) {}, mapping),
                      kErrNatPortMappingUnsupported);
            EXPECT_FALSE(mapping);
            // Internal port 0 gives kErrBadParam even though there is no gateway either, so the
            // parameters are checked first.
            EXPECT_EQ(service->create(
                          MappingParameters{0, kProtocolTcp, 0, 40001, 60}, [](const MappingAnswer&) {}, mapping),
                      kErrBadParam);
        });
    });
}

}  // namespace
}  // namespace tovrelin::natpmp
