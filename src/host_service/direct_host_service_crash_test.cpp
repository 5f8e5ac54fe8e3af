// Killing the host in the middle of approvals never leaves a registry that the next start cannot
// open: every write replaces the whole file at once. The killed process is this test program run
// again in a child mode that approves devices as fast as it can.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "base/process.h"
#include "host_store/host_state.h"
#include "host_store/host_store.h"
#include "pairing/pairing_request.h"
#include "host_service/direct_host_service.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::host_service {
namespace {

constexpr const char* kChildFolder = "TOVRELIN_APPROVAL_LOOP_FOLDER";
constexpr const char* kChildReady = "TOVRELIN_APPROVAL_LOOP_READY";

std::string newKeyLine() {
    return pairing_transport::PairingSSH::publicKey(crypto::Ed25519PrivateKey::generate().publicKey().raw());
}

// Child mode: approves new devices until killed, revoking the oldest once the registry is full.
// After its first approval it creates the file named by kChildReady, so that the parent's kill
// falls into the loop however long this program took to start.
TEST(ApprovalLoopChild, ApprovesUntilKilled) {
    const char* folder = std::getenv(kChildFolder);
    const char* ready = std::getenv(kChildReady);
    if (folder == nullptr || ready == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
    direct::DirectHostStore store(folder);
    for (bool announced = false;; announced = true) {
        if (store.state().devices.size() >= direct::DirectHostState::kMaximumDevices) {
            store.revoke(store.state().devices.front().id);
        }
        const auto request = direct::DirectPairingRequest::make(direct::DirectPairingRequest::Action::join,
                                                                base64Encode(crypto::randomBytes(32)), Uuid::random(),
                                                                "Kim's iPhone", "iPhone", newKeyLine());
        store.approve(request, direct::DirectDeviceAccess::screenView);
        if (!announced) fs::atomicWrite(ready, Bytes{});
    }
}

TEST(HostCrashTest, RegistryIsAlwaysWholeAfterAKillDuringApprovals) {
    char pattern[] = "/tmp/host-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::string folder = root + "/Direct";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string ready = root + "/approving";
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(0, 200);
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
        SpawnOptions options;
        options.executable = self;
        options.arguments = {"--gtest_filter=ApprovalLoopChild.*"};
        options.inheritEnvironment = true;
        options.environment = {{kChildFolder, folder}, {kChildReady, ready}};
        auto child = ChildProcess::spawn(options);
        // A sanitizer build of this program can take longer to start than the loop's random
        // point: the kill waits for the first approval, then falls at a random point after it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(std::filesystem::exists(ready)) << "the child did not approve within a minute";
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));  // a random point of the loop
        ::kill(child.pid(), SIGKILL);
        child.wait(std::chrono::seconds(10));
        std::filesystem::remove(ready);

        const auto bytes = fs::readFile(folder + "/registry.json", {});
        if (bytes) {
            ++sawRegistry;
            const auto state = direct::DirectHostState::fromJson(parseJson(*bytes));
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
            } catch (const direct::DirectSSHTransportError& error) {
                if (error.errorCase() != direct::DirectSSHTransportErrorCase::alreadyRunning) {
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
