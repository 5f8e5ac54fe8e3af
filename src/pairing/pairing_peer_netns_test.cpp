// A whole pairing over a namespace LAN: the Mac side (pairing server and session) in one namespace,
// the device-side peer program from tools/ in the other, speaking the real exchange.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/process.h"
#include "base/testing/netns.h"
#include "pairing/pairing_session.h"
#include "pairing/testing/pairing_test_fixtures.h"
#include "pairing/testing/pairing_lan_host.h"
#include "pairing/testing/pairing_peer.h"
#include "pairing/transport/pairing_server.h"
#include "pairing/transport/testing/pairing_test_client.h"
#include "pairing/transport/pairing_tls.h"
#include "pairing/transport/pairing_validation.h"

namespace tovrelin::pairing {
namespace {

using pairing::transport::PairingIdentity;
using pairing::transport::PairingServer;
using tovrelin::testing::NetnsLan;

using testing::kPairingPeer;
using testing::PairingPeer;

// A pairing server and session on the LAN's host side, the peer on the other.
class NetnsPairingPeerTest : public ::testing::Test, protected testing::PairingLanHost {
protected:
    // A fatal failure here keeps the test body from running, so a missing peer program is reported
    // by its path and not as a timeout later.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kPairingPeer)) << kPairingPeer;
        startPairingServer();
    }

