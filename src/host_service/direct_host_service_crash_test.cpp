// Killing the host in the middle of approvals never leaves a registry that the next start cannot
// open: every write replaces the whole file at once. The killed process is a fork of this test
// program that approves devices as fast as it can.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "host_store/host_state.h"
#include "host_store/host_store.h"
#include "pairing/pairing_request.h"
#include "host_service/direct_host_service.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::host_service {
namespace {

std::string newKeyLine() {
    return pairing_transport::PairingSSH::publicKey(crypto::Ed25519PrivateKey::generate().publicKey().raw());
}

// The killed host: approves new devices until killed, revoking the oldest once the registry is
// full. After its first approval it writes one byte to `ready`, so that the kill falls into the
// loop and not into the start.
[[noreturn]] void approveUntilKilled(const std::string& folder, int ready) {
    try {
        direct::DirectHostStore store(folder);
        for (bool announced = false;; announced = true) {
            if (store.state().devices.size() >= direct::DirectHostState::kMaximumDevices) {
                store.revoke(store.state().devices.front().id);
            }
            const auto request = direct::DirectPairingRequest::make(
                direct::DirectPairingRequest::Action::join, base64Encode(crypto::randomBytes(32)), Uuid::random(),
                "Kim's iPhone", "iPhone", newKeyLine());
            store.approve(request, direct::DirectDeviceAccess::screenView);
            if (!announced && ::write(ready, "a", 1) != 1) ::_exit(2);
        }
    } catch (...) {
        ::_exit(1);
    }
}

TEST(HostCrashTest, RegistryIsAlwaysWholeAfterAKillDuringApprovals) {
    char pattern[] = "/tmp/host-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::string folder = root + "/Direct";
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
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            approveUntilKilled(folder, ready[1]);
        }
        ::close(ready[1]);
        // The kill falls at a random point after the child's first approval, never before it:
        // opening the store takes longer than the whole random span on a loaded machine.
        pollfd first{ready[0], POLLIN, 0};
        const bool approving = ::poll(&first, 1, 60000) == 1 && (first.revents & POLLIN);
        ::close(ready[0]);
        EXPECT_TRUE(approving) << "the child did not approve within a minute";
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));  // a random point of the loop
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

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
