#pragma once
// A small internet for punch tests: the sites of NetnsInternet (one of them named "stun") with
// coturn's turnserver answering STUN in the "stun" site on port 3478. Needs root; the suites that
// use it start with "Netns" or "Sshd". Header-only.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/process.h"
#include "base/uuid.h"
#include "base/testing/expect.h"
#include "base/testing/netns_internet.h"
#include "base/testing/openssl_cli.h"
#include "punch/direct_punch_responder.h"
#include "punch/direct_stun.h"

namespace tovrelin::punch::testing {

// Hands punch_peer the Mac's answer, whole at once: the file appears by a rename.
inline void writePeerOffer(const std::filesystem::path& file, const std::string& macHost, std::uint16_t macPort,
                           const Uuid& requestID, const Bytes& secret, const Bytes& pin) {
    const auto temporary = file.string() + ".tmp";
    tovrelin::testing::writeFile(temporary, macHost + " " + std::to_string(macPort) + " " + requestID.string() + " " +
                                                hexEncode(secret) + " " + hexEncode(pin) + "\n");
    std::filesystem::rename(temporary, file);
}

class PunchWorld {
public:
    static constexpr std::uint16_t kStunPort = 3478;

    explicit PunchWorld(const std::vector<std::string>& sites = {"host", "phone", "stun", "stranger"}) : net(sites) {
        const std::string address = net.site("stun").address;
        tovrelin::testing::writeFile(
            scratch / "turnserver.conf",
            "listening-ip=" + address + "\nlistening-port=" + std::to_string(kStunPort) +
                "\nstun-only\nno-cli\nno-tls\nno-dtls\nno-stdout-log\nlog-file=" + (scratch / "turn.log").string() +
                "\npidfile=" + (scratch / "turn.pid").string() + "\n");
        SpawnOptions spawn;
        tovrelin::testing::execInNamespace(spawn, net.site("stun").ns, "/usr/bin/turnserver",
                                           {"-c", (scratch / "turnserver.conf").string()});
        spawn.environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
        turn = ChildProcess::spawn(spawn);
    }
    ~PunchWorld() { turn.terminate(); }
    PunchWorld(const PunchWorld&) = delete;
    PunchWorld& operator=(const PunchWorld&) = delete;

    DirectSTUN::Server stun() const { return {net.site("stun").address, kStunPort}; }
    // "ADDRESS:PORT", as punch_peer takes it.
    std::string stunText() const { return net.site("stun").address + ":" + std::to_string(kStunPort); }

    // prepare() in the host's namespace, waiting for turnserver to come up.
    DirectPunchResponder::Prepared prepare(DirectPunchResponder& responder) {
        std::optional<DirectPunchResponder::Prepared> prepared;
        tovrelin::testing::eventually(
            [&] {
                try {
                    prepared = net.runIn(net.site("host"), [&] { return responder.prepare(); });
                    return true;
                } catch (const DirectPunchError&) {
                    return false;
                }
            },
            std::chrono::seconds(20));
        if (!prepared) throw std::runtime_error("STUN never answered");
        return *prepared;
    }

    // A punch_peer in a site, attached: its loopback port, each connection to which becomes a
    // stream to the host, and the "HOST:PORT" the host's QUIC listens on.
    struct AttachedPeer {
        ChildProcess process;
        std::uint16_t attachPort = 0;
        std::string listening;
        // The port its UDP socket sends from, as STUN saw it (punched peers only; with no NAT
        // between, the socket's own port).
        std::uint16_t mappedPort = 0;
    };