    // Looks every 20 ms, measured on the real steady clock and not on the fixture's clock. The
    // lock is held for the look alone; keeping it while sleeping would shut out other users of the
    // session for the whole wait.
    std::optional<DirectPairingRequest> pendingWithin(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (auto pending = session->pending()) return pending;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
};

TEST_F(NetnsPairingPeerTest, JoinWaitApproveFinishWithTheSameCode) {
    // 200 polls at 100 ms span about 20 seconds, longer than the 10 seconds pendingWithin may
    // take, so the device is still asking when the approval comes.
    PairingPeer peer(lan.peer(), {"--invitation", invitation.link(), "--name", "Kim's iPhone", "--poll-interval-ms",
                                  "100", "--polls", "200"});
    const auto code = peer.until("code ");
    ASSERT_TRUE(code.has_value()) << peer.transcript;
    EXPECT_EQ(peer.until("state "), "waiting") << peer.transcript;

    const auto pending = pendingWithin(std::chrono::seconds(10));
    ASSERT_TRUE(pending.has_value()) << peer.transcript;
    // Each side derives the code from its own copy of the request, so equal codes mean that token,
    // request id, key, name and kind arrived unchanged.
    EXPECT_EQ(pending->verificationCode(), *code);
    EXPECT_EQ(pending->name, "Kim's iPhone");
    EXPECT_EQ(pending->kind, "iPhone");

    // The profile must carry the public key of the held request, since approve validates the
    // registration against that key.
    const DirectMacRegistration registration = DirectMacRegistration::make(
        invitation.name, Uuid::random(),
        DirectMacProfile::make(invitation.macID, lan.host().address, 2222, invitation.username,
                               invitation.hostPublicKey, pending->publicKey),
        lan.host().address, 2222, DirectDeviceAccess::screenView);
    {
        std::lock_guard lock(mutex);
        // The id must be that of the held request; approve throws expired for another one.
        session->approve(pending->requestID, registration, clock.uptime());
    }

    const auto received = peer.until("registration ");
    ASSERT_TRUE(received.has_value()) << peer.transcript;
    EXPECT_EQ(DirectMacRegistration::fromJson(parseJson(*received)), registration);
    // Waiting for the registration line has already read past this state, so it is looked up in
    // the transcript. The next until("state ") would give the one after it.
    EXPECT_NE(peer.transcript.find("state approved\n"), std::string::npos) << peer.transcript;
    EXPECT_EQ(peer.until("state "), "finished") << peer.transcript;
    EXPECT_EQ(peer.exitStatus(), 0) << peer.transcript;

    std::lock_guard lock(mutex);
    // Answering the acknowledgement makes the session terminal and drops the registration, so a
    // finished session no longer counts as approved.
    EXPECT_TRUE(session->terminal());
    EXPECT_FALSE(session->approved());
}

TEST_F(NetnsPairingPeerTest, SecondDeviceIsToldTheInvitationIsTaken) {
    PairingPeer first(lan.peer(),
                      {"--invitation", invitation.encoded(), "--poll-interval-ms", "100", "--polls", "200"});
    // The first device must hold the session before the second starts. Otherwise either of them
    // could claim it.
    ASSERT_EQ(first.until("state "), "waiting") << first.transcript;

    PairingPeer second(lan.peer(), {"--invitation", invitation.encoded(), "--name", "Other iPad", "--kind", "iPad"});
    // The token is right, so the refusal comes from comparing the request with the held one: name
    // and kind already differ.
    EXPECT_EQ(second.until("state "), "failed") << second.transcript;
    EXPECT_EQ(second.until("error "), "occupied") << second.transcript;
    EXPECT_EQ(second.exitStatus(), 1);

    std::lock_guard lock(mutex);
    ASSERT_TRUE(session->pending().has_value());
    // The rival's attempt must leave the held request as it was.
    EXPECT_EQ(session->pending()->name, "Test iPhone");
    session->cancel();
}

TEST_F(NetnsPairingPeerTest, CancelledPairingAnswersExpired) {
    {
        std::lock_guard lock(mutex);
        session->cancel();
    }
    PairingPeer peer(lan.peer(), {"--invitation", invitation.encoded()});
    EXPECT_EQ(peer.until("error "), "expired") << peer.transcript;
    EXPECT_EQ(peer.exitStatus(), 1);
}

TEST_F(NetnsPairingPeerTest, ExpiredInvitationIsRefusedBeforeConnecting) {
    // Just the device's copy is stale. The session keeps the valid invitation and would accept a
    // join, so "expired" has to come from the device's own check.
    DirectPairingInvitation stale = invitation;
    stale.expiresAt = clock.wallSinceReference() - 1;
    PairingPeer peer(lan.peer(), {"--invitation", writeJson(stale.toJson())});
    EXPECT_EQ(peer.until("error "), "expired") << peer.transcript;
    EXPECT_EQ(peer.exitStatus(), 1);
    EXPECT_EQ(server->openConnections(), 0u);
}

TEST_F(NetnsPairingPeerTest, BadRequestsAreAnsweredOrDroppedAndHarmNothing) {
    using pairing::transport::PairingTLS::frame;
    using pairing::transport::testing::RawTlsClient;
    // The first two of these fail while the request is decoded, so there is no request to answer.
    // The other two decode properly and are refused by the session, which gives a reply.
    Json wrongType = testing::validRequest(invitation).toJson();
    wrongType["version"] = "1";
    Json unknownAction = testing::validRequest(invitation).toJson();
    unknownAction["action"] = "approve";
    DirectPairingRequest wrongKind = testing::validRequest(invitation);
    wrongKind.kind = "Mac";
    DirectPairingRequest wrongToken = testing::validRequest(invitation);
    wrongToken.token = testing::newToken();

    struct Case {
        const char* what;
        Bytes wire;
        std::optional<std::string> reply;  // nothing: closed unanswered
    };
    // Read big-endian, the prefix announces 8193 bytes. Just 100 follow, so the body is never
    // complete and no decoder gets to see it.
    Bytes oversized{0x00, 0x00, 0x20, 0x01};
    append(oversized, Bytes(100, '{'));
    // Replies are compared as exact text, with the keys in sorted order. A bad kind and a wrong
    // token get the same answer, so the device cannot tell them apart.
    const Case cases[] = {
        {"broken JSON", frame(toBytes("{\"version\":1,")), std::nullopt},
        {"not an object", frame(toBytes("[1]")), std::nullopt},
        {"wrong type", frame(writeJsonBytes(wrongType)), std::nullopt},
        {"unknown action", frame(writeJsonBytes(unknownAction)), std::nullopt},
        {"oversized frame", oversized, std::nullopt},
        {"invalid kind", frame(writeJsonBytes(wrongKind.toJson())), R"({"error":"invalid","state":"failed"})"},
        {"wrong token", frame(writeJsonBytes(wrongToken.toJson())), R"({"error":"invalid","state":"failed"})"},
    };
    // Each from an address of its own: a source whose connection ends unanswered is penalised for a
    // while, and that must not decide the next case. The device pairs from its own address.
    for (int i = 3; i <= 9; ++i) lan.addAddress(lan.peer(), "192.168.77." + std::to_string(i) + "/24");
    lan.runIn(lan.peer(), [&] {
        // Seven cases use up .3 to .9. Another case needs the range of added addresses above
        // extended as well.
        int next = 3;
        for (const Case& c : cases) {
            RawTlsClient client;
            // A fatal failure inside the lambda leaves the lambda alone; the checks after runIn
            // still run.
            ASSERT_TRUE(client.connect(lan.host().address, server->port(), "192.168.77." + std::to_string(next++)))
                << c.what;
            ASSERT_TRUE(client.handshake()) << c.what;
            ASSERT_TRUE(client.send(c.wire)) << c.what;
            const auto answer = client.readFrame();
            if (c.reply) {
                ASSERT_TRUE(answer.has_value()) << c.what;
                EXPECT_EQ(toString(*answer), *c.reply) << c.what;
            } else {
                EXPECT_FALSE(answer.has_value()) << c.what;
            }
        }
    });
    {
        std::lock_guard lock(mutex);
        // The session stores a request after validation and the token check have passed. Had one
        // of the bad ones been kept, the device below would be told "occupied".
        EXPECT_FALSE(session->request().has_value());
    }
    // The pairing itself still works.
    PairingPeer peer(lan.peer(), {"--invitation", invitation.encoded(), "--no-acknowledge", "--polls", "0"});
    // With no polls allowed the device gives up after its join, so "waiting" already shows that
    // the session took it, and "no approval" is the expected end.
    EXPECT_EQ(peer.until("state "), "waiting") << peer.transcript;
    EXPECT_EQ(peer.until("error "), "no approval") << peer.transcript;
}

}  // namespace
}  // namespace tovrelin::pairing
