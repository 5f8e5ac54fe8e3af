// The outside road end to end with real parts (see testing/punch_road.h): a phone away from home
// asks the host service for a punch, sprays back, connects over QUIC with the offer's pin and logs
// in with the real ssh to the sshd behind the outside front door.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "base/crypto.h"
#include "base/testing/expect.h"
#include "base/testing/netns.h"
#include "base/testing/openssl_cli.h"
#include "host_service/testing/punch_road.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::host_service {
namespace {

using testing::PunchRoad;

class SshdHostPunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = ssh_access::testing::testUser();
        ASSERT_TRUE(found) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
        road = std::make_unique<PunchRoad>(*found);
    }
    void TearDown() override { road.reset(); }

    struct Answer {
        std::optional<signed_records::DirectPunchOffer> offer;
        std::string error;
    };
    Answer answer(const signed_records::DirectPunchRequest& request) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        road->host->call([&] {
            road->service().answerPunchRequest(
                request, road->host->clock.wallSinceReference(),
                [promise](std::optional<signed_records::DirectPunchOffer> offer, std::exception_ptr error) {
                    Answer result{std::move(offer), {}};
                    try {
                        if (error) std::rethrow_exception(error);
                    } catch (const std::exception& thrown) {
                        result.error = thrown.what();
                    }
                    promise->set_value(std::move(result));
                });
        });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("no answer");
        return future.get();
    }

    std::unique_ptr<PunchRoad> road;
};

TEST_F(SshdHostPunchTest, APairedPhoneAwayFromHomePunchesThroughAndLogsInWithSsh) {
    const auto phone = road->shareAndPair();
    const auto report = road->world.scratch / "phone.report";
    const auto offerFile = road->world.scratch / "phone.offer";
    auto peer = road->startPeer(report, offerFile);

    // The phone signs a request for the public address its STUN query found.
    const auto [macID, hostKey] = road->host->call([&] {
        const auto& state = *road->service().state().get();
        return std::pair{state.macID, state.hostPublicKey};
    });
    const auto now = road->host->clock.wallSinceReference();
    const auto request = signed_records::DirectPunchRequest::make(
        macID, phone.id, road->phoneAddress(), road->mappedPort(report), *phone.key, now, Uuid::random());

    // The offer names the host's public address as STUN saw it, is signed with the host key and
    // pins the certificate of the identity in the host folder.
    const auto answered = answer(request);
    ASSERT_TRUE(answered.offer.has_value()) << answered.error;
    const auto& offer = *answered.offer;
    EXPECT_EQ(offer.host, road->world.net.site("host").address);
    EXPECT_NO_THROW(offer.validate(macID, phone.id, request.requestID, hostKey, now));
    const auto rawHostKey = pairing::transport::PairingSSH::rawDeviceKey(hostKey);
    ASSERT_TRUE(rawHostKey);
    EXPECT_TRUE(tovrelin::testing::opensslVerifiesEd25519(*rawHostKey, offer.signature, offer.claim()));
    EXPECT_EQ(offer.certificateSHA256,
              punch::testing::bundleCertificateSHA256(road->host->directory(), road->world.scratch.path()));

    // The phone sprays back, connects with the pin, and the real ssh reaches the outside door's sshd.
    punch::testing::writePeerOffer(offerFile, offer.host, offer.port, request.requestID, request.secret,
                                   offer.certificateSHA256);
    const auto session = road->sshThroughPeer(phone, report, "echo punched as $(id -un)");
    EXPECT_EQ(session.status(), 0) << toString(session.errorOutput);
    EXPECT_EQ(toString(session.output), "punched as " + road->host->user().name + "\n");

    // An outside login, from the phone's public address.
    const auto logins = road->outsideLogins(1);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].deviceID, phone.id);
    EXPECT_EQ(logins[0].route, ssh_access::DirectSSHRoute::wan);
    EXPECT_EQ(logins[0].sourceAddress, road->phoneAddress());

    // The same request again is a replay.
    EXPECT_FALSE(answer(request).offer.has_value());
    peer.terminate();
}

// Without a factory from the application, outside access brings up the real responder over the
// identity it keeps in the host folder.
TEST(SshdHostDefaultPunchTest, WithoutAFactoryOutsideAccessRunsTheRealResponder) {
    auto user = ssh_access::testing::testUser();
    ASSERT_TRUE(user) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
    tovrelin::testing::NetnsLan lan;
    testing::HostHarness host(lan, *user,
                              [](DirectHostServiceOptions& options) { options.punchResponderFactory = nullptr; });
    host.startSharing();
    host.call([&] { host.service->setRemoteAccess(true, false); });
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return host.call([&] { return host.service->punchAvailable(); }); },
                                              std::chrono::seconds(30)));
    EXPECT_EQ(host.responder(), nullptr);
    for (const char* name : {"punch-quic.p12", "punch-quic.pass"}) {
        struct stat info {};
        ASSERT_EQ(::stat((host.directory() + "/" + name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        EXPECT_EQ(info.st_uid, user->uid) << name;
    }
    host.call([&] { host.service->setRemoteAccess(false, false); });
    EXPECT_FALSE(host.call([&] { return host.service->punchAvailable(); }));
}

}  // namespace
}  // namespace tovrelin::host_service
