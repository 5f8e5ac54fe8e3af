// A pairing in progress while 200 TLS clients from 8 other LAN addresses flood the pairing server
// with partial frames, oversized frames and silence: the server's limits hold, its descriptors come
// back, and the device, on an address of its own, finishes with the code the Mac showed while the
// flood still runs (its sources are penalised; a slot stays free for a device that has exchanged).

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/testing/netns.h"
#include "pairing/pairing_session.h"
#include "pairing/testing/pairing_test_fixtures.h"
#include "pairing/testing/pairing_lan_host.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_server.h"
#include "pairing/transport/testing/pairing_test_client.h"
#include "pairing/transport/pairing_tls.h"
#include "pairing/transport/pairing_validation.h"

namespace tovrelin::pairing {
namespace {

using namespace std::chrono_literals;
using pairing::transport::PairingError;
using pairing::transport::PairingIdentity;
using pairing::transport::PairingServer;
using pairing::transport::testing::RawTlsClient;
using tovrelin::testing::NetnsLan;
using Steady = std::chrono::steady_clock;

int openDescriptors() {
    int count = 0;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(listing)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(listing);
    }
    return count - 1;
}

class NetnsPairingFloodTest : public ::testing::Test, protected testing::PairingLanHost {
protected:
    void SetUp() override {
        for (int i = 3; i <= 10; ++i) lan.addAddress(lan.peer(), "192.168.77." + std::to_string(i) + "/24");
        startServer(windowClock);
    }

    // The server (its rate window and penalties on `serverClock`), an invitation and a session.
    void startServer(const Clock& serverClock) {
        PairingServer::Options options;
        options.clock = &serverClock;
        startPairingServer(options);
    }
    // The server runs on the window clock, a member of this class: it stops before the clock goes.
    void TearDown() override { server.reset(); }

    // One exchange of the device, from its own address: the reply, or nothing when refused.
    std::optional<DirectPairingReply> exchange(const DirectPairingRequest& request) {
        return lan.runIn(lan.peer(), [&]() -> std::optional<DirectPairingReply> {
            try {
                return DirectPairingTLS::exchange(request, invitation);
            } catch (const PairingError&) {
                return std::nullopt;
            }
        });
    }

    // One flood client: connect from `source`, then silence, a partial frame or an oversized one.
    void floodClient(const std::string& source, int kind) {
        RawTlsClient client;
        if (!client.connect(lan.host().address, server->port(), source)) return;
        ++connected;
        if (kind == 0) {
            client.awaitRawClose(12s);
            return;
        }
        if (!client.handshake()) return;
        ++handshakes;
        Bytes wire;
        if (kind == 1) {
            wire = pairing::transport::PairingTLS::frame(Bytes(600, '{'));
            wire.resize(300);  // cut in the middle of the body
        } else {
            wire = Bytes{0x00, 0x00, 0x20, 0x01};  // 8193 bytes announced
            append(wire, Bytes(1000, 'x'));
        }
        client.send(wire);
        if (client.awaitClose(12s) == RawTlsClient::Outcome::data) ++answered;
    }

