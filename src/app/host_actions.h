#pragma once
// Shell operations shared by the delegate, the panel and the first-run view.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/services.h"
#include "base/defaults.h"
#include "platform/autostart/autostart.h"
#include "platform/notify/user_notifications.h"

namespace tovrelin::app {

namespace DirectHostActions {

// Brings back what the user last wanted; on the very first start seeds the wishes from the
// registry. Never fails.
void restore(HostService& service, UserDefaults& defaults);

// Switches Mac connections on for the network the machine uses now, without waiting for the
// start: finding the network fails here (thrown); the start's outcome reaches `started` on the loop,
// and its failure is also the host's message. While sharing, `started` hears success at once.
void allowLocal(HostService& service, const std::function<pairing::DirectPairingLAN()>& currentLAN,
                std::function<void(std::exception_ptr error)> started = {});

}  // namespace DirectHostActions

// The LAN of the interface that carries the default route (read from the kernel). Throws
// NoPrivateAddressError without a default route, or when that interface has no private IPv4
// address.
pairing::DirectPairingLAN currentLAN();

// The computer has no private IPv4 address on the network it uses (no default route, or none on
// its interface): nothing on the local network can reach it. The message is the kind, which the
// windows show as a sentence.
class NoPrivateAddressError : public std::runtime_error {
public:
    static constexpr const char* kKind = "DirectPairingLAN.noPrivateAddress";
    NoPrivateAddressError() : std::runtime_error(kKind) {}
};

namespace MacLoginItem {
inline constexpr const char* decidedKey = "loginItem.decided";
// Records that the choice was made, then registers or removes the item; its failure is dropped.
void set(bool on, autostart::LoginItemService& item, UserDefaults& defaults);
}  // namespace MacLoginItem

namespace DirectExternalAccessNotifications {
// The device's name in the registry, "Tovrelin" when it is not (or no longer) there.
std::string deviceName(const std::optional<host_store::DirectHostState>& state, const Uuid& deviceID);
notify::NotificationRequest request(const ExternalLogin& login, const std::string& deviceName);
}  // namespace DirectExternalAccessNotifications

// The web-preview ports from user defaults: none unless "webPreviewEnabled" is true; the list in
// "webPreviewPorts" (a default list when absent); none when that list does not parse.
std::vector<std::uint16_t> webPreviewPorts(const UserDefaults& defaults);

// A user-defaults file that cannot be read as settings is moved aside (same folder, ".corrupt"
// appended) so the application starts on defaults; the text says what happened, for the log and
// the user. Nothing when the file is missing or sound.
std::optional<std::string> setAsideCorruptDefaults(const std::string& path);

}  // namespace tovrelin::app
