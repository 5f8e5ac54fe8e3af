#pragma once
// The decisions of the settings window, kept apart from its widgets so they can be checked one
// case at a time: the presented outside-access state, the device rows and their help texts, the
// screen rows' enabling rules and the router page address.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "app/settings_types.h"
#include "pairing/pairing_lan.h"

namespace tovrelin::app {

// Which of the four outside-access states the access tab and the guide show. A failed router
// mapping still counts as ready while the hole-punch path runs.
DirectExternalPresentationState presentedState(RouterMappingState state, bool punchAvailable);

// One row per paired device, in registry order, with its last outside login when there is one.
std::vector<DirectDeviceSettingsItem> deviceItems(const HostSnapshot& host);

// The access picker's tooltip, Korean lines joined by a line break (looked up line by line).
std::vector<std::string> accessHelpLines(pairing::DirectDeviceAccess access);

struct ScreenRowsEnabled {
    bool view = false;
    bool control = false;
    bool clipboard = false;
    bool operator==(const ScreenRowsEnabled&) const = default;
};
ScreenRowsEnabled screenRowsEnabled(bool connectionAllowed, bool viewAllowed, bool controlAllowed);

enum class ScreenStatusRow { connected, waiting, off };
ScreenStatusRow screenStatusRow(bool connected, bool viewAllowed);

// The default route as the kernel gives it: the interface's name and the gateway, when any.
struct DefaultRoute {
    std::string interfaceName;
    std::optional<std::string> gateway;
};

// Whether a default route over this interface can lead to a home router's page: wired and
// wireless Ethernet ("en…", "eth…", "wl…") and bridges ("br…", "bridge…"); never a tunnel, a
// point-to-point link or a virtual pair.
bool routerInterface(std::string_view name);

// "http://<gateway>" when the route runs over such an interface and the gateway is a private
// address inside that interface's LAN (not its network or broadcast address); nothing otherwise.
// `lanOf` finds the interface's LAN and throws when it has none.
std::optional<std::string> routerPageURL(const std::optional<DefaultRoute>& route,
                                         const std::function<pairing::DirectPairingLAN(std::string_view)>& lanOf);

// The default route read over rtnetlink; nothing when there is none or the kernel cannot be asked.
std::optional<DefaultRoute> systemDefaultRoute();

}  // namespace tovrelin::app
