#pragma once
// What every test and benchmark of the SSH channel with the real sshd puts together: the test user,
// its host folder and the phone's client, a transport over the folder with the options the host
// uses, a door wired to its transport as the host service wires them, and, as the baseline, the
// same sshd reached without the host's relays. Needs root and the test user that scripts/test-setup.d/20-sshd-user.sh
// creates.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/uuid.h"
#include "ssh_access/ssh_bridge.h"
#include "ssh_access/ssh_configuration.h"
#include "ssh_access/ssh_peer.h"
#include "ssh_access/ssh_transport.h"
#include "ssh_access/testing/ssh_test_host.h"

namespace tovrelin::ssh_access::testing {

// The test user; throws, saying how to make it, when it is missing.
inline TestUser requireTestUser() {
    auto found = testUser();
    if (!found) throw std::runtime_error("the test user is missing: run scripts/test-setup.d/20-sshd-user.sh");
    return *found;
}

// The sshd configuration the host writes for the user's host folder and a route, with the screen
// ports given.
inline DirectSSHConfiguration sshdConfiguration(const std::string& directory, const TestUser& user,
                                                DirectSSHRoute route, std::vector<std::uint16_t> screenPorts = {5900}) {
    return DirectSSHConfiguration(directory, user.name, std::move(screenPorts), DirectSSHConfiguration::LogLevel::info,
                                  route);
}

// The two ends every test of the real sshd starts from: the test user's host folder with its host
// key, and the device's client, which pins that key and holds the paired key "phone".
class SshdHostAndPhone {
public:
    // Throws when the test user is missing.
    void setUpHostAndPhone() {
        user_ = requireTestUser();
        folder_ = runAsUser(user_, [&] { return std::make_unique<HostFolder>(user_); });
        client_ = std::make_unique<DeviceClient>(folder_->hostPublicKey());
        phoneKey_ = client_->addKey("phone");
        phoneID_ = Uuid::random();
    }

    // The phone as the device list holds it: enabled, with terminal rights.
    DirectSSHDevice phone() const { return DirectSSHDevice(phoneID_, phoneKey_, std::nullopt, {}, true, std::nullopt); }

    DirectSSHConfiguration configuration(DirectSSHRoute route = DirectSSHRoute::lan,
                                         std::vector<std::uint16_t> screenPorts = {5900}) const {
        return sshdConfiguration(folder_->direct().string(), user_, route, std::move(screenPorts));
    }

    // A transport made on a thread that became the user, so that its queue and every sshd it
    // starts run as the user.
    template <class... Arguments>
    std::unique_ptr<DirectSSHTransport> transportAsUser(Arguments&&... arguments) const {
        return runAsUser(user_,
                         [&] { return std::make_unique<DirectSSHTransport>(std::forward<Arguments>(arguments)...); });
    }

    TestUser user_;
    std::unique_ptr<HostFolder> folder_;
    std::unique_ptr<DeviceClient> client_;
    std::string phoneKey_;
    Uuid phoneID_;
};

// Lets the door hand each admitted connection to the transport, which it holds weakly, as the host
// service does. `noteLogin`, when given, runs on each login the transport reports to the door, just
// before the door hears of it.
inline void connectDoor(DirectSSHBridge& door, const std::shared_ptr<DirectSSHTransport>& transport,
                        std::function<void()> noteLogin = {}) {
    door.setHandoff(DirectSSHTransport::handoff(transport, std::move(noteLogin)));
}

// `sshd -i` for every connection to a listener of its own: the same server without the host's
// relays. Made in the namespace its address lives in.
class SshdDirectListener {
public:
    SshdDirectListener(const std::string& address, std::vector<std::string> arguments, int backlog)
        : arguments_(std::move(arguments)) {
        listener_ = fs::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(listener_.get(), backlog) != 0) {
            throw std::runtime_error("direct listener failed");
        }
        socklen_t length = sizeof local;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SshdDirectListener() {
        stopping_ = true;
        thread_.join();
    }
    SshdDirectListener(const SshdDirectListener&) = delete;
    SshdDirectListener& operator=(const SshdDirectListener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void run() {
        while (!stopping_) {
            pollfd entry{listener_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) != 1) {
                std::erase_if(children_, [](ChildProcess& child) { return !child.running(); });
                continue;
            }
            fs::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            // The host readies every connection it gives sshd (no delayed sends, prompt
            // acknowledgements); the same here, so that the two routes differ only by the door.
            prepareClientConnection(connection.get());
            SpawnOptions options;
            options.executable = "/usr/sbin/sshd";
            options.arguments = {"-i", "-e"};
            options.arguments.insert(options.arguments.end(), arguments_.begin(), arguments_.end());
            options.environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"LC_ALL", "C"}};
            options.descriptors = {{0, connection.get()}, {1, connection.get()}};
            children_.push_back(ChildProcess::spawn(options));
        }
    }

    std::vector<std::string> arguments_;
    fs::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<ChildProcess> children_;
    std::thread thread_;
};

}  // namespace tovrelin::ssh_access::testing
