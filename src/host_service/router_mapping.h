#pragma once
// What the host service sees of router port mapping: the request it makes, the status snapshot it
// publishes, and the controller it ticks every second. The controller and its driver live in their
// own module; the service takes them through this interface, so any implementation (or a test
// double) plugs in through the factory the service is given.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tovrelin::host_service {

enum class RouterMappingState { off, requesting, mapped, unavailable };
enum class RouterMappingTransport { udp, tcp };

enum class RouterMappingFailureCase { unsupported, disabled, noAddress, nonPublicAddress, timeout, system };

std::string_view nameOf(RouterMappingState state);
std::string_view nameOf(RouterMappingFailureCase failure);

class RouterMappingFailure : public CaseError<RouterMappingFailureCase> {
public:
    explicit RouterMappingFailure(RouterMappingFailureCase failure)
        : CaseError(failure, "RouterMappingFailure." + std::string(nameOf(failure))) {}
    static RouterMappingFailure unsupported() { return RouterMappingFailure(RouterMappingFailureCase::unsupported); }
};

struct RouterMappingRequest {
    RouterMappingTransport transport = RouterMappingTransport::tcp;
    std::uint16_t internalPort = 0;
    std::uint32_t interfaceIndex = 0;

    // Throws RouterMappingFailure::unsupported for an internal port of 1023 or below.
    RouterMappingRequest(RouterMappingTransport transport, std::uint16_t internalPort, std::uint32_t interfaceIndex);
    bool operator==(const RouterMappingRequest&) const = default;
};

struct AutomaticSetupSnapshot {
    bool enabled = false;
    RouterMappingState state = RouterMappingState::off;
    std::optional<std::string> externalAddress;
    std::optional<std::uint16_t> externalPort;
    std::optional<std::uint32_t> leaseSeconds;
    std::optional<RouterMappingFailureCase> failure;
    bool endpointChanged = false;

    // Not enabled, off, nothing present: no controller runs.
    static AutomaticSetupSnapshot idle() { return {}; }
    // Enabled and unavailable without a failure: outside access is on but no mapping was asked for.
    static AutomaticSetupSnapshot held() {
        AutomaticSetupSnapshot snapshot;
        snapshot.enabled = true;
        snapshot.state = RouterMappingState::unavailable;
        return snapshot;
    }
    bool operator==(const AutomaticSetupSnapshot&) const = default;
};

// One router mapping kept alive. All calls come from the host's loop; `onChange` (given to the
// factory) may be called on the controller's own thread, before start/maintain/stop return.
class RouterMappingControlling {
public:
    virtual ~RouterMappingControlling() = default;
    virtual void start() = 0;
    virtual void maintain() = 0;
    virtual void stop() = 0;
    virtual AutomaticSetupSnapshot snapshot() = 0;
};

using RouterMappingOnChange = std::function<void(const AutomaticSetupSnapshot&)>;
// Makes the controller (with its driver) for a request; the preferred external port is the one the
// registry remembers from an earlier mapping.
using RouterMappingControllerFactory = std::function<std::unique_ptr<RouterMappingControlling>(
    const RouterMappingRequest& request, std::optional<std::uint16_t> preferredExternalPort,
    RouterMappingOnChange onChange)>;

// The factory used when the application gives none: every attempt ends unavailable, unsupported,
// so outside access falls back to punching alone.
RouterMappingControllerFactory unsupportedRouterMapping();

}  // namespace tovrelin::host_service
