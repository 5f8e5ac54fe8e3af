// The loops over the embedded SQLite store and over CloudKit Web Services (against the local
// service), with the device's side played by the cloud_peer program in a process of its own, as a
// phone would through the shared database.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/testing/openssl_cli.h"
#include "cloud_sync/mac_cloud_endpoint_updates.h"
#include "cloud_sync/mac_cloud_punch_requests.h"
#include "cloud_sync/testing/mac_cloud_test_host.h"
#include "pairing/transport/pairing_ssh.h"
#include "platform/cloud/testing/cloud_database_testing.h"
#include "base/fs.h"
#include <thread>
#include "platform/cloud/sqlite_cloud_database.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"

namespace tovrelin::cloud_sync {
namespace {

using tovrelin::testing::runCommand;

// The build directory comes in as a string literal from the compiler's definitions and is joined
// to the rest at compile time.
const std::string kPeer = TOVRELIN_BINARY_DIR "/tools/bin/cloud_peer";

// Each test runs once per backend. Where a test plays the phone through peer(), that side is a
// child process and meets the Mac's side in the database, while the Mac's loops run in this
// process on `loop`.
class MacCloudDevicePeerTest : public ::testing::TestWithParam<std::string> {
protected:
    // The result points at the fixture's clock, so whatever is built from it must end before the
    // fixture does. Test bodies keep their publisher and answerer as locals, which satisfies this.
    MacCloudEnvironment environment() {
        MacCloudEnvironment result;
        result.clock = &clock;
        result.cloudEnabled = [] { return true; };
        result.language = [] { return language::AppLanguage::english; };
        return result;
    }

    // Members are initialized in the order they are declared, and later ones build on earlier
    // ones: `host` and `path` need `dir`, and `owned` needs `path`. Keep that order when adding or
    // moving a member.
    tovrelin::testing::TempDir dir;
    // The peer signs with the real time, so the Mac's clock starts there.
    ManualClock clock{Clock::system().wallSince1970()};
    MainLoop loop;
    testing::TestMacCloudHost host{(dir / "Direct").string()};
    const std::string path = (dir / "Direct" / "cloud-records.sqlite").string();
    std::unique_ptr<cloud::CloudDatabase> owned = makeDatabase();
    // Lets the tests use one expression for both backends; peer() casts it back where it needs the
    // web service's own details.
    cloud::CloudDatabase& database = *owned;

