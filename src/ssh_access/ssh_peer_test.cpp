#include "ssh_access/ssh_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/testing/expect.h"
#include "ssh_access/ssh_transport.h"
#include "ssh_access/testing/ssh_test_host.h"
#include "ssh_access/testing/sshd_door.h"

namespace tovrelin::ssh_access {
namespace {

using namespace std::chrono_literals;
using testing::closedLoopbackPort;
using testing::DeviceClient;
using tovrelin::testing::eventually;

class SshdPeerTest : public ::testing::Test, protected testing::SshdHostAndPhone {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::testUser()) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
        setUpHostAndPhone();
    }
};

// sshd's own failures (here: a forward to a loopback port nobody listens on) reach our log, a few
// lines per connection, so the reason a session failed is there; the login line is not repeated.
TEST_F(SshdPeerTest, SshdErrorLinesAreKeptInOurLogAFewPerConnection) {
    const std::uint16_t nobody = closedLoopbackPort();
    auto transport =
        transportAsUser(configuration(DirectSSHRoute::lan, {nobody}), std::vector<DirectSSHDevice>{phone()});
    const DeviceClient& client = *client_;
    const DeviceClient::Target target{.host = "127.0.0.1", .port = transport->start(), .key = "phone"};

    LogCapture logs;
    ProcessOptions forward = client.sshOptions(target, "", {"-W", "127.0.0.1:" + std::to_string(nobody)});
    forward.arguments.resize(forward.arguments.size() - 2);  // no remote command after "--"
    forward.timeout = 60s;
    for (int attempt = 0; attempt < 6; ++attempt) EXPECT_EQ(runProcess(forward).status(), 255);
    const auto kept = [&] {
        const auto entries = logs.entries();
        return std::count_if(entries.begin(), entries.end(), [&](const LogEntry& entry) {
            return entry.message.find("connect_to 127.0.0.1 port " + std::to_string(nobody)) != std::string::npos;
        });
    };
    EXPECT_TRUE(eventually([&] { return kept() >= 6; }, 20s)) << kept();

    // One connection whose forwards keep failing: four of its lines are kept, no more.
    // The forward listens on an address of its own: a free port of 127.0.0.1 can be taken meanwhile
    // by another program's outgoing connection, which then answers in its place.
    const std::uint16_t local = closedLoopbackPort();
    const std::string forwardAddress = "127.0.0.2";
    const ProcessOptions held = client.sshOptions(
        target, "sleep 60",
        {"-L", forwardAddress + ":" + std::to_string(local) + ":127.0.0.1:" + std::to_string(nobody)});
    SpawnOptions spawn;
    spawn.executable = held.executable;
    spawn.arguments = held.arguments;
    spawn.environment = held.environment;
    const auto before = kept();
    auto session = ChildProcess::spawn(spawn);
    for (int attempt = 0; attempt < 6; ++attempt) {
        std::optional<fs::UniqueFd> connection;
        ASSERT_TRUE(eventually(
            [&] {
                try {
                    connection = testing::connectTcp(forwardAddress, local);
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            20s));
        EXPECT_TRUE(testing::readFrom(connection->get(), 1, 20s).closed);
    }
    session = ChildProcess();  // killed: the connection ends
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 0; }, 20s));
    EXPECT_EQ(kept() - before, DirectSSHPeer::kMaximumLoggedLines);
    for (const auto& entry : logs.entries()) {
        if (entry.message.find("sshd ") != 0) continue;
        EXPECT_EQ(entry.message.find("Accepted "), std::string::npos);
        EXPECT_EQ(entry.subsystem, "dev.tovrelin.direct");
        EXPECT_EQ(entry.category, "ssh");
        EXPECT_TRUE(std::none_of(entry.message.begin(), entry.message.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20;
        })) << entry.message;
    }
}

}  // namespace
}  // namespace tovrelin::ssh_access
