// The outside road through the punch mailbox, with real parts: the answerer polls the embedded
// SQLite store for the real host service (and its real punch responder); the phone's side of the
// store is cloud_peer, run as the host's user as a second process; the phone's punch and login are
// punch_peer and the real ssh (see host_service/testing/punch_road.h). The road runs once more over
// CloudKit Web Services, against the local service listening in the host's namespace.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "cloud_sync/mac_cloud_host.h"
#include "cloud_sync/mac_cloud_punch_requests.h"
#include "host_service/testing/punch_road.h"
#include "base/fs.h"
#include "platform/cloud/sqlite_cloud_database.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"

namespace tovrelin::cloud_sync {
namespace {

using host_service::DirectHostService;
using host_service::testing::PunchRoad;

const std::string kCloudPeer = TOVRELIN_BINARY_DIR "/tools/bin/cloud_peer";

// The host service as the cloud loops see it; the application has its own adapter.
class ServiceCloudHost final : public MacCloudHost {
public:
    explicit ServiceCloudHost(DirectHostService& service) : service_(service) {}

    std::optional<Uuid> macID() const override {
        const auto& state = service_.state().get();
        return state ? std::optional<Uuid>(state->macID) : std::nullopt;
    }
    bool sharing() const override { return service_.sharing().get(); }
    MacCloudMapping mappingStatus() const override {
        const auto& snapshot = service_.mappingStatus().get();
        return {snapshot.state == host_service::RouterMappingState::mapped, snapshot.externalAddress,
                snapshot.externalPort};
    }
    std::optional<std::string> localAddress() const override { return service_.localAddress().get(); }
    signed_records::DirectEndpointUpdate endpointUpdate(bool includeLAN, double now) override {
        return service_.endpointUpdate(includeLAN, now);
    }
    bool punchAvailable() const override { return service_.punchAvailable(); }
    std::vector<Uuid> punchDeviceIDs() const override { return service_.punchDeviceIDs(); }
    void answerPunchRequest(const signed_records::DirectPunchRequest& request, double now,
                            std::function<void(MacCloudPunchAnswer)> done) override {
        service_.answerPunchRequest(
            request, now,
            [done = std::move(done)](std::optional<signed_records::DirectPunchOffer> offer, std::exception_ptr error) {
                if (offer) {
                    done(MacCloudPunchAnswer(std::move(*offer)));
                } else {
                    done(MacCloudPunchAnswer(error));
                }
            });
    }

private:
    DirectHostService& service_;
};

void runRoad(bool overCloudKit) {
    auto user = ssh_access::testing::testUser();
    ASSERT_TRUE(user) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
    PunchRoad road(*user);
    const auto phone = road.shareAndPair();
    const auto [macID, hostKey] = road.host->call([&] {
        const auto& state = *road.service().state().get();
        return std::pair{state.macID.string(), state.hostPublicKey};
    });

    // The host's store in its private folder, and the answerer polling it on the host's loop.
    const std::string database = road.host->directory() + "/" + std::string(cloud::SqliteCloudDatabase::kFileName);
    ServiceCloudHost cloudHost(road.service());
    std::unique_ptr<cloud::CloudDatabase> store;
    std::unique_ptr<MacCloudPunchRequests> answerer;
    road.host->call([&] {
        // Made on the host's thread, the local web service listens in the host's namespace.
        if (overCloudKit) {
            store = std::make_unique<cloud::testing::LocalCloudKitDatabase>();
        } else {
            store = std::make_unique<cloud::SqliteCloudDatabase>(database);
        }
        MacCloudEnvironment environment;
        environment.cloudEnabled = [] { return true; };
        environment.language = [] { return language::AppLanguage::english; };
        answerer = std::make_unique<MacCloudPunchRequests>(road.host->loop(), cloudHost, *store, environment);
        answerer->start();
    });

    // The phone's side of the store, as the host's user (the store refuses other users' files).
    const auto keyFile = road.host->root() / "device-key";
    tovrelin::testing::writeFile(keyFile, base64Encode(phone.key->raw()));
    ASSERT_EQ(::chown(keyFile.c_str(), user->uid, user->gid), 0);
    auto cloudPeer = [&](std::vector<std::string> arguments) {
        ProcessOptions options;
        if (overCloudKit) {
            // The phone signed in to the same account, reaching the service in the host's namespace.
            auto& local = static_cast<cloud::testing::LocalCloudKitDatabase&>(*store);
            const auto apiToken = road.world.scratch / "api-token";
            const auto token = road.world.scratch / "device-token";
            tovrelin::testing::writeFile(apiToken, toBytes(cloud::testing::CloudKitTestServer::kApiToken));
            fs::atomicWrite(token.string(), toBytes(local.server.issueToken("_user-a")), 0600);
            arguments.erase(arguments.begin() + 1, arguments.begin() + 3);  // --database PATH
            arguments.insert(arguments.begin() + 1,
                             {"--cloudkit-url", local.server.serviceURL(), "--cloudkit-ca", local.server.caFile(),
                              "--cloudkit-container", cloud::testing::CloudKitTestServer::kContainer,
                              "--cloudkit-environment", cloud::testing::CloudKitTestServer::kEnvironment,
                              "--cloudkit-api-token-file", apiToken.string(), "--cloudkit-token-file", token.string()});
            tovrelin::testing::execInNamespace(options, road.world.net.site("host").ns, kCloudPeer, arguments);
        } else {
            options.executable = kCloudPeer;
            options.arguments = std::move(arguments);
            options.credentials = ProcessCredentials{user->uid, user->gid};
        }
        options.output = ProcessOptions::Output::Separate;
        options.timeout = std::chrono::seconds(30);
        return runProcess(options);
    };

    const auto report = road.world.scratch / "phone.report";
    const auto offerFile = road.world.scratch / "phone.offer";
    auto peer = road.startPeer(report, offerFile);
    const auto port = road.mappedPort(report);
    const Uuid requestID = Uuid::random();
    const Bytes secret = crypto::randomBytes(signed_records::DirectPunchLimits::secretBytes);
    const auto written =
        cloudPeer({"request", "--database", database, "--mac-id", macID, "--device-id", phone.id.string(),
                   "--device-key-file", keyFile.string(), "--host", road.phoneAddress(), "--port", std::to_string(port),
                   "--request-id", requestID.string(), "--secret", hexEncode(secret)});
    ASSERT_EQ(written.status(), 0) << toString(written.errorOutput);

    // The answerer hands the request to the host and saves the offer; the phone verifies it with
    // the host key it pinned at pairing.
    const auto read =
        cloudPeer({"offer", "--database", database, "--mac-id", macID, "--device-id", phone.id.string(), "--request-id",
                   requestID.string(), "--host-key", hostKey, "--polls", "100", "--poll-interval-ms", "100"});
    ASSERT_EQ(read.status(), 0) << toString(read.errorOutput);
    const std::string line = toString(read.output);
    ASSERT_EQ(line.rfind("offer ", 0), 0u) << line;
    const auto offer = signed_records::DirectPunchOffer::fromJson(parseJson(line.substr(6)));
    EXPECT_EQ(offer.host, road.world.net.site("host").address);
    EXPECT_EQ(offer.certificateSHA256,
              punch::testing::bundleCertificateSHA256(road.host->directory(), road.world.scratch.path()));
    EXPECT_EQ(road.host->call([&] { return answerer->answered().count(requestID); }), 1u);

    // The punch and the login go through, and the login is the phone's outside login.
    punch::testing::writePeerOffer(offerFile, offer.host, offer.port, requestID, secret, offer.certificateSHA256);
    const auto session = road.sshThroughPeer(phone, report, "echo punched as $(id -un)");
    EXPECT_EQ(session.status(), 0) << toString(session.errorOutput);
    EXPECT_EQ(toString(session.output), "punched as " + user->name + "\n");
    const auto logins = road.outsideLogins(1);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].deviceID, phone.id);
    EXPECT_EQ(logins[0].sourceAddress, road.phoneAddress());

    peer.terminate();
    road.host->call([&] {
        answerer.reset();
        store.reset();
    });
}

TEST(SshdCloudPunchRoadTest, ARequestLeftInTheStoreIsAnsweredAndThePhoneLogsInThroughThePunch) { runRoad(false); }

TEST(SshdCloudPunchRoadTest, TheSameRoadOverCloudKitWebServices) { runRoad(true); }

}  // namespace
}  // namespace tovrelin::cloud_sync