    // Starts punch_peer (at `peer`) in `siteName` with --attach and `arguments` besides, answers its
    // request as the host does with `responder` (which runs in the "host" site) and waits until the
    // peer has attached; `started`, when given, receives the moment the host takes up the request.
    // Throws when a step fails.
    AttachedPeer punchPeer(DirectPunchResponder& responder, const std::string& peer, const std::string& siteName,
                           const std::vector<std::string>& arguments = {},
                           std::chrono::steady_clock::time_point* started = nullptr) {
        const std::string name = "peer" + std::to_string(peers_++);
        const auto report = scratch / (name + ".report");
        const auto offer = scratch / (name + ".offer");
        std::vector<std::string> all = {"--stun",  stunText(),     "--report", report.string(),
                                        "--offer", offer.string(), "--attach"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        AttachedPeer attached;
        attached.process = spawnIn(siteName, peer, all);
        const std::string mapped = promptReport(report, "mapped");
        if (started) *started = std::chrono::steady_clock::now();
        const auto prepared = prepare(responder);
        attached.listening = prepared.host + ":" + std::to_string(prepared.localPort);
        signed_records::DirectPunchRequest request;
        request.requestID = Uuid::random();
        // "mapped HOST PORT": the address the peer's packets come from, as STUN saw it.
        std::istringstream words(mapped.substr(7));
        int port = 0;
        if (!(words >> request.host >> port)) throw std::runtime_error("punch_peer: " + mapped);
        request.port = static_cast<std::uint16_t>(port);
        request.secret = crypto::randomBytes(16);
        writePeerOffer(offer, prepared.host, prepared.port, request.requestID, request.secret,
                       responder.certificateSHA256());
        responder.punch(prepared, request);
        attached.mappedPort = request.port;
        attached.attachPort = static_cast<std::uint16_t>(std::stoi(promptReport(report, "attach").substr(7)));
        return attached;
    }

    // punch_peer (at `peer`) in `siteName` with a QUIC connection of its own to the host's socket at
    // `listening` (no punch: a second connection to a punched session), attached.
    AttachedPeer connectPeer(const DirectPunchResponder& responder, const std::string& peer,
                             const std::string& siteName, const std::string& listening,
                             const std::vector<std::string>& arguments = {}) {
        const auto report = scratch / ("peer" + std::to_string(peers_++) + ".report");
        std::vector<std::string> all = {
            "--connect", listening,       "--pin",   hexEncode(responder.certificateSHA256()),
            "--report",  report.string(), "--attach"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        AttachedPeer attached;
        attached.process = spawnIn(siteName, peer, all);
        attached.listening = listening;
        attached.attachPort = static_cast<std::uint16_t>(std::stoi(promptReport(report, "attach").substr(7)));
        return attached;
    }

    tovrelin::testing::NetnsInternet net;
    tovrelin::testing::TempDir scratch;
    ChildProcess turn;

private:
    ChildProcess spawnIn(const std::string& siteName, const std::string& program,
                         const std::vector<std::string>& arguments) {
        SpawnOptions spawn;
        tovrelin::testing::execInNamespace(spawn, net.site(siteName).ns, program, arguments);
        return ChildProcess::spawn(spawn);
    }

    // The report's line that starts with `word`, polled every millisecond (a benchmark times the
    // steps); throws on the peer's "failed" line or after 30 s.
    static std::string promptReport(const std::filesystem::path& file, const std::string& word) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(file);
            std::string text;
            while (std::getline(in, text)) {
                if (text.rfind(word + " ", 0) == 0) return text;
                if (text.rfind("failed", 0) == 0) throw std::runtime_error("punch_peer: " + text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        throw std::runtime_error("punch_peer reported no " + word);
    }

    int peers_ = 0;
};

// The first line of a punch_peer report that starts with `word` (or its "failed" line), once it is
// there; nothing when neither came within `limit`.
inline std::optional<std::string> peerReport(const std::filesystem::path& file, const std::string& word,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<std::string> line;
    tovrelin::testing::eventually(
        [&] {
            std::ifstream in(file);
            std::string text;
            while (std::getline(in, text)) {
                if (text.rfind(word + " ", 0) == 0 || text == word || text.rfind("failed", 0) == 0) {
                    line = text;
                    return true;
                }
            }
            return false;
        },
        limit);
    return line;
}

// The SHA-256 of the identity's certificate in DER, as openssl reads it from the bundle in
// `directory`; `scratch` takes the intermediate files.
inline Bytes bundleCertificateSHA256(const std::filesystem::path& directory, const std::filesystem::path& scratch) {
    const auto pem = scratch / "punch-cert.pem";
    const auto der = scratch / "punch-cert.der";
    using tovrelin::testing::runCommand;
    if (runCommand({"openssl", "pkcs12", "-in", (directory / "punch-quic.p12").string(), "-nokeys", "-passin",
                    "file:" + (directory / "punch-quic.pass").string(), "-out", pem.string()})
                .exitCode != 0 ||
        runCommand({"openssl", "x509", "-in", pem.string(), "-outform", "DER", "-out", der.string()}).exitCode != 0) {
        throw std::runtime_error("openssl could not read the punch bundle");
    }
    return crypto::sha256(tovrelin::testing::readFile(der));
}

}  // namespace tovrelin::punch::testing
