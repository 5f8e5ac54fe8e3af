#include "app/host_actions.h"

#include "app/terminal_sessions_model.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "ssh_access/ssh_errors.h"
#include "language/text_lookup.h"
#include "pairing/transport/pairing_error.h"
#include "platform/net/rtnetlink.h"

namespace tovrelin::app {

void DirectHostActions::restore(HostService& service, UserDefaults& defaults) {
    try {
        if (!defaults.contains("direct.sharingWanted")) {
            // The registry as its open left it: one that could not be opened is not tried again here.
            const auto state = service.snapshot().state;
            if (!state) {
                defaults.set("direct.sharingWanted", false);
                defaults.set("direct.remoteWanted", false);
            } else {
                const bool any = !state->devices.empty();
                defaults.set("direct.sharingWanted", any);
                defaults.set("direct.remoteWanted", any && service.hasKnownRouterNetworks());
            }
        }
    } catch (const std::exception&) {
        // Settings that cannot be written: the wishes read below are what could be stored.
    }
    if (defaults.boolean("direct.sharingWanted")) service.restore(defaults.boolean("direct.remoteWanted"));
}

void DirectHostActions::allowLocal(HostService& service, const std::function<pairing::DirectPairingLAN()>& findLAN,
                                   std::function<void(std::exception_ptr)> started) {
    if (service.snapshot().sharing) {
        if (started) started(nullptr);
        return;
    }
    std::optional<pairing::DirectPairingLAN> lan;
    try {
        lan = findLAN();
    } catch (const pairing::transport::PairingError&) {
        // The route named an interface, but it has no private address: the service is stopped
        // before the failure is reported, as a found route always stops it.
        service.stop();
        throw;
    } catch (const NoPrivateAddressError&) {
        service.stop();
        throw;
    }
    service.stop();
    // sshd's check of the options takes tens of milliseconds: the loop goes on meanwhile.
    service.startAsync(*lan, std::move(started));
}

pairing::DirectPairingLAN currentLAN() {
    // Not the SSH server's failure, nor the phone's advice about its own Wi-Fi: this computer
    // has no private address that a device at home could reach.
    const auto route = net::defaultIPv4Route();
    if (!route) throw NoPrivateAddressError();
    const auto link = net::link(route->interfaceIndex);
    if (!link || link->name.empty()) throw NoPrivateAddressError();
    try {
        return pairing::DirectPairingLAN::findInterface(link->name);
    } catch (const pairing::transport::PairingError&) {
        throw NoPrivateAddressError();
    }
}

void MacLoginItem::set(bool on, autostart::LoginItemService& item, UserDefaults& defaults) {
    defaults.set(decidedKey, true);
    try {
        if (on) {
            item.registerItem();
        } else {
            item.unregisterItem();
        }
    } catch (const std::exception&) {
        // The switch reads the real state back; nothing else to say.
    }
}

std::string DirectExternalAccessNotifications::deviceName(const std::optional<host_store::DirectHostState>& state,
                                                          const Uuid& deviceID) {
    if (state) {
        if (const auto* device = state->device(deviceID)) return device->name;
    }
    return "Tovrelin";
}

notify::NotificationRequest DirectExternalAccessNotifications::request(const ExternalLogin& login,
                                                                       const std::string& deviceName) {
    notify::NotificationRequest request;
    request.identifier = "direct-login-" + login.sessionID.string();
    request.title = language::L("집 밖에서 컴퓨터에 연결했습니다.", language::AppLanguage::current());
    request.body = deviceName + " \u00B7 " + login.sourceAddress;
    request.defaultSound = true;
    return request;
}

std::vector<std::uint16_t> webPreviewPorts(const UserDefaults& defaults) { return MacWebPreview::ports(defaults); }

std::optional<std::string> setAsideCorruptDefaults(const std::string& path) {
    std::string problem;
    try {
        fs::ReadChecks checks;
        checks.maxSize = 8 << 20;
        const auto bytes = fs::readFile(path, checks);
        if (!bytes) return std::nullopt;
        const Json parsed = parseJson(*bytes);
        if (parsed.is_object()) return std::nullopt;
        problem = "not a settings object";
    } catch (const std::exception& e) {
        problem = e.what();
    }
    const std::string aside = path + ".corrupt";
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        return "Settings file " + path + " could not be read (" + problem + ") nor moved aside (" +
               std::strerror(errno) + "); starting with default settings.";
    }
    return "Settings file " + path + " could not be read (" + problem + "); it was moved to " + aside +
           " and default settings are used.";
}

}  // namespace tovrelin::app
