// The host end to end with real components: a namespace LAN, the pairing peer program in the
// device's namespace over the pinned TLS server, and the real ssh and sftp clients logging in
// through the LAN front door to the real sshd.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/expect.h"
#include "base/testing/netns.h"
#include "pairing/mac_registration.h"
#include "pairing/testing/pairing_peer.h"
#include "host_service/testing/host_service_fixture.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/testing/pairing_test_client.h"

namespace tovrelin::host_service {
namespace {

using pairing::DirectDeviceAccess;
using ssh_access::testing::DeviceClient;
using pairing::transport::PairingError;
using pairing::transport::PairingErrorCase;
using testing::HostHarness;
using tovrelin::testing::eventually;
using tovrelin::testing::expectCase;
using tovrelin::testing::NetnsLan;
using pairing::testing::kPairingPeer;
using pairing::testing::PairingPeer;

// A token with a "/" in it shows that the screen file escapes slashes.
const std::string kScreenToken = base64Encode(Bytes(32, 0xFF));

class SshdHostPairingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kPairingPeer)) << kPairingPeer;
        auto user = ssh_access::testing::testUser();
        ASSERT_TRUE(user) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
        lan = std::make_unique<NetnsLan>();
        host = std::make_unique<HostHarness>(*lan, *user);
        host->call([&] {
            host->service->screenPortProvider = [] { return std::optional<std::uint16_t>(5900); };
            host->service->screenEndpointProvider = [](const Uuid&, bool) {
                return std::optional<std::string>("{\"port\":5900,\"token\":\"" + kScreenToken + "\",\"version\":1}");
            };
        });
        host->startSharing();
    }
    void TearDown() override {
        host.reset();
        lan.reset();
    }

    std::string registryBytes() {
        return toString(*fs::readFile(host->directory() + "/registry.json", {.checkOwner = false}));
    }

    // Runs the peer to the waiting state and returns the pending request the host shows.
    pairing::DirectPairingRequest join(PairingPeer& peer) {
        const auto code = peer.until("code ");
        EXPECT_TRUE(code) << peer.transcript;
        EXPECT_EQ(peer.until("state "), "waiting") << peer.transcript;
        std::optional<pairing::DirectPairingRequest> pending;
        EXPECT_TRUE(eventually([&] {
            pending = host->call([&] { return host->service->pending().get(); });
            return pending.has_value();
        }));
        if (!pending) throw std::runtime_error("no pending request: " + peer.transcript);
        EXPECT_EQ(pending->verificationCode(), code.value_or(""));
        return *pending;
    }

    std::string invitationLink() {
        return host->call([&] {
            host->service->beginPairing();
            return host->service->invitation().get()->link(host->clock);
        });
    }

    std::unique_ptr<NetnsLan> lan;
    std::unique_ptr<HostHarness> host;
};

