#include "port_mapping/router_mapping.h"

#include <array>
#include <limits>
#include <utility>

#include "platform/natpmp/natpmp_messages.h"

namespace tovrelin::port_mapping {
namespace {

template <class E, std::size_t N>
std::optional<E> fromTable(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [value, name] : table) {
        if (name == text) return value;
    }
    return std::nullopt;
}

template <class E, std::size_t N>
std::string_view inTable(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [candidate, name] : table) {
        if (candidate == value) return name;
    }
    return {};
}

constexpr std::array<std::pair<RouterMappingTransport, std::string_view>, 2> kTransports{{
    {RouterMappingTransport::udp, "udp"},
    {RouterMappingTransport::tcp, "tcp"},
}};
constexpr std::array<std::pair<RouterMappingState, std::string_view>, 4> kStates{{
    {RouterMappingState::off, "off"},
    {RouterMappingState::requesting, "requesting"},
    {RouterMappingState::mapped, "mapped"},
    {RouterMappingState::unavailable, "unavailable"},
}};
constexpr std::array<std::pair<RouterMappingFailure, std::string_view>, 6> kFailures{{
    {RouterMappingFailure::unsupported, "unsupported"},
    {RouterMappingFailure::disabled, "disabled"},
    {RouterMappingFailure::noAddress, "noAddress"},
    {RouterMappingFailure::nonPublicAddress, "nonPublicAddress"},
    {RouterMappingFailure::timeout, "timeout"},
    {RouterMappingFailure::system, "system"},
}};

RouterMappingRequest makeSarnowe() { return RouterMappingRequest(RouterMappingTransport::udp, 51820, 0); }

}  // namespace

std::string_view toText(RouterMappingTransport value) { return inTable(kTransports, value); }
std::string_view toText(RouterMappingState value) { return inTable(kStates, value); }
std::string_view toText(RouterMappingFailure value) { return inTable(kFailures, value); }
std::optional<RouterMappingTransport> routerMappingTransport(std::string_view text) {
    return fromTable(kTransports, text);
}
std::optional<RouterMappingState> routerMappingState(std::string_view text) { return fromTable(kStates, text); }
std::optional<RouterMappingFailure> routerMappingFailure(std::string_view text) { return fromTable(kFailures, text); }

RouterMappingRequest::RouterMappingRequest(RouterMappingTransport transport, std::uint16_t internalPort,
                                           std::uint32_t interfaceIndex)
    : transport(transport), internalPort(internalPort), interfaceIndex(interfaceIndex) {
    if (internalPort <= 1023) throw RouterMappingError(RouterMappingFailure::unsupported);
}

const RouterMappingRequest RouterMappingRequest::sarnowe = makeSarnowe();

Json toJson(const AutomaticSetupSnapshot& snapshot) {
    Json json = Json::object();
    json["enabled"] = snapshot.enabled;
    json["state"] = std::string(toText(snapshot.state));
    if (snapshot.externalAddress) json["externalAddress"] = *snapshot.externalAddress;
    if (snapshot.externalPort) json["externalPort"] = *snapshot.externalPort;
    if (snapshot.leaseSeconds) json["leaseSeconds"] = *snapshot.leaseSeconds;
    if (snapshot.failure) json["failure"] = std::string(toText(*snapshot.failure));
    json["endpointChanged"] = snapshot.endpointChanged;
    return json;
}

AutomaticSetupSnapshot automaticSetupSnapshotFromJson(const Json& json) {
    const JsonObjectReader reader(json, "snapshot");
    AutomaticSetupSnapshot snapshot;
    snapshot.enabled = reader.boolean("enabled");
    const auto state = routerMappingState(reader.string("state"));
    if (!state) throw JsonError("snapshot.state: not a mapping state");
    snapshot.state = *state;
    snapshot.externalAddress = reader.optionalString("externalAddress");
    if (const auto port = reader.optionalInteger("externalPort", 0, std::numeric_limits<std::uint16_t>::max())) {
        snapshot.externalPort = std::uint16_t(*port);
    }
    if (const auto lease = reader.optionalInteger("leaseSeconds", 0, std::numeric_limits<std::uint32_t>::max())) {
        snapshot.leaseSeconds = std::uint32_t(*lease);
    }
    if (const auto failure = reader.optionalString("failure")) {
        snapshot.failure = routerMappingFailure(*failure);
        if (!snapshot.failure) throw JsonError("snapshot.failure: not a mapping failure");
    }
    snapshot.endpointChanged = reader.boolean("endpointChanged");
    return snapshot;
}

bool isPublicIPv4(std::string_view text) { return natpmp::isPublicIPv4(text); }

}  // namespace tovrelin::port_mapping
