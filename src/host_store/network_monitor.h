#pragma once
// The watch on the network outside access was switched on for. Any sign that the Mac has moved to
// another network (another default route, interface, gateway or gateway hardware address, another
// address or mask, the link going down) fires the change callback once, so the host can cut every
// outside connection at once and start over. It also names the network by a fingerprint, with
// which the host remembers the router networks the user approved.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/pairing_lan.h"

namespace tovrelin::host_store {

class DirectRemoteNetworkMonitoring {
public:
    virtual ~DirectRemoteNetworkMonitoring() = default;
    // Begins watching the network of `lan`; `changed` may be called from another thread, at most
    // once per watch, and must not call back into the monitor.
    virtual void start(const pairing::DirectPairingLAN& lan, std::function<void()> changed) = 0;
    // What starting without waiting reports: nothing, or the error start would have thrown.
    using Started = std::function<void(std::exception_ptr error)>;
    // Begins the watch without making the caller wait for it. `started` is called once, perhaps on
    // another thread and perhaps before this returns; a stop or another start before the watch is
    // up reports it as unavailable. Neither callback may call back into the monitor.
    virtual void startAsync(const pairing::DirectPairingLAN& lan, std::function<void()> changed, Started started) {
        std::exception_ptr error;
        try {
            start(lan, std::move(changed));
        } catch (...) {
            error = std::current_exception();
        }
        started(error);
    }
    // Checks the network now: true while the watch runs and the network is unchanged.
    virtual bool validate() = 0;
    virtual void stop() = 0;
    virtual std::optional<std::string> networkFingerprint() const { return std::nullopt; }
};

// Watches the kernel's routing tables over rtnetlink. The network is identified by the IPv4
// default route (interface and gateway), the interface's state and IPv4 addresses, the watched LAN
// and the gateway's hardware address. The fingerprint names the router alone (its address and
// hardware address): the same router reached over Wi-Fi and over a cable is one network.
class SystemDirectRemoteNetworkMonitor final : public DirectRemoteNetworkMonitoring {
public:
    static constexpr std::string_view kQueueLabel = "dev.tovrelin.direct-network-authorization";

    // How long starting waits for the kernel to resolve the gateway's hardware address (on the
    // watch's own queue, which stays free for stop meanwhile).
    static constexpr std::chrono::milliseconds kGatewayResolveWait{1000};

    SystemDirectRemoteNetworkMonitor();
    explicit SystemDirectRemoteNetworkMonitor(std::chrono::milliseconds gatewayResolveWait);
    ~SystemDirectRemoteNetworkMonitor() override;
    SystemDirectRemoteNetworkMonitor(const SystemDirectRemoteNetworkMonitor&) = delete;
    SystemDirectRemoteNetworkMonitor& operator=(const SystemDirectRemoteNetworkMonitor&) = delete;

    // Throws DirectSSHTransportError::unavailable when the LAN is not the one of the default
    // route's interface or the watch cannot be set up; the monitor is then idle.
    // Waits for startAsync; must not be called on the watch's queue.
    void start(const pairing::DirectPairingLAN& lan, std::function<void()> changed) override;
    void startAsync(const pairing::DirectPairingLAN& lan, std::function<void()> changed, Started started) override;
    bool validate() override;
    void stop() override;
    // Taken at start, after asking the kernel to resolve the gateway; nothing while stopped, without
    // a gateway, or when its hardware address stayed unknown for the resolve wait.
    std::optional<std::string> networkFingerprint() const override;

    // "IPv4.Router=<gateway>;IPv4.RouterHardwareAddress=<aa:bb:..>".
    static std::string networkSignature(std::uint32_t gateway, std::string_view hardwareAddress);
    // The same signature: the interface does not name the network (kept for existing callers).
    static std::string networkSignature(std::string_view interfaceName, std::uint32_t gateway,
                                        std::string_view hardwareAddress);
    // 64 lower-case hexadecimal characters of the SHA-256 of the signature's bytes.
    static std::string fingerprint(std::string_view signature);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovrelin::host_store