TEST_F(SshdHostPairingTest, PairsWithThePeerThenTheDeviceLogsInThroughTheLanDoorUntilRevoked) {
    DeviceClient device(host->call([&] { return host->service->state().get()->hostPublicKey; }));
    const std::string key = device.addKey("phone");

    PairingPeer peer(lan->peer(), {"--invitation", invitationLink(), "--name", "Kim's iPhone", "--public-key", key,
                                   "--poll-interval-ms", "100", "--polls", "300"});
    const auto request = join(peer);
    EXPECT_EQ(request.publicKey, key);
    host->call([&] { host->service->approve(request.requestID, DirectDeviceAccess::screenView); });

    const auto received = peer.until("registration ");
    ASSERT_TRUE(received) << peer.transcript;
    EXPECT_EQ(peer.until("state "), "finished") << peer.transcript;
    EXPECT_EQ(peer.exitStatus(), 0) << peer.transcript;
    const auto registration = pairing::DirectMacRegistration::fromJson(parseJson(*received));

    // The next pass ends the finished pairing; the paired device stays named.
    host->advance(1);
    const auto deviceID = host->call([&] {
        EXPECT_FALSE(host->service->invitation().get().has_value());
        EXPECT_FALSE(host->service->pending().get().has_value());
        EXPECT_FALSE(host->service->approved().get());
        return host->service->lastPairedDeviceID().get();
    });
    ASSERT_TRUE(deviceID);
    EXPECT_EQ(registration.deviceID, *deviceID);
    EXPECT_EQ(registration.localHost, lan->host().address);
    EXPECT_EQ(registration.profile.host, lan->host().address);  // no router mapping: both pairs are the LAN's
    EXPECT_EQ(registration.profile.port, registration.localPort);
    EXPECT_EQ(registration.access, DirectDeviceAccess::screenView);

    const Json registry = parseJson(registryBytes());
    ASSERT_EQ(registry["devices"].size(), 1u);
    EXPECT_EQ(registry["devices"][0]["name"], "Kim's iPhone");
    EXPECT_EQ(registry["devices"][0]["publicKey"], key);
    EXPECT_EQ(registry["devices"][0]["access"], "screenView");
    const std::string lowerID = deviceID->lowerString();
    std::string escapedToken = kScreenToken;
    for (std::size_t at = 0; (at = escapedToken.find('/', at)) != std::string::npos; at += 2)
        escapedToken.replace(at, 1, "\\/");
    EXPECT_EQ(toString(*fs::readFile(host->directory() + "/screen-" + lowerID + ".json", {.checkOwner = false})),
              "{\"port\":5900,\"token\":\"" + escapedToken + "\",\"tovrelinAccess\":\"screenView\",\"version\":1}");

    DeviceClient::Target target;
    target.namespaceName = lan->peer().ns;
    target.host = registration.localHost;
    target.port = registration.localPort;
    target.user = host->user().name;
    target.key = "phone";

    // The LAN door's sshd reads the device's rights from its key file, which the host writes off its
    // loop: a login waits for the line the last change asked for. A change of rights first writes the
    // file empty (nobody keeps old rights while it is made), so a login between the two writes is
    // refused.
    const std::string keyBody = key.substr(key.find(' ') + 1);
    const auto keyLineIsWritten = [&](bool screenOnly) {
        return eventually([&] {
            const std::string keys = ssh_access::testing::readText(host->directory() + "/approved_keys");
            const auto at = keys.find(keyBody);
            if (at == std::string::npos) return false;
            const std::size_t start = at == 0 ? 0 : keys.rfind('\n', at - 1) + 1;  // npos + 1: the first line
            const std::string options = keys.substr(start, at - start);
            return (options.find("command=") != std::string::npos) == screenOnly;
        });
    };

    // Screen rights only: the forced command shows the screen file whatever is asked.
    ASSERT_TRUE(keyLineIsWritten(true));
    const auto confined = device.ssh(target, "echo shell");
    ASSERT_EQ(confined.status(), 0) << toString(confined.errorOutput);
    EXPECT_THAT(toString(confined.output), ::testing::HasSubstr("tovrelinAccess"));

    host->call([&] { host->service->setAccess(DirectDeviceAccess::full, *deviceID); });
    ASSERT_TRUE(keyLineIsWritten(false));
    const auto command = device.ssh(target, "echo hello from $(id -un)");
    ASSERT_EQ(command.status(), 0) << toString(command.errorOutput);
    EXPECT_EQ(toString(command.output), "hello from " + host->user().name + "\n");

    const std::string upload = "uploaded through the front door\n";
    ssh_access::testing::writeText(device.folder() / "up.txt", upload);
    const auto remote = host->root() / "up.txt";
    const auto transfer =
        device.sftp(target, "put " + (device.folder() / "up.txt").string() + " " + remote.string() + "\nget " +
                                remote.string() + " " + (device.folder() / "down.txt").string() + "\n");
    ASSERT_EQ(transfer.status(), 0) << toString(transfer.errorOutput);
    EXPECT_EQ(ssh_access::testing::readText(remote), upload);
    EXPECT_EQ(ssh_access::testing::readText(device.folder() / "down.txt"), upload);

    // Revoking ends the open session at once and refuses the next login.
    auto held = device.startSsh(target, "sleep 40");
    ASSERT_TRUE(eventually([&] {
        return host->call([&] { return host->service->state().get().has_value(); }) && host->call([&] {
            host->service->maintain();
            return host->service->connectionCount().get();
        }) == 1;
    }));
    host->call([&] { host->service->revoke(*deviceID); });
    EXPECT_TRUE(held.wait(std::chrono::seconds(15))) << "the revoked device's session stayed open";
    const auto refused = device.ssh(target, "echo again");
    EXPECT_EQ(refused.status(), 255);
    EXPECT_TRUE(
        host->call([&] { return host->service->sharing().get() && host->service->state().get()->devices.empty(); }));
}

