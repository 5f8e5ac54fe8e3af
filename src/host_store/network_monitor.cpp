/*
 * Takes a snapshot of the IPv4 default route, its interface and the gateway's hardware address,
 * then compares rtnetlink reports and fresh readings with it until something differs. The work
 * runs on one serial queue: the public methods post or sync onto it, and the watch's state changes
 * only there. A start opens the change socket, reads the network, may poll for the gateway's
 * hardware address, and reads once more before arming the socket wait. From then on reports go
 * from wait to received, which ends the watch through fire at the first difference. stopLocked
 * clears it all and also runs before each new start.
 */
#include "host_store/network_monitor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <future>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/main_loop.h"
#include "ssh_access/ssh_errors.h"
#include "pairing/transport/pairing_error.h"
#include "platform/net/rtnetlink.h"

namespace tovrelin::host_store {

namespace {

// The part of a reading that must stay equal for the whole watch. Equality covers each field, with
// the addresses as an ordered list, so an added or removed address counts as a change. The
// gateway's hardware address is kept out because it may be learnt only after the watch began.
struct NetworkIdentity {
    std::string interfaceName;
    std::uint32_t interfaceIndex = 0;
    std::optional<std::uint32_t> gateway;
    pairing::DirectPairingLAN lan;
    std::vector<net::IPv4AddressInfo> addresses;
    unsigned linkState = 0;
    std::uint8_t operState = 0;
    bool operator==(const NetworkIdentity&) const = default;
};

struct NetworkReading {
    NetworkIdentity identity;
    // Empty without a gateway or while the kernel knows no hardware address for it; callers take
    // that as unknown, not as a change.
    std::optional<Bytes> gatewayHardware;
};

// The network as it is now, or nothing when the default route's interface does not carry `lan`
// (or the kernel cannot be asked).
std::optional<NetworkReading> readNetwork(const pairing::DirectPairingLAN& lan) {
    try {
        const auto route = net::defaultIPv4Route();
        if (!route) return std::nullopt;
        const auto link = net::link(route->interfaceIndex);
        if (!link || link->name.empty()) return std::nullopt;
        pairing::DirectPairingLAN found;
        try {
            found = pairing::DirectPairingLAN::findInterface(link->name);
        } catch (const pairing::transport::PairingError&) {
            return std::nullopt;
        }
        if (found != lan) return std::nullopt;
        NetworkReading reading;
        reading.identity.interfaceName = link->name;
        reading.identity.interfaceIndex = route->interfaceIndex;
        reading.identity.gateway = route->gateway;
        reading.identity.lan = found;
        reading.identity.addresses = net::ipv4Addresses(route->interfaceIndex);
        reading.identity.linkState = net::linkStateFlags(link->flags);
        reading.identity.operState = link->operState;
        // A default route without a gateway has no neighbour to look up.
        if (route->gateway)
            reading.gatewayHardware = net::neighbourHardwareAddress(route->interfaceIndex, *route->gateway);
        return reading;
    } catch (const net::NetError&) {
        // A failed query looks the same as a lost network, so a start is refused and a running
        // watch fires.
        return std::nullopt;
    }
}

// An empty datagram to the discard port: the kernel resolves the address to send it.
void askForHardwareAddress(int socket, std::uint32_t address) {
    // The result of sendto is dropped: resolve asks again after a lost or refused request.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(address);
    (void)::sendto(socket, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// With the default wait of 1000 ms the gateway is asked at about 0, 250, 500 and 750 ms, while the
// kernel's answer is looked for about every 10 ms.
constexpr std::chrono::milliseconds kResolveAskInterval{250};
constexpr std::chrono::milliseconds kResolveLookInterval{10};

}  // namespace

// Idle, starting and watching are told apart by two members: `starting` holds a value during the
// gateway wait, and `callback` is set from finishStart until fire or stopLocked. validate relies
// on the second.
struct SystemDirectRemoteNetworkMonitor::State {
    explicit State(std::chrono::milliseconds resolveWait) : gatewayResolveWait(resolveWait) {}

    // Declared first and so destroyed last: `readable` and `resolveTimer` are bound to its
    // context.
    SerialQueue queue{std::string(kQueueLabel)};
    const std::chrono::milliseconds gatewayResolveWait;

    // Everything below lives on `queue`.
    std::optional<net::NetworkChangeSocket> socket;
    // Waits on a duplicate of the socket's descriptor, so closing it leaves the one `socket` holds
    // alone.
    std::optional<asio::posix::stream_descriptor> readable;
    // The identity read at start; it is not updated while the watch runs.
    std::optional<NetworkIdentity> policy;
    // Learnt at start, or later when the kernel first resolves the gateway.
    std::optional<Bytes> gatewayHardware;
    std::function<void()> callback;
    // Computed in finishStart alone and kept through fire, so it can still be read once the watch
    // has ended.
    std::optional<std::string> fingerprint;
    std::optional<pairing::DirectPairingLAN> lan;
    // Tells a wait that completed before its descriptor was closed from the current one.
    std::uint64_t generation = 0;

    // A start waiting for the gateway's hardware address: the queue looks again on a timer rather
    // than sleeping, so stop and the other calls are served meanwhile.
    struct Starting {
        pairing::DirectPairingLAN lan;
        std::function<void()> changed;
        Started started;
        NetworkReading reading;
        fs::UniqueFd probe;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::time_point nextAsk;
    };
    std::optional<Starting> starting;
    std::optional<asio::steady_timer> resolveTimer;

    // Must run on the queue. It also cleans up after a failed start, so it has to cope with any
    // mix of set and empty members.
    void stopLocked() {
        if (resolveTimer) resolveTimer->cancel();
        if (starting) {
            // Moved out, and `starting` cleared, before the call, so a timer handler still in the
            // queue finds no start to finish or report again.
            Started started = std::move(starting->started);
            starting.reset();
            if (started) started(std::make_exception_ptr(ssh_access::DirectSSHTransportError::unavailable()));
        }
        callback = nullptr;
        policy.reset();
        gatewayHardware.reset();
        lan.reset();
        fingerprint.reset();
        detach();
    }

    void detach() {
        // Turns away handlers that completed just before the close or cancel and so carry no abort
        // error.
        ++generation;
        if (readable) {
            asio::error_code ignored;
            readable->close(ignored);
            readable.reset();
        }
        socket.reset();
    }

    void wait() {
        if (!readable) return;
        readable->async_wait(asio::posix::stream_descriptor::wait_read,
                             [this, armed = generation](const asio::error_code& error) {
                                 if (error == asio::error::operation_aborted)
                                     return;  // closed: `this` may be going away
                                 if (armed != generation || !socket || !readable) return;
                                 if (error) {
                                     // A watch that cannot watch any more cannot vouch for the network either.
                                     fire();
                                     return;
                                 }
                                 std::vector<net::NetworkChange> changes;
                                 try {
                                     changes = socket->read();
                                 } catch (const net::NetError&) {
                                     // The change socket broke: nothing can be trusted any more.
                                     fire();
                                     return;
                                 }
                                 received(changes, false);
                                 // async_wait reports once, so it is armed again after each batch
                                 // unless received has ended the watch.
                                 if (callback) wait();
                             });
    }

    // Whether a reported change can alter what the watch compares.
    bool relevant(const net::NetworkChange& change) const {
        using Kind = net::NetworkChange::Kind;
        // An overflow means that reports were lost, so only a fresh look can tell; a route report
        // is not narrowed down here and leads to a look as well.
        switch (change.kind) {
            case Kind::overflow:
            case Kind::route: return true;
            case Kind::link:
            case Kind::address: return change.interfaceIndex == policy->interfaceIndex;
            // Entries for other hosts on the LAN are passed over, and without a gateway no
            // neighbour matters.
            case Kind::neighbour:
                return change.interfaceIndex == policy->interfaceIndex && policy->gateway &&
                       change.address == policy->gateway;
        }
        return true;
    }

    // Works in two stages. The reports themselves can end the watch; then, if one was relevant or
    // checkNow is set, the network is read afresh and compared with `policy`. validate sets
    // checkNow to force the second stage even for an empty batch.
    void received(const std::vector<net::NetworkChange>& changes, bool checkNow) {
        if (!callback || !lan) return;
        if (!policy) {
            fire();
            return;
        }
        bool check = checkNow;
        for (const net::NetworkChange& change : changes) {
            if (!relevant(change)) continue;
            check = true;
            // A report on the link itself counts even when the link is back by the time we look.
            if (change.kind == net::NetworkChange::Kind::link && change.link) {
                if (change.removed || net::linkStateFlags(change.link->flags) != policy->linkState ||
                    change.link->operState != policy->operState) {
                    fire();
                    return;
                }
            }
            // A report without a hardware address, or one that comes before any was known, decides
            // nothing here and is left to the fresh reading below.
            if (change.kind == net::NetworkChange::Kind::neighbour && change.hardwareAddress && gatewayHardware &&
                *change.hardwareAddress != *gatewayHardware) {
                fire();
                return;
            }
        }
        if (!check) return;
        const auto current = readNetwork(*lan);
        if (!current || current->identity != *policy) {
            fire();
            return;
        }
        // An address learnt late becomes the one the router is held to from now on. The
        // fingerprint is not computed again, so a watch that began without one stays without.
        if (current->gatewayHardware) {
            if (!gatewayHardware) {
                gatewayHardware = current->gatewayHardware;
            } else if (*current->gatewayHardware != *gatewayHardware) {
                fire();
            }
        }
    }

    // One pass of the gateway wait: ask if due, look once, then finish or set the timer for
    // another pass. It needs `starting` to hold a reading with a gateway, which startAsync checks
    // before the first call.
    void resolve() {
        Starting& begun = *starting;
        const auto& identity = begun.reading.identity;
        const auto now = std::chrono::steady_clock::now();
        if (begun.probe && now >= begun.nextAsk) {
            // A lost request is asked again; the kernel itself retries only a few times.
            askForHardwareAddress(begun.probe.get(), *identity.gateway);
            begun.nextAsk = now + kResolveAskInterval;
        }
        try {
            begun.reading.gatewayHardware = net::neighbourHardwareAddress(identity.interfaceIndex, *identity.gateway);
        } catch (const net::NetError&) {
            // A failed lookup counts as not resolved yet, and the wait goes on until the deadline.
            begun.reading.gatewayHardware.reset();
        }
        // The time was taken before the look, so the pass that finds the deadline over has still
        // looked once more. The start then goes on without a hardware address.
        if (begun.reading.gatewayHardware || now >= begun.deadline) {
            finishStart();
            return;
        }
        if (!resolveTimer) resolveTimer.emplace(queue.context());
        // The last sleep is cut to the time left: with 4 ms to go it lasts 4 ms, not 10.
        resolveTimer->expires_after(
            std::min<std::chrono::steady_clock::duration>(kResolveLookInterval, begun.deadline - now));
        resolveTimer->async_wait([this, armed = generation](const asio::error_code& error) {
            if (error == asio::error::operation_aborted) return;
            if (armed != generation || !starting) return;
            resolve();
        });
    }

    void finishStart() {
        // Taken out of `starting` first, so that stopLocked in the catch below does not report
        // this start a second time.
        Starting begun = std::move(*starting);
        starting.reset();
        const NetworkReading& reading = begun.reading;
        try {
            policy = reading.identity;
            gatewayHardware = reading.gatewayHardware;
            callback = std::move(begun.changed);
            lan = begun.lan;
            if (reading.identity.gateway && reading.gatewayHardware) {
                fingerprint =
                    SystemDirectRemoteNetworkMonitor::fingerprint(SystemDirectRemoteNetworkMonitor::networkSignature(
                        *reading.identity.gateway, net::hardwareAddressText(*reading.gatewayHardware)));
            }
            const int descriptor = ::fcntl(socket->fd(), F_DUPFD_CLOEXEC, 0);
            if (descriptor < 0) throw ssh_access::DirectSSHTransportError::unavailable();
            readable.emplace(queue.context(), descriptor);
            // The first reading may be as old as the whole gateway wait, so it must still hold
            // before the start is reported as up.
            const auto again = readNetwork(begun.lan);
            if (!again || again->identity != reading.identity) throw ssh_access::DirectSSHTransportError::unavailable();
            wait();
        } catch (...) {
            stopLocked();
            begun.started(std::make_exception_ptr(ssh_access::DirectSSHTransportError::unavailable()));
            return;
        }
        begun.started(nullptr);
    }

    // Ends the watch. The callback is taken out before it is called, so it cannot run twice, and
    // validate returns false from here on. It runs on the queue and holds up the other calls until
    // it returns.
    void fire() {
        std::function<void()> changed = std::move(callback);
        callback = nullptr;
        // The watch is over; what it learnt stays readable until stop.
        detach();
        if (!changed) return;
        try {
            changed();
        } catch (...) {
            // The callback belongs to the host, which handles its own failures; the queue must live on.
        }
    }
};

SystemDirectRemoteNetworkMonitor::SystemDirectRemoteNetworkMonitor()
    : SystemDirectRemoteNetworkMonitor(kGatewayResolveWait) {}

SystemDirectRemoteNetworkMonitor::SystemDirectRemoteNetworkMonitor(std::chrono::milliseconds gatewayResolveWait)
    : state_(std::make_unique<State>(gatewayResolveWait)) {}

SystemDirectRemoteNetworkMonitor::~SystemDirectRemoteNetworkMonitor() {
    // A start still waiting for the gateway gets its unavailable report here.
    state_->queue.sync([this] { state_->stopLocked(); });
    // Let the cancelled wait complete while the state is still whole.
    state_->queue.sync([] {});
}

void SystemDirectRemoteNetworkMonitor::start(const pairing::DirectPairingLAN& lan, std::function<void()> changed) {
    std::promise<std::exception_ptr> outcome;
    std::future<std::exception_ptr> done = outcome.get_future();
    startAsync(lan, std::move(changed), [&outcome](std::exception_ptr error) { outcome.set_value(error); });
    // A null pointer means that the watch is up.
    if (const std::exception_ptr error = done.get()) std::rethrow_exception(error);
}

void SystemDirectRemoteNetworkMonitor::startAsync(const pairing::DirectPairingLAN& lan, std::function<void()> changed,
                                                  Started started) {
    state_->queue.async([this, lan, changed = std::move(changed), started = std::move(started)]() mutable {
        State& state = *state_;
        // A watch already running is dropped without calling its callback, and a start still
        // waiting is reported as unavailable.
        state.stopLocked();
        // The zero nextAsk makes the first pass of resolve ask at once.
        State::Starting begun{lan, std::move(changed), std::move(started), {}, {}, {}, {}};
        try {
            // Subscribe before the first look, so no change between the two is missed.
            state.socket = net::NetworkChangeSocket::open();
            auto reading = readNetwork(lan);
            if (!reading) throw ssh_access::DirectSSHTransportError::unavailable();
            begun.reading = std::move(*reading);
        } catch (...) {
            // `started` is still in begun, not in `starting`, so stopLocked cannot call it and the
            // report below is the only one.
            state.stopLocked();
            begun.started(std::make_exception_ptr(ssh_access::DirectSSHTransportError::unavailable()));
            return;
        }
        state.starting = std::move(begun);
        const auto& identity = state.starting->reading.identity;
        // With a resolve wait of zero the watch comes up at once, without a fingerprint if the
        // hardware address is not known yet.
        if (identity.gateway && !state.starting->reading.gatewayHardware && state.gatewayResolveWait.count() > 0) {
            // A gateway missing from the neighbour cache is only not resolved yet: ask before
            // taking the network as one without a fingerprint.
            state.starting->probe = fs::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            state.starting->deadline = std::chrono::steady_clock::now() + state.gatewayResolveWait;
            state.resolve();
            return;
        }
        state.finishStart();
    });
}

bool SystemDirectRemoteNetworkMonitor::validate() {
    return state_->queue.sync([this] {
        State& state = *state_;
        if (!state.callback) return false;
        std::vector<net::NetworkChange> pending;
        if (state.socket) {
            try {
                // Reports not yet handled are read first, so a change that was undone again, such
                // as a link going down and up, still counts.
                pending = state.socket->read();
            } catch (const net::NetError&) {
                state.fire();
                return false;
            }
        }
        state.received(pending, true);
        return static_cast<bool>(state.callback);
    });
}

void SystemDirectRemoteNetworkMonitor::stop() {
    state_->queue.sync([this] { state_->stopLocked(); });
}

std::optional<std::string> SystemDirectRemoteNetworkMonitor::networkFingerprint() const {
    return state_->queue.sync([this] { return state_->fingerprint; });
}

std::string SystemDirectRemoteNetworkMonitor::networkSignature(std::uint32_t gateway,
                                                               std::string_view hardwareAddress) {
    // The fingerprint is the digest of this exact text, so any change to its form makes remembered
    // networks unrecognisable.
    return "IPv4.Router=" + net::ipv4Text(gateway) + ";IPv4.RouterHardwareAddress=" + std::string(hardwareAddress);
}

std::string SystemDirectRemoteNetworkMonitor::networkSignature(std::string_view, std::uint32_t gateway,
                                                               std::string_view hardwareAddress) {
    return networkSignature(gateway, hardwareAddress);
}

std::string SystemDirectRemoteNetworkMonitor::fingerprint(std::string_view signature) {
    return hexEncode(crypto::sha256(toBytes(signature)));
}

}  // namespace tovrelin::host_store
