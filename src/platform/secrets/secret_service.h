#pragma once
// Generic-password items in the Secret Service of the user's session (gnome-keyring, KWallet's
// bridge, KeePassXC ...), through libsecret. Nothing here ever asks the user: a locked keyring,
// a missing default collection or a missing service is an error, never a prompt.

#include <map>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"

namespace tovrelin::secrets {

class SecretServiceError : public Error {
public:
    using Error::Error;
};

class SecretService {
public:
    using Attributes = std::map<std::string, std::string>;

    // The session bus of DBUS_SESSION_BUS_ADDRESS, else the $XDG_RUNTIME_DIR/bus socket; a
    // missing bus is an error, never autolaunched.
    SecretService() = default;

    // The secret of the first item with exactly these attributes (under the schema), or nullopt.
    // Throws SecretServiceError when the service cannot be used or the item is locked.
    std::optional<Bytes> read(const Attributes& attributes) const;
    // Replaces the item's secret, or creates the item in the default collection. Throws
    // SecretServiceError when the service, the item or the collection cannot be used unprompted.
    void write(const Attributes& attributes, const std::string& label, ByteView secret) const;
    // Deletes every item with exactly these attributes; none is no error. Throws SecretServiceError.
    void remove(const Attributes& attributes) const;

    // The schema name items are filed under; its attributes are the keys of `attributes`.
    static constexpr const char* schemaName = "dev.tovrelin.SigningKey";
};

}  // namespace tovrelin::secrets
