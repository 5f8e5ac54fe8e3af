#include "ssh_access/ssh_transport.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <asio.hpp>
#include <map>

#include "base/main_loop.h"
#include "base/process.h"
#include "ssh_access/ssh_files.h"
#include "ssh_access/ssh_peer.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::direct {

namespace {

std::optional<std::string> loginName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

}  // namespace

struct DirectSSHTransport::State : std::enable_shared_from_this<DirectSSHTransport::State> {
    struct BridgeSource {
        std::string address;
        std::function<void()> authenticated;
    };

    State(asio::io_context& context, DirectSSHConfiguration configuration, std::vector<DirectSSHDevice> devices,
          AuthenticationHandler onAuthentication, Options options)
        : context(context),
          configuration(std::move(configuration)),
          devices(std::move(devices)),
          onAuthentication(std::move(onAuthentication)),
          options(options) {}

    asio::io_context& context;
    DirectSSHConfiguration configuration;
    std::unique_ptr<DirectSSHFiles> files;
    std::unique_ptr<asio::ip::tcp::acceptor> listener;
    std::uint64_t listenerGeneration = 0;
    std::optional<std::uint16_t> port;
    std::map<Uuid, std::shared_ptr<DirectSSHPeer>> peers;
    std::vector<DirectSSHDevice> devices;
    std::map<std::uint16_t, BridgeSource> bridgeSources;
    AuthenticationHandler onAuthentication;
    Options options;

    const Clock& clock() const { return options.clock ? *options.clock : Clock::system(); }

    std::uint16_t start() {
        if (listener) throw DirectSSHTransportError::alreadyRunning();
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(context);
        asio::error_code error;
        acceptor->open(asio::ip::tcp::v4(), error);
        if (!error) ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
        if (!error) acceptor->bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
        if (!error) acceptor->listen(8, error);
        asio::ip::tcp::endpoint local;
        if (!error) local = acceptor->local_endpoint(error);
        if (!error) acceptor->non_blocking(true, error);
        if (error) throw DirectSSHTransportError::unavailable();
        listener = std::move(acceptor);
        port = local.port();
        ++listenerGeneration;
        waitForConnections();
        return *port;
    }

    void waitForConnections() {
        if (!listener) return;
        listener->async_wait(asio::ip::tcp::acceptor::wait_read,
                             [weak = weak_from_this(), generation = listenerGeneration](const asio::error_code& error) {
                                 auto self = weak.lock();
                                 if (!self || error || !self->listener || self->listenerGeneration != generation) return;
                                 self->acceptPending();
                                 self->waitForConnections();
                             });
    }

    void acceptPending() {
        for (int i = 0; i < kAcceptsPerEvent && listener; ++i) {
            asio::ip::tcp::socket connection(context);
            asio::ip::tcp::endpoint peer;
            asio::error_code error;
            listener->accept(connection, peer, error);
            if (error) return;
            if (peers.size() >= kMaximumConnections) continue;  // closed as it goes out of scope
            if (::fcntl(connection.native_handle(), F_SETFD, FD_CLOEXEC) != 0) continue;
            const Uuid sessionID = Uuid::random();
            if (!peer.address().is_v4()) continue;
            const std::uint16_t clientPort = peer.port();
            std::weak_ptr<State> weak = weak_from_this();
            std::shared_ptr<DirectSSHPeer> created;
            try {
                created = DirectSSHPeer::make(
                    std::move(connection), configuration,
                    [weak, sessionID, clientPort](const std::string& fingerprint) {
                        auto self = weak.lock();
                        return self && self->verdict(sessionID, clientPort, fingerprint);
                    },
                    [weak, sessionID] {
                        if (auto self = weak.lock()) self->peers.erase(sessionID);
                    },
                    options.loginDeadline);
            } catch (const std::exception&) {
                continue;
            }
            peers.emplace(sessionID, created);
            created->start();
        }
    }

    bool verdict(const Uuid& sessionID, std::uint16_t clientPort, const std::string& fingerprint) {
        const DirectSSHDevice* device = nullptr;
        for (const auto& candidate : devices) {
            if (candidate.enabled() && pairing_transport::PairingSSH::fingerprint(candidate.publicKey()) == fingerprint) {
                device = &candidate;
                break;
            }
        }
        if (device == nullptr) return false;
        auto source = bridgeSources.find(clientPort);
        if (source != bridgeSources.end()) {
            // Copies: either callback may change the tables.
            const auto authenticated = source->second.authenticated;
            const DirectSSHAuthentication record{sessionID,
                                                 device->id(),
                                                 fingerprint,
                                                 configuration.route(),
                                                 source->second.address,
                                                 clock().wallSinceReference()};
            if (authenticated) authenticated();
            if (onAuthentication) onAuthentication(record);
        }
        return true;
    }

