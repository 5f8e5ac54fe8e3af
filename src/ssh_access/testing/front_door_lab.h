#pragma once
// The whole SSH channel with the real OpenSSH server and clients, for tests: the device in one
// namespace of a NetnsLan, the host (one SSH transport run as the test user, and its front doors
// sharing one admission gate) in the other. Needs root and the test user that
// scripts/test-setup.d/20-sshd-user.sh creates.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/netns.h"
#include "ssh_access/ssh_admission.h"
#include "ssh_access/ssh_bridge.h"
#include "ssh_access/ssh_transport.h"
#include "ssh_access/testing/ssh_load.h"
#include "ssh_access/testing/ssh_test_host.h"
#include "ssh_access/testing/sshd_door.h"

namespace tovrelin::ssh_access::testing {

class SshdFrontDoorLab : public SshdHostAndPhone {
public:
    // Throws when the test user is missing.
    void setUpLab() {
        setUpHostAndPhone();
        lan_ = std::make_unique<tovrelin::testing::NetnsLan>();
        gate_ = std::make_shared<DirectSSHAdmissionGate>();
    }
    void tearDownLab() {
        for (auto& door : doors_) door.reset();
        transport_.reset();
        lan_.reset();
    }

    // A transport of the route and a door of that kind, wired as the host service wires them.
    void build(std::vector<DirectSSHDevice> devices, DirectSSHRoute route = DirectSSHRoute::lan,
               std::chrono::milliseconds loginDeadline = std::chrono::seconds(8)) {
        const bool outside = route == DirectSSHRoute::wan;
        lan_->runIn(lan_->host(), [&] {
            becomeUser(user_);
            transport_ = std::make_shared<DirectSSHTransport>(configuration(route), std::move(devices),
                                                              [this](const DirectSSHAuthentication& record) {
                                                                  std::lock_guard lock(mutex_);
                                                                  logins_.push_back(record);
                                                                  events_.push_back("transport");
                                                              });
            transportPort_ = transport_->start();
            doors_.push_back(std::make_unique<DirectSSHBridge>(
                pairing::DirectPairingLAN::findAddress("192.168.77.1"), 0, outside ? 9 : transportPort_, outside, gate_,
                !outside, DirectSSHBridgeOptions{.loginDeadline = loginDeadline}));
        });
        connectDoor(door(), transport_, [this] {
            std::lock_guard lock(mutex_);
            events_.push_back("door");
        });
    }

    DirectSSHBridge& door() { return *doors_.back(); }

    // An outside door beside the LAN door, on the same gate, authorized and accepting, relaying to
    // the same transport (no flood through it ever logs in, so the route does not matter).
    DirectSSHBridge& addOutsideDoor() {
        lan_->runIn(lan_->host(), [&] {
            doors_.push_back(std::make_unique<DirectSSHBridge>(pairing::DirectPairingLAN::findAddress("192.168.77.1"),
                                                               0, transportPort_, true, gate_, false));
        });
        connectDoor(door(), transport_);
        const Uuid authorization = Uuid::random();
        door().authorize(authorization, transportPort_);
        door().setAcceptingConnections(true, authorization);
        DirectSSHBridge& outside = door();
        // door() stays the LAN door, which the device uses.
        std::swap(doors_.front(), doors_.back());
        return outside;
    }

    // The 8 flooding addresses of the peer's side (192.168.77.2 to .9), added to its namespace.
    std::vector<std::string> addFloodSources() {
        floodSources_.clear();
        for (int i = 2; i <= 9; ++i) {
            floodSources_.push_back("192.168.77." + std::to_string(i));
            if (i > 2) lan_->addAddress(lan_->peer(), floodSources_.back() + "/24");
        }
        return floodSources_;
    }
    // A flood from those addresses at a door's port: 1000 connections open at once, for `fallback`
    // or TOVRELIN_FLOOD_SECONDS.
    FloodOptions floodAt(std::uint16_t port, std::chrono::milliseconds fallback) const {
        FloodOptions options;
        options.ns = lan_->peer().ns;
        options.sources = floodSources_;
        options.host = "192.168.77.1";
        options.port = port;
        options.duration = floodDuration(fallback);
        options.concurrent = 1000;
        return options;
    }

    int pairCount() {
        int count = 0;
        for (auto& door : doors_) count += door->pairCount();
        return count;
    }

    DeviceClient::Target fromPeer(const std::string& key = "phone", std::optional<std::string> source = std::nullopt) {
        DeviceClient::Target target;
        target.namespaceName = lan_->peer().ns;
        target.host = "192.168.77.1";
        target.port = door().port();
        target.key = key;
        target.bindAddress = std::move(source);
        return target;
    }

    std::vector<DirectSSHAuthentication> logins() {
        std::lock_guard lock(mutex_);
        return logins_;
    }

    std::size_t authenticatedInGate() {
        std::size_t count = 0;
        const auto snapshot = gate_->snapshot();
        for (const auto& [id, connection] : snapshot.connections()) count += connection.authenticated ? 1 : 0;
        return count;
    }

    std::unique_ptr<tovrelin::testing::NetnsLan> lan_;
    std::shared_ptr<DirectSSHAdmissionGate> gate_;
    std::shared_ptr<DirectSSHTransport> transport_;
    std::uint16_t transportPort_ = 0;
    std::vector<std::unique_ptr<DirectSSHBridge>> doors_;
    std::mutex mutex_;
    std::vector<DirectSSHAuthentication> logins_;
    std::vector<std::string> events_;
    std::vector<std::string> floodSources_;
};

}  // namespace tovrelin::ssh_access::testing