    ManualClock windowClock{1'800'000'000.0, 5000.0};
    std::atomic<int> connected{0};
    std::atomic<int> handshakes{0};
    std::atomic<int> answered{0};
};

TEST_F(NetnsPairingFloodTest, DeviceThatJoinsDuringAFloodPairsWithin10Seconds) {
    startServer(Clock::system());  // penalties run out in real time, so the flood keeps coming back
    const std::string devicePublicKey = testing::newKeyLine();
    DirectPairingRequest request =
        DirectPairingRequest::make(DirectPairingRequest::Action::join, invitation.token, Uuid::random(), "Kim's iPhone",
                                   "iPhone", devicePublicKey);
    std::atomic<bool> flooding{true};
    std::atomic<int> clients{0};
    std::vector<std::thread> floods;
    const auto floodStarted = Steady::now();
    for (int address = 3; address <= 10; ++address) {
        floods.emplace_back([&, address] {
            const std::string source = "192.168.77." + std::to_string(address);
            lan.runIn(lan.peer(), [&] {
                for (int i = 0; flooding && Steady::now() - floodStarted < 30s; ++i) {
                    ++clients;
                    floodClient(source, (address + i) % 3);
                }
            });
        });
    }
    std::this_thread::sleep_for(1s);  // the flood is on before the device comes

    // The device joins and polls every half second; the Mac approves as soon as it sees the code.
    const DirectMacRegistration registration = testing::registrationFor(invitation, devicePublicKey);
    std::optional<double> pairedAfter;
    int attempts = 0;
    while (!pairedAfter && Steady::now() - floodStarted < 25s) {
        ++attempts;
        if (const auto reply = exchange(request)) {
            if (reply->state == DirectPairingReply::State::approved) {
                pairedAfter = std::chrono::duration<double>(Steady::now() - floodStarted).count();
                break;
            }
            request.action = DirectPairingRequest::Action::poll;
            std::lock_guard lock(mutex);
            if (const auto pending = session->pending();
                pending && pending->requestID == request.requestID && !session->approved()) {
                session->approve(pending->requestID, registration, clock.uptime());
            }
        }
        std::this_thread::sleep_for(500ms);
    }
    const bool stillFlooding = Steady::now() - floodStarted < 30s;
    flooding = false;
    for (auto& flood : floods) flood.join();

    std::printf(
        "device joined 1 s into a flood from 8 addresses and was approved %.2f s after the flood began "
        "(%d exchanges tried; %d flood clients)\n",
        pairedAfter.value_or(-1), attempts, clients.load());
    ASSERT_TRUE(pairedAfter.has_value()) << "never approved during the flood";
    EXPECT_TRUE(stillFlooding);
    EXPECT_LE(*pairedAfter, 10.0);
    EXPECT_EQ(answered.load(), 0);
}

TEST_F(NetnsPairingFloodTest, PairingInProgressFinishesWithItsCodeAfterAFloodOf200Clients) {
    const int descriptorsBefore = openDescriptors();
    const std::string devicePublicKey = testing::newKeyLine();
    DirectPairingRequest request =
        DirectPairingRequest::make(DirectPairingRequest::Action::join, invitation.token, Uuid::random(), "Kim's iPhone",
                                   "iPhone", devicePublicKey);
    const auto joined = exchange(request);
    ASSERT_TRUE(joined.has_value());
    ASSERT_EQ(joined->state, DirectPairingReply::State::waiting);

    // The flood: 8 addresses besides the device's, 25 clients each, a third silent, a third partial,
    // a third oversized.
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> mostOpen{0};
    std::thread watch([&] {
        const auto limit = Steady::now() + 60s;
        while (flooding && Steady::now() < limit) {
            std::size_t open = server->openConnections();
            std::size_t seen = mostOpen;
            while (open > seen && !mostOpen.compare_exchange_weak(seen, open)) {
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto floodStarted = Steady::now();
    std::vector<std::thread> floods;
    std::atomic<int> floodsDone{0};
    for (int address = 3; address <= 10; ++address) {
        floods.emplace_back([this, address, &floodsDone] {
            const std::string source = "192.168.77." + std::to_string(address);
            lan.runIn(lan.peer(), [&] {
                for (int i = 0; i < 25; ++i) floodClient(source, (address + i) % 3);
            });
            ++floodsDone;
        });
    }

    // Meanwhile the Mac approves, and the device polls as a phone would, every half second.
    std::optional<DirectPairingRequest> pending;
    {
        std::lock_guard lock(mutex);
        pending = session->pending();
    }
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->verificationCode(), request.verificationCode());
    const DirectMacRegistration registration = testing::registrationFor(invitation, devicePublicKey);
    {
        std::lock_guard lock(mutex);
        session->approve(pending->requestID, registration, clock.uptime());
    }
    request.action = DirectPairingRequest::Action::poll;
    int pollsDuring = 0;
    int refusedDuring = 0;
    std::optional<DirectPairingReply> approved;
    std::optional<double> pairedAfter;
    while (!approved && floodsDone < static_cast<int>(floods.size()) && Steady::now() - floodStarted < 40s) {
        ++pollsDuring;
        approved = exchange(request);
        if (approved) {
            pairedAfter = std::chrono::duration<double>(Steady::now() - floodStarted).count();
        } else {
            ++refusedDuring;
            std::this_thread::sleep_for(500ms);
        }
    }
    for (auto& flood : floods) flood.join();
    const double floodSeconds = std::chrono::duration<double>(Steady::now() - floodStarted).count();

    // After the flood, within the same rate window: still refused when the flood used it up. The
    // window reopens 60 s after it started; then the device's next exchange goes through.
    int refusedAfter = 0;
    bool reopened = false;
    auto afterFlood = [&](const DirectPairingRequest& next) {
        for (int i = 0; i < 3; ++i) {
            if (auto reply = exchange(next)) return reply;
            ++refusedAfter;
        }
        if (!reopened) {
            windowClock.advance(60);
            reopened = true;
        }
        return exchange(next);
    };
    if (!approved) approved = afterFlood(request);
    flooding = false;
    watch.join();

    ASSERT_TRUE(approved.has_value());
    ASSERT_EQ(approved->state, DirectPairingReply::State::approved);
    ASSERT_TRUE(approved->registration.has_value());
    EXPECT_EQ(*approved->registration, registration);
    EXPECT_NO_THROW(approved->registration->validate(invitation, devicePublicKey));
    request.action = DirectPairingRequest::Action::acknowledge;
    const auto finished = afterFlood(request);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->state, DirectPairingReply::State::finished);

    std::printf("flood of 200 clients for %.1f s: %d connected, %d completed TLS, %d answered; at most %zu open\n",
                floodSeconds, connected.load(), handshakes.load(), answered.load(), mostOpen.load());
    std::printf("device polls during the flood: %d of %d refused; after it, in the same window: %d refused%s\n",
                refusedDuring, pollsDuring, refusedAfter, reopened ? ", then the window reopened" : "");
    std::printf("device approved %.2f s after the flood began\n", pairedAfter.value_or(-1));

    EXPECT_EQ(answered.load(), 0);  // no flood client ever got a reply
    // The device got its approval while the flood lasted, and never needed the window to reopen.
    ASSERT_TRUE(pairedAfter.has_value()) << "the device was refused all through the flood";
    EXPECT_LE(*pairedAfter, 10.0);
    EXPECT_FALSE(reopened);
    EXPECT_LE(mostOpen.load(), PairingServer::kMaximumOpenConnections);
    EXPECT_GT(connected.load(), 100);
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return server->openConnections() == 0; }, 15s));
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return openDescriptors() <= descriptorsBefore; }, 10s))
        << descriptorsBefore << " -> " << openDescriptors();
}

}  // namespace
}  // namespace tovrelin::pairing
