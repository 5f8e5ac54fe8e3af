#pragma once
// The values of router port mapping: what to map, what the router granted, why no usable mapping
// exists, and the status snapshot the rest of the application sees. Plain values, safe to copy
// between threads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/errors.h"
#include "base/json.h"

namespace tovrelin::port_mapping {

enum class RouterMappingTransport { udp, tcp };
enum class RouterMappingState { off, requesting, mapped, unavailable };
enum class RouterMappingFailure { unsupported, disabled, noAddress, nonPublicAddress, timeout, system };

std::string_view toText(RouterMappingTransport value);
std::string_view toText(RouterMappingState value);
std::string_view toText(RouterMappingFailure value);
// A text outside the table gives nothing.
std::optional<RouterMappingTransport> routerMappingTransport(std::string_view text);
std::optional<RouterMappingState> routerMappingState(std::string_view text);
std::optional<RouterMappingFailure> routerMappingFailure(std::string_view text);

// A failure thrown; its message is the failure's text (the views supply the words users see).
class RouterMappingError : public CaseError<RouterMappingFailure> {
public:
    explicit RouterMappingError(RouterMappingFailure failure)
        : CaseError(failure, "router mapping failed: " + std::string(toText(failure))) {}
};

struct RouterMappingRequest {
    RouterMappingTransport transport;
    std::uint16_t internalPort;
    std::uint32_t interfaceIndex;  // 0: any interface

    // Throws RouterMappingError(unsupported) for an internal port of 1023 or below.
    RouterMappingRequest(RouterMappingTransport transport, std::uint16_t internalPort, std::uint32_t interfaceIndex);
    static const RouterMappingRequest sarnowe;  // udp 51820 on any interface; unused by the application

    bool operator==(const RouterMappingRequest&) const = default;
};

struct RouterMappingLease {
    std::string address;  // the router's outside IPv4 address, dotted decimal
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0;  // seconds, as granted
    std::uint32_t interfaceIndex = 0;
    bool operator==(const RouterMappingLease&) const = default;
};

struct AutomaticSetupSnapshot {
    bool enabled = false;
    RouterMappingState state = RouterMappingState::off;
    std::optional<std::string> externalAddress;
    std::optional<std::uint16_t> externalPort;
    std::optional<std::uint32_t> leaseSeconds;
    std::optional<RouterMappingFailure> failure;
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

// Absent fields are left out. Reading throws JsonError when "enabled", "state" or
// "endpointChanged" is missing, a value has the wrong type or range, or a text is not in its table.
Json toJson(const AutomaticSetupSnapshot& snapshot);
AutomaticSetupSnapshot automaticSetupSnapshotFromJson(const Json& json);

// One answer of a driver: a lease, or why there is none.
using RouterMappingResult = std::variant<RouterMappingLease, RouterMappingFailure>;

// How the controller reaches the router. Implementations are reference types with one owner.
class RouterMappingDriver {
public:
    using Update = std::function<void(const RouterMappingResult&)>;  // safe to call from any thread
    virtual ~RouterMappingDriver() = default;
    // Throws RouterMappingError when the request is refused at once; `update` is then never called.
    virtual void start(Update update) = 0;
    // Ends the mapping; no answer is delivered once it returns. Harmless when nothing runs.
    virtual void stop() = 0;
};

// The one test for an outside IPv4 address: well-formed dotted decimal outside the private,
// shared, loopback, link-local, documentation, benchmark and multicast ranges.
bool isPublicIPv4(std::string_view text);

}  // namespace tovrelin::port_mapping