// Every bad request is answered with its error (or not at all) and leaves the registry as it was.
TEST_F(SshdHostPairingTest, BadRequestsLeaveTheRegistryByteForByteUnchanged) {
    const std::string before = registryBytes();

    // Malformed: a frame that is no request gets no answer. (From a neighbour's address: the server
    // penalises a source whose connection ends unanswered, and the device comes later from its own.)
    std::string link = invitationLink();
    const auto invitation = host->call([&] { return *host->service->invitation().get(); });
    const std::string neighbour = lan->peer().address.substr(0, lan->peer().address.rfind('.')) + ".57";
    lan->addAddress(lan->peer(), neighbour + "/24");
    const bool unanswered = lan->runIn(lan->peer(), [&] {
        pairing::transport::testing::RawTlsClient client;
        if (!client.connect(invitation.host, invitation.port, neighbour) || !client.handshake()) return false;
        const std::string body = "{\"version\":1,\"action\":\"join\"";
        Bytes frame{0, 0, 0, std::uint8_t(body.size())};
        frame.insert(frame.end(), body.begin(), body.end());
        client.send(frame);
        return !client.readFrame(std::chrono::seconds(5)).has_value();
    });
    EXPECT_TRUE(unanswered);
    EXPECT_EQ(registryBytes(), before);

    // Off the LAN: a peer on another subnet is refused before TLS.
    lan->addAddress(lan->host(), "10.99.0.1/24");
    lan->addAddress(lan->peer(), "10.99.0.2/24");
    const bool handshook = lan->runIn(lan->peer(), [&] {
        pairing::transport::testing::RawTlsClient client;
        return client.connect(invitation.host, invitation.port, std::string("10.99.0.2")) && client.handshake();
    });
    EXPECT_FALSE(handshook);

    // Expired: past the session's deadline the join is answered expired.
    host->clock.advance(DirectHostService::kInvitationLifetime + 1);
    {
        PairingPeer late(lan->peer(), {"--invitation", link, "--polls", "1"});
        EXPECT_EQ(late.until("state "), "failed") << late.transcript;
        EXPECT_EQ(late.until("error "), "expired") << late.transcript;
    }
    EXPECT_EQ(registryBytes(), before);
    // The peer checks invitations against the real date; only the host's uptime stays ahead.
    host->clock.setWall(Clock::system().wallSince1970());

    // Replayed: a pairing that finished takes no second join of the same request.
    DeviceClient device(host->call([&] { return host->service->state().get()->hostPublicKey; }));
    const std::string key = device.addKey("phone");
    const Uuid requestID = Uuid::random();
    link = invitationLink();
    {
        PairingPeer first(lan->peer(), {"--invitation", link, "--public-key", key, "--request-id", requestID.string(),
                                        "--poll-interval-ms", "100", "--polls", "300"});
        const auto request = join(first);
        host->call([&] { host->service->approve(request.requestID, DirectDeviceAccess::full); });
        // The peer polls on its own clock: a poll answered before the approval still says waiting.
        auto state = first.until("state ");
        while (state == "waiting") state = first.until("state ");
        EXPECT_EQ(state, "approved") << first.transcript;
        EXPECT_EQ(first.until("state "), "finished") << first.transcript;
    }
    const std::string paired = registryBytes();
    EXPECT_NE(paired, before);
    {
        PairingPeer replay(lan->peer(), {"--invitation", link, "--public-key", key, "--request-id", requestID.string(),
                                         "--polls", "1"});
        EXPECT_EQ(replay.until("state "), "failed") << replay.transcript;
        EXPECT_EQ(replay.exitStatus(), 1) << replay.transcript;
    }
    EXPECT_EQ(registryBytes(), paired);

    // Unknown device: approving a request nobody made fails, stops the host and shows why.
    invitationLink();
    expectCase([&] { host->call([&] { host->service->approve(Uuid::random(), DirectDeviceAccess::full); }); },
               PairingErrorCase::expired);
    host->call([&] {
        EXPECT_FALSE(host->service->sharing().get());
        EXPECT_EQ(host->service->message().get(), std::string(PairingError::expired().errorDescription()));
    });
    EXPECT_EQ(registryBytes(), paired);
}

}  // namespace
}  // namespace tovrelin::host_service