    void closeAllPeers() {
        auto closing = std::move(peers);
        peers.clear();
        for (auto& [id, peer] : closing) peer->close();
    }

    void stop() {
        if (listener) {
            asio::error_code ignored;
            listener->close(ignored);
            listener.reset();
        }
        ++listenerGeneration;
        port.reset();
        bridgeSources.clear();
        closeAllPeers();
    }

    void replaceForwardedPorts(std::vector<std::uint16_t> ports) {
        DirectSSHConfiguration replacement(configuration.directory(), configuration.username(), std::move(ports),
                                           configuration.logLevel(), configuration.route());
        if (replacement.forwardedPorts() == configuration.forwardedPorts()) return;
        try {
            files->write(replacement.configurationName(), replacement.text());
        } catch (...) {
            stop();
            throw;
        }
        configuration = std::move(replacement);
        // Their sshd runs with the old options.
        closeAllPeers();
    }

    void replaceDevices(std::vector<DirectSSHDevice> replacement) {
        try {
            files->write(configuration.approvedKeysName(), DirectSSHDevice::authorizedKeys(replacement));
        } catch (...) {
            stop();
            throw;
        }
        devices = std::move(replacement);
        closeAllPeers();
    }
};

DirectSSHTransport::DirectSSHTransport(DirectSSHConfiguration configuration, std::vector<DirectSSHDevice> devices,
                                       AuthenticationHandler onAuthentication, Options options)
    : queue_(std::make_unique<SerialQueue>(kQueueLabel)) {
    if (::getuid() == 0) throw DirectSSHTransportError::unavailable();
    if (loginName() != configuration.username()) throw DirectSSHTransportError::unavailable();
    state_ = std::make_shared<State>(queue_->context(), std::move(configuration), std::move(devices),
                                     std::move(onAuthentication), options);
    State& state = *state_;
    state.files = std::make_unique<DirectSSHFiles>(state.configuration.directory());
    state.files->requirePrivateFile("host_ed25519");
    state.files->write(state.configuration.approvedKeysName(), DirectSSHDevice::authorizedKeys(state.devices));
    state.files->write(state.configuration.configurationName(), state.configuration.text());

    // The server never reads the file written above: every run gets the same lines as options,
    // and this run proves that it accepts them.
    ProcessOptions test;
    test.executable = DirectSSHPeer::kServerPath;
    test.arguments = {"-t"};
    for (auto& argument : state.configuration.policyArguments()) test.arguments.push_back(std::move(argument));
    test.inheritEnvironment = true;
    test.output = ProcessOptions::Output::Discard;
    test.timeout = std::chrono::seconds(5);
    test.killGrace = std::chrono::milliseconds(500);
    const ProcessResult result = runProcess(test);
    if (result.timedOut || !result.exited || result.exitCode != 0) throw DirectSSHTransportError::invalidConfiguration();
}

DirectSSHTransport::~DirectSSHTransport() {
    queue_->sync([this] {
        state_->stop();
        state_.reset();
    });
    queue_.reset();
}

std::uint16_t DirectSSHTransport::start() {
    return queue_->sync([this] { return state_->start(); });
}

std::uint16_t DirectSSHTransport::listeningPort() {
    return queue_->sync([this] {
        if (!state_->port) throw DirectSSHTransportError::unavailable();
        return *state_->port;
    });
}

void DirectSSHTransport::registerBridgeSource(std::uint16_t port, std::optional<std::string> address,
                                              std::function<void()> authenticated) {
    queue_->sync([&] {
        if (address) {
            state_->bridgeSources[port] = State::BridgeSource{std::move(*address), std::move(authenticated)};
        } else {
            state_->bridgeSources.erase(port);
        }
    });
}

void DirectSSHTransport::stop() {
    queue_->sync([this] { state_->stop(); });
}

void DirectSSHTransport::replaceForwardedPorts(std::vector<std::uint16_t> ports) {
    queue_->sync([&] { state_->replaceForwardedPorts(std::move(ports)); });
}

void DirectSSHTransport::replaceDevices(std::vector<DirectSSHDevice> devices) {
    queue_->sync([&] { state_->replaceDevices(std::move(devices)); });
}

int DirectSSHTransport::connectionCount() {
    return queue_->sync([this] { return static_cast<int>(state_->peers.size()); });
}

DirectSSHConfiguration DirectSSHTransport::configuration() {
    return queue_->sync([this] { return state_->configuration; });
}

}  // namespace tovrelin::direct
