#pragma once
// The outside road of a terminal session with real parts, for the tests of the host service and of
// the loops above it: the host service with the real punch responder in a "host" site, coturn
// answering STUN in a "stun" site, and a phone in a "phone" site (tools/punch_peer, and the real
// ssh through its attach port). Host and phone also share a home LAN, over which the phone pairs
// before it goes out. Needs root and the test user; suites that use it start with "Sshd".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/openssl_cli.h"
#include "signed_records/endpoint_identity.h"
#include "host_service/system_punch_responder.h"
#include "host_service/testing/host_service_fixture.h"
#include "punch/testing/punch_world.h"

namespace tovrelin::host_service::testing {

class PunchRoad {
public:
    static constexpr const char* kHomeHost = "192.168.231.1";
    static constexpr const char* kHomePhone = "192.168.231.2";

    // The phone as the test plays it: its SSH key (made by ssh-keygen, registered at pairing, and
    // the key its punch requests are signed with) and its registry id.
    struct Phone {
        std::unique_ptr<ssh_access::testing::DeviceClient> client;
        std::string keyLine;
        std::optional<crypto::Ed25519PrivateKey> key;
        Uuid id;
    };

    explicit PunchRoad(TestUser user) : world({"host", "phone", "stun"}) {
        world.net.link(world.net.site("host"), world.net.site("phone"), std::string(kHomeHost) + "/24",
                       std::string(kHomePhone) + "/24");
        punch::DirectPunchResponderOptions punchOptions;
        punchOptions.stunServers = {world.stun()};
        host = std::make_unique<HostHarness>(world.net.site("host"), world.net.site("phone"), kHomeHost,
                                             std::move(user), [punchOptions](DirectHostServiceOptions& options) {
                                                 options.punchResponderFactory = systemPunchResponders(punchOptions);
                                             });
    }
    ~PunchRoad() { host.reset(); }
    PunchRoad(const PunchRoad&) = delete;
    PunchRoad& operator=(const PunchRoad&) = delete;

    DirectHostService& service() { return *host->service; }
    const std::string& phoneAddress() const { return world.net.site("phone").address; }

    // Sharing on, a phone paired over the home LAN with full access and an outside shell, outside
    // access on, and the responder ready (its identity is made by openssl off the loop).
    Phone shareAndPair() {
        host->startSharing();
        Phone phone;
        phone.client = std::make_unique<ssh_access::testing::DeviceClient>(
            host->call([&] { return service().state().get()->hostPublicKey; }));
        phone.keyLine = phone.client->addKey("phone");
        phone.key = signed_records::DirectEndpointIdentity::key(
            tovrelin::testing::readFile(phone.client->folder() / "phone"), phone.keyLine);
        phone.id = host->pairDevice("Kim's iPhone", phone.keyLine, pairing::DirectDeviceAccess::full).deviceID;
        host->call([&] {
            service().setRemoteShell(true, phone.id);
            service().setRemoteAccess(true, false);
        });
        if (!tovrelin::testing::eventually([&] { return host->call([&] { return service().punchAvailable(); }); },
                                           std::chrono::seconds(30))) {
            throw std::runtime_error("the punch responder did not come up");
        }
        return phone;
    }

    // punch_peer in the phone site with --attach; it reports to `report` and waits for `offer`.
    ChildProcess startPeer(const std::filesystem::path& report, const std::filesystem::path& offer) {
        SpawnOptions spawn;
        tovrelin::testing::execInNamespace(
            spawn, world.net.site("phone").ns, kPunchPeer,
            {"--stun", world.stunText(), "--report", report.string(), "--offer", offer.string(), "--attach"});
        return ChildProcess::spawn(spawn);
    }

    // The public port the peer's STUN query found, once reported from the phone's address.
    std::uint16_t mappedPort(const std::filesystem::path& report) {
        const auto mapped = punch::testing::peerReport(report, "mapped");
        if (!mapped || mapped->rfind("mapped " + phoneAddress() + " ", 0) != 0) {
            throw std::runtime_error("the phone reported no mapping: " + mapped.value_or("nothing"));
        }
        return static_cast<std::uint16_t>(std::stoi(mapped->substr(mapped->rfind(' ') + 1)));
    }

    // Runs `command` with the real ssh through the peer's attach port, once the peer has one.
    ProcessResult sshThroughPeer(const Phone& phone, const std::filesystem::path& report, const std::string& command) {
        const auto attach = punch::testing::peerReport(report, "attach");
        if (!attach || attach->rfind("attach ", 0) != 0) {
            throw std::runtime_error("the phone did not connect: " + attach.value_or("nothing"));
        }
        ssh_access::testing::DeviceClient::Target target;
        target.namespaceName = world.net.site("phone").ns;
        target.host = "127.0.0.1";
        target.port = static_cast<std::uint16_t>(std::stoi(attach->substr(7)));
        target.user = host->user().name;
        target.key = "phone";
        return phone.client->ssh(target, command);
    }

    // Waits for the outside-login history to hold `count` logins and returns it.
    std::vector<ssh_access::DirectSSHAuthentication> outsideLogins(std::size_t count) {
        tovrelin::testing::eventually(
            [&] { return host->call([&] { return service().externalAccessHistory().get().size(); }) >= count; });
        return host->call([&] { return service().externalAccessHistory().get(); });
    }

    inline static const std::string kPunchPeer = std::string(TOVRELIN_BINARY_DIR) + "/tools/bin/punch_peer";

    punch::testing::PunchWorld world;
    std::unique_ptr<HostHarness> host;
};

}  // namespace tovrelin::host_service::testing
