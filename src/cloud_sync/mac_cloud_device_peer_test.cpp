// The loops over the embedded SQLite store, with the device's side played by the cloud_peer
// program in a process of its own, as a phone would through the shared database.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/testing/openssl_cli.h"
#include "cloud_sync/mac_cloud_endpoint_updates.h"
#include "cloud_sync/mac_cloud_punch_requests.h"
#include "cloud_sync/testing/mac_cloud_test_host.h"
#include "pairing_transport/pairing_ssh.h"
#include "platform/cloud/sqlite_cloud_database.h"

namespace tovrelin::cloud_sync {
namespace {

using tovrelin::testing::runCommand;

const std::string kPeer = TOVRELIN_BINARY_DIR "/tools/bin/cloud_peer";

class MacCloudDevicePeerTest : public ::testing::Test {
protected:
    MacCloudEnvironment environment() {
        MacCloudEnvironment result;
        result.clock = &clock;
        result.cloudEnabled = [] { return true; };
        result.language = [] { return language::AppLanguage::english; };
        return result;
    }

    tovrelin::testing::TempDir dir;
    // The peer signs with the real time, so the Mac's clock starts there.
    ManualClock clock{Clock::system().wallSince1970()};
    MainLoop loop;
    testing::TestMacCloudHost host{(dir / "Direct").string()};
    const std::string path = (dir / "Direct" / "cloud-records.sqlite").string();
    cloud::SqliteCloudDatabase database{path};
};

TEST_F(MacCloudDevicePeerTest, APeerRequestIsAnsweredWithAnOfferThePeerVerifies) {
    const auto key = crypto::Ed25519PrivateKey::generate();
    const Uuid deviceID = Uuid::random();
    host.devices.push_back({deviceID, pairing_transport::PairingSSH::publicKey(key.publicKey().raw())});
    tovrelin::testing::writeFile(dir / "device-key", base64Encode(key.raw()));
    const std::string macID = host.store.state().macID.string();
    const Uuid requestID = Uuid::random();

    auto written = runCommand({kPeer, "request", "--database", path, "--mac-id", macID, "--device-id",
                               deviceID.string(), "--device-key-file", (dir / "device-key").string(), "--host",
                               "81.2.69.170", "--port", "50123", "--request-id", requestID.string()});
    ASSERT_EQ(written.exitCode, 0) << written.output;

    MacCloudPunchRequests answerer(loop, host, database, environment());
    bool done = false;
    loop.post([&] { answerer.poll([&] { done = true; }); });
    loop.poll();
    ASSERT_TRUE(done);
    ASSERT_EQ(host.handed.size(), 1u);
    EXPECT_EQ(host.handed[0].requestID, requestID);

    auto read = runCommand({kPeer, "offer", "--database", path, "--mac-id", macID, "--device-id", deviceID.string(),
                            "--request-id", requestID.string(), "--host-key", host.store.state().hostPublicKey});
    ASSERT_EQ(read.exitCode, 0) << read.output;
    EXPECT_NE(read.output.find("\"host\":\"81.2.69.160\""), std::string::npos) << read.output;

    // A peer pinned to another host key refuses the same offer.
    const auto other = crypto::Ed25519PrivateKey::generate();
    auto refused = runCommand({kPeer, "offer", "--database", path, "--mac-id", macID, "--device-id",
                               deviceID.string(), "--request-id", requestID.string(), "--host-key",
                               pairing_transport::PairingSSH::publicKey(other.publicKey().raw())});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
}

TEST_F(MacCloudDevicePeerTest, ThePeerReadsAndVerifiesBothEndpointRecords) {
    host.mapping = {.mapped = true, .externalAddress = "81.2.69.161", .externalPort = 47000};
    host.lan = "192.168.1.20";
    MacCloudEndpointUpdates publisher(loop, host, database, environment());
    loop.post([&] { publisher.publishIfNeeded(); });
    loop.poll();
    ASSERT_EQ(host.updates.size(), 2u);

    auto read = runCommand({kPeer, "endpoint", "--database", path, "--mac-id", host.store.state().macID.string(),
                            "--host-key", host.store.state().hostPublicKey});
    ASSERT_EQ(read.exitCode, 0) << read.output;
    EXPECT_NE(read.output.find("endpoint v1 "), std::string::npos);
    EXPECT_NE(read.output.find("\"lanHost\":\"192.168.1.20\""), std::string::npos) << read.output;
}

}  // namespace
}  // namespace tovrelin::cloud_sync
