/*
 * Plain decisions over values passed in, with no state kept between calls and no widgets touched.
 * The one function that reaches outside is systemDefaultRoute, which asks the kernel; its result
 * is meant to go into routerPageURL, which filters it by interface name and then by LAN. On that
 * path a failure becomes an empty optional, so callers handle one kind of "nothing" and no
 * exception derived from std::exception.
 */
#include "app/settings_rules.h"

#include "platform/net/rtnetlink.h"

namespace tovrelin::app {

DirectExternalPresentationState presentedState(RouterMappingState state, bool punchAvailable) {
    switch (state) {
        case RouterMappingState::off: return DirectExternalPresentationState::off;
        case RouterMappingState::requesting: return DirectExternalPresentationState::preparing;
        case RouterMappingState::mapped: return DirectExternalPresentationState::ready;
        case RouterMappingState::unavailable:
            // The punch path counts in this case alone: off stays off and requesting stays
            // preparing even when punchAvailable is true.
            return punchAvailable ? DirectExternalPresentationState::ready : DirectExternalPresentationState::failed;
    }
    return DirectExternalPresentationState::off;
}

std::vector<DirectDeviceSettingsItem> deviceItems(const HostSnapshot& host) {
    std::vector<DirectDeviceSettingsItem> items;
    // No host state gives the same empty list as a registry without devices.
    if (!host.state) return items;
    for (const auto& device : host.state->devices) {
        DirectDeviceSettingsItem item;
        item.id = device.id;
        item.name = device.name;
        item.kind = device.kind;
        item.access = device.access;
        item.remoteShell = device.remoteShell;
        // Matched by id, not by name, so two devices both called "Phone" keep separate logins.
        // Without an entry both optionals stay empty.
        if (auto found = host.lastExternalAccess.find(device.id); found != host.lastExternalAccess.end()) {
            item.lastExternalDate = found->second.date;
            item.lastExternalAddress = found->second.sourceAddress;
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<std::string> accessHelpLines(pairing::DirectDeviceAccess access) {
    std::vector<std::string> lines{
        "권한을 변경하면 현재 연결은 모두 종료됩니다. 다른 승인 기기는 다시 연결할 수 있습니다."};
    // Full access includes control, so full yields three lines, screenControl two and the other
    // levels one.
    const bool control =
        access == pairing::DirectDeviceAccess::full || access == pairing::DirectDeviceAccess::screenControl;
    if (control) lines.emplace_back("화면 조작 권한이 있으면 컴퓨터의 Terminal 앱도 열 수 있습니다.");
    if (access == pairing::DirectDeviceAccess::full)
        lines.emplace_back("터미널 권한은 이 컴퓨터 계정의 명령 실행과 파일 접근을 허용합니다.");
    return lines;
}

ScreenRowsEnabled screenRowsEnabled(bool connectionAllowed, bool viewAllowed, bool controlAllowed) {
    // The order is view, control, clipboard, and each needs everything before it: (true, false,
    // true) gives {true, false, false}.
    return {connectionAllowed, connectionAllowed && viewAllowed, connectionAllowed && viewAllowed && controlAllowed};
}

ScreenStatusRow screenStatusRow(bool connected, bool viewAllowed) {
    // A live connection wins over the switch: (true, false) is still connected.
    if (connected) return ScreenStatusRow::connected;
    return viewAllowed ? ScreenStatusRow::waiting : ScreenStatusRow::off;
}

bool routerInterface(std::string_view name) {
    for (std::string_view prefix : {"en", "eth", "wl", "br"}) {
        // substr cuts at the name's end, so an empty or one-letter name simply fails to match. The
        // prefix must start the name: "veth12" does not match "eth".
        if (name.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

std::optional<std::string> routerPageURL(const std::optional<DefaultRoute>& route,
                                         const std::function<pairing::DirectPairingLAN(std::string_view)>& lanOf) {
    // These checks come first because the lines below dereference both optionals.
    if (!route || !routerInterface(route->interfaceName) || !route->gateway) return std::nullopt;
    try {
        const pairing::DirectPairingLAN lan = lanOf(route->interfaceName);
        if (!lan.contains(*route->gateway)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return "http://" + *route->gateway;
}

std::optional<DefaultRoute> systemDefaultRoute() {
    try {
        const auto route = net::defaultIPv4Route();
        if (!route) return std::nullopt;
        // The route carries an interface index, while routerInterface judges names, so the link is
        // looked up as well.
        const auto link = net::link(route->interfaceIndex);
        if (!link) return std::nullopt;
        DefaultRoute result{link->name, std::nullopt};
        if (route->gateway) result.gateway = net::ipv4Text(*route->gateway);
        return result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tovrelin::app
