/*
 * Builds, checks and serialises what a device receives when pairing ends. There are two levels of
 * checking: the registration on its own, and its match with the invitation and the device's key.
 * make applies the first, while fromJson leaves it to the caller, who has to call validate after
 * decoding.
 */
#include "pairing/mac_registration.h"

#include "pairing/pairing_invitation.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_validation.h"

namespace tovrelin::pairing {

using namespace pairing::transport;

DirectMacRegistration DirectMacRegistration::make(std::string name, const Uuid& deviceID, DirectMacProfile profile,
                                                  std::string localHost, std::uint16_t localPort,
                                                  std::optional<DirectDeviceAccess> access) {
    DirectMacRegistration registration{std::move(name),      deviceID,  std::move(profile),
                                       std::move(localHost), localPort, access};
    registration.validate();
    return registration;
}

void DirectMacRegistration::validate() const {
    // The profile goes first, so a broken one surfaces as DirectMacProfileError before the
    // registration's own fields are looked at.
    profile.validate();
    if (!PairingValidation::name(name) || !PairingValidation::privateIPv4(localHost) || localPort <= 1023) {
        throw PairingError::invalid();
    }
}

void DirectMacRegistration::validate(const DirectPairingInvitation& invitation,
                                     std::string_view devicePublicKey) const {
    validate();
    // deviceID, localPort and access are not compared, since nothing here gives a value to hold
    // them against.
    if (profile.macID != invitation.macID || profile.username != invitation.username ||
        profile.hostPublicKey != invitation.hostPublicKey || profile.devicePublicKey != devicePublicKey ||
        localHost != invitation.host || name != invitation.name) {
        throw PairingError::invalid();
    }
}

DirectMacProfile DirectMacRegistration::connectionProfile(bool local) const {
    // The public fields may have changed since construction, so they are checked again before a
    // profile is handed out.
    validate();
    if (!local) return profile;
    return DirectMacProfile::make(profile.macID, localHost, localPort, profile.username, profile.hostPublicKey,
                                  profile.devicePublicKey);
}

Json DirectMacRegistration::toJson() const {
    Json json{{"name", name},
              {"deviceID", deviceID.string()},
              {"profile", profile.toJson()},
              {"localHost", localHost},
              {"localPort", localPort}};
    // An unset access is left out rather than written as null, and fromJson turns the missing
    // member back into an unset one.
    if (access) json["access"] = std::string(access->text());
    return json;
}

DirectMacRegistration DirectMacRegistration::fromJson(const Json& value) {
    JsonObjectReader reader(value);
    std::optional<DirectDeviceAccess> access;
    if (auto text = reader.optionalString("access")) {
        access = DirectDeviceAccess::fromText(*text);
        // An unknown text is an error, not the same as a missing member.
        if (!access) throw JsonError(reader.path() + "access: unknown access \"" + *text + "\"");
    }
    // A localPort of 80 decodes without complaint and is refused by validate, which wants at least
    // 1024.
    return DirectMacRegistration{reader.string("name"),
                                 reader.uuid("deviceID"),
                                 DirectMacProfile::fromJson(reader.object("profile").json()),
                                 reader.string("localHost"),
                                 static_cast<std::uint16_t>(reader.integer("localPort", 0, 65535)),
                                 access};
}

}  // namespace tovrelin::pairing
