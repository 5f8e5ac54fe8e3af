// Killing the host in the middle of approvals never leaves a registry that the next start cannot
// open: every write replaces the whole file at once. The killed process is a fork of this test
// program that approves devices as fast as it can.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "base/testing/store_faults.h"
#include "host_store/host_state.h"
#include "host_store/host_store.h"
#include "pairing/pairing_request.h"
#include "host_service/direct_host_service.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::host_service {
namespace {

std::string newKeyLine() {
    return pairing::transport::PairingSSH::publicKey(crypto::Ed25519PrivateKey::generate().publicKey().raw());
}

TEST(HostCrashTest, RegistryIsAlwaysWholeAfterAKillDuringApprovals) {
    char pattern[] = "/tmp/host-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::string folder = root + "/Direct";
    // A random point of the approval loop, after its first approval: opening the store takes
    // longer than the whole span on a loaded machine, and kills there would test nothing.
    tovrelin::testing::KillLoop kills(std::random_device{}(), std::chrono::milliseconds(200));
    {
        // The host has been set up before: the kills fall into approvals, not the first start.
        MainLoop loop;
        DirectHostService service(folder, loop);
        service.prepare();
    }
    int sawRegistry = 0;
    std::size_t most = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        // The killed host approves new devices until killed, revoking the oldest once the
        // registry is full.
        kills.killDuringWritesAfterStart([&](const std::function<void()>& started) {
            host_store::DirectHostStore store(folder);
            for (;;) {
                if (store.state().devices.size() >= host_store::DirectHostState::kMaximumDevices) {
                    store.revoke(store.state().devices.front().id);
                }
                const auto request = pairing::DirectPairingRequest::make(
                    pairing::DirectPairingRequest::Action::join, base64Encode(crypto::randomBytes(32)), Uuid::random(),
                    "Kim's iPhone", "iPhone", newKeyLine());
                store.approve(request, pairing::DirectDeviceAccess::screenView);
                started();
            }
        });
        EXPECT_EQ(kills.notStarted(), 0) << "the child did not approve within a minute";

        const auto bytes = fs::readFile(folder + "/registry.json", {});
        if (bytes) {
            ++sawRegistry;
            const auto state = host_store::DirectHostState::fromJson(parseJson(*bytes));
            EXPECT_NO_THROW(state.validate());
            most = std::max(most, state.devices.size());
        }
        // The next start opens whatever was left. A helper the killed host had started (ssh-keygen)
        // may hold the folder's lock for a moment longer; that is no damage to the registry.
        MainLoop loop;
        bool opened = false;
        for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
            DirectHostService service(folder, loop);
            try {
                service.prepare();
                opened = service.state().get().has_value();
            } catch (const ssh_access::DirectSSHTransportError& error) {
                if (error.errorCase() != ssh_access::DirectSSHTransportErrorCase::alreadyRunning) {
                    ADD_FAILURE() << error.what();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ASSERT_TRUE(opened);
    }
    EXPECT_GT(sawRegistry, 50);
    EXPECT_GT(most, 0u) << "the child never got to approve";
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tovrelin::host_service