    // The peer's options that name the same database as the Mac's: the file, or the same user's
    // private database in the web service (a phone signed in to the same account).
    std::vector<std::string> peer(std::vector<std::string> arguments) {
        if (GetParam() == "sqlite") {
            // Index 2 is just behind the program and its subcommand, so `arguments` must hold at
            // least those two. For example {kPeer, "offer", "--mac-id", ...} becomes {kPeer,
            // "offer", "--database", path, "--mac-id", ...}.
            arguments.insert(arguments.begin() + 2, {"--database", path});
            return arguments;
        }
        // The static_cast relies on makeDatabase(), which builds this type for every parameter
        // other than "sqlite". A further backend would need a branch in both places.
        auto& local = static_cast<cloud::testing::LocalCloudKitDatabase&>(database);
        const auto apiToken = dir / "api-token";
        tovrelin::testing::writeFile(apiToken, toBytes(cloud::testing::CloudKitTestServer::kApiToken));
        const auto token = dir / "device-token";
        // Issued anew on every call, for the user this database belongs to. Mode 0600 leaves the
        // file readable and writable by its owner alone.
        fs::atomicWrite(token.string(), toBytes(local.server.issueToken(local.userRecordID())), 0600);
        arguments.insert(arguments.begin() + 2,
                         {"--cloudkit-url", local.server.serviceURL(), "--cloudkit-ca", local.server.caFile(),
                          "--cloudkit-container", cloud::testing::CloudKitTestServer::kContainer,
                          "--cloudkit-environment", cloud::testing::CloudKitTestServer::kEnvironment,
                          "--cloudkit-api-token-file", apiToken.string(), "--cloudkit-token-file", token.string()});
        return arguments;
    }

private:
    // Runs while the fixture is still being constructed, as the initializer of `owned`, so it may
    // use only members declared above that one.
    std::unique_ptr<cloud::CloudDatabase> makeDatabase() {
        if (GetParam() == "sqlite") return std::make_unique<cloud::SqliteCloudDatabase>(path);
        return std::make_unique<cloud::testing::LocalCloudKitDatabase>();
    }
};

TEST_P(MacCloudDevicePeerTest, APeerRequestIsAnsweredWithAnOfferThePeerVerifies) {
    const auto key = crypto::Ed25519PrivateKey::generate();
    const Uuid deviceID = Uuid::random();
    // The Mac's side gets the public half of the key and the peer the private half, through the
    // file written next, so the request the peer signs can be matched to a known device.
    host.devices.push_back({deviceID, pairing::transport::PairingSSH::publicKey(key.publicKey().raw())});
    tovrelin::testing::writeFile(dir / "device-key", base64Encode(key.raw()));
    const std::string macID = host.store.state().macID.string();
    // Chosen here rather than by the peer, so the test can recognize the request on the Mac's side
    // and ask for the offer that belongs to it.
    const Uuid requestID = Uuid::random();

    auto written = runCommand(peer({kPeer, "request", "--mac-id", macID, "--device-id", deviceID.string(),
                                    "--device-key-file", (dir / "device-key").string(), "--host", "81.2.69.170",
                                    "--port", "50123", "--request-id", requestID.string()}));
    ASSERT_EQ(written.exitCode, 0) << written.output;

    MacCloudPunchRequests answerer(loop, host, database, environment());
    bool done = false;
    // The poll is posted, so it begins once runUntil() drives the loop, and its callback sets the
    // flag that ends the run.
    loop.post([&] { answerer.poll([&] { done = true; }); });
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
    ASSERT_EQ(host.handed.size(), 1u);
    EXPECT_EQ(host.handed[0].requestID, requestID);

    auto read = runCommand(peer({kPeer, "offer", "--mac-id", macID, "--device-id", deviceID.string(), "--request-id",
                                 requestID.string(), "--host-key", host.store.state().hostPublicKey}));
    ASSERT_EQ(read.exitCode, 0) << read.output;
    // This address differs from the one the peer gave in its request, so finding it shows that the
    // output is not just the request echoed back.
    EXPECT_NE(read.output.find("\"host\":\"81.2.69.160\""), std::string::npos) << read.output;

    // A peer pinned to another host key refuses the same offer.
    const auto other = crypto::Ed25519PrivateKey::generate();
    // Everything but the host key equals the accepted call above, which ties the refusal to the
    // key. The exit code must be exactly 1, not merely nonzero.
    auto refused = runCommand(
        peer({kPeer, "offer", "--mac-id", macID, "--device-id", deviceID.string(), "--request-id", requestID.string(),
              "--host-key", pairing::transport::PairingSSH::publicKey(other.publicKey().raw())}));
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
}

TEST_P(MacCloudDevicePeerTest, ThePeerReadsAndVerifiesBothEndpointRecords) {
    // The port mapping and the LAN address are both set so that one publish yields two updates,
    // which the size check below counts.
    host.mapping = {.mapped = true, .externalAddress = "81.2.69.161", .externalPort = 47000};
    host.lan = "192.168.1.20";
    MacCloudEndpointUpdates publisher(loop, host, database, environment());
    bool done = false;
    loop.post([&] { publisher.publishIfNeeded([&] { done = true; }); });
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
    ASSERT_EQ(host.updates.size(), 2u);

    auto read = runCommand(peer({kPeer, "endpoint", "--mac-id", host.store.state().macID.string(), "--host-key",
                                 host.store.state().hostPublicKey}));
    ASSERT_EQ(read.exitCode, 0) << read.output;
    EXPECT_NE(read.output.find("endpoint v1 "), std::string::npos);
    // The LAN address is looked for separately from the endpoint line, so a peer that managed to
    // read just the public record would fail here.
    EXPECT_NE(read.output.find("\"lanHost\":\"192.168.1.20\""), std::string::npos) << read.output;
}

// The application's three cloud loops share one database object, each calling it from a queue of
// its own: here the publisher and the answerer, and a thread that reads and writes records as the
// task deliverer does, all at once.
TEST_P(MacCloudDevicePeerTest, TheLoopsShareOneDatabaseWithAnotherQueue) {
    host.mapping = {.mapped = true, .externalAddress = "81.2.69.161", .externalPort = 47000};
    host.lan = "192.168.1.20";
    const auto key = crypto::Ed25519PrivateKey::generate();
    const Uuid deviceID = Uuid::random();
    host.devices.push_back({deviceID, pairing::transport::PairingSSH::publicKey(key.publicKey().raw())});
    const Uuid macID = host.store.state().macID;
    // Built in this process instead of by the peer, but signed with the registered device's key
    // and dated by the Mac's clock. It is stored before the answerer starts.
    const auto request = signed_records::DirectPunchRequest::make(macID, deviceID, "81.2.69.170", 50123, key,
                                                                  clock.wallSinceReference(), Uuid::random());
    database.modify({cloud::testing::makeRecord(signed_records::DirectPunchRequest::recordName(macID, deviceID),
                                                "Tovrelin.PunchRequest.v1", writeJsonBytes(request.toJson()))},
                    {}, cloud::CloudSavePolicy::allKeys, true);

    MacCloudEndpointUpdates publisher(loop, host, database, environment());
    MacCloudPunchRequests answerer(loop, host, database, environment());
    constexpr int kOtherWrites = 30;
    std::thread other([&] {
        for (int i = 0; i < kOtherWrites; ++i) {
            const std::string name = "other-" + std::to_string(i);
            database.modify({cloud::testing::makeRecord(name, "other")}, {}, cloud::CloudSavePolicy::allKeys, false);
            // Reads the thread's own record together with the endpoint record the publisher is
            // writing at about the same time. The result is ignored here; the check at the end
            // covers what was stored.
            database.fetchMany({name, signed_records::DirectEndpointUpdate::recordName(macID)});
        }
    });
    publisher.start();
    answerer.start();
    // Kept in a variable instead of asserted at once: a failed ASSERT returns from the test, and
    // destroying a std::thread that has not been joined ends the process. The condition also waits
    // until the answerer is between passes.
    const bool finished = loop.runUntil(
        [&] { return publisher.published().has_value() && answerer.answered().size() == 1 && !answerer.passing(); },
        std::chrono::seconds(30));
    // The thread uses `database` and `macID` by reference, so it must be done before either goes
    // away.
    other.join();
    ASSERT_TRUE(finished) << *publisher.status;

    std::vector<std::string> names{signed_records::DirectEndpointUpdate::recordName(macID),
                                   signed_records::DirectEndpointUpdate::lanRecordName(macID),
                                   signed_records::DirectPunchOffer::recordName(macID, deviceID)};
    // Adds "other-0" to "other-29" to the three records of the publisher and the answerer, so 33
    // records must exist. A write lost among the concurrent callers shows up by name.
    for (int i = 0; i < kOtherWrites; ++i) names.push_back("other-" + std::to_string(i));
    for (const auto& [name, result] : database.fetchMany(names))
        EXPECT_TRUE(std::holds_alternative<cloud::CloudRecord>(result)) << name << " is missing";
}

// The second argument makes the backend the suffix of each test's name, such as ".../sqlite".
// GoogleTest accepts only letters, digits and underscores there, so a new value must keep to
// those.
INSTANTIATE_TEST_SUITE_P(Backends, MacCloudDevicePeerTest, ::testing::Values("sqlite", "cloudkit"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tovrelin::cloud_sync
