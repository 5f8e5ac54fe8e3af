#pragma once
// The records of the pairing exchange: what a device asks and what the Mac answers, one of each per
// connection, plus the six-digit code both sides show so the user can compare them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json.h"
#include "base/uuid.h"
#include "pairing/mac_registration.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing {

struct DirectPairingRequest {
    enum class Action { join, poll, acknowledge };

    std::int64_t version = 1;
    Action action = Action::join;
    std::string token;
    Uuid requestID;
    std::string name;
    std::string kind;  // "iPhone" or "iPad"
    std::string publicKey;

    static DirectPairingRequest make(Action action, std::string token, const Uuid& requestID, std::string name,
                                     std::string kind, std::string publicKey);

    // Throws PairingError::invalid.
    void validate() const;

    // Six decimal digits from the digest of the token, request id, key, name and kind.
    std::string verificationCode() const;
    // The code of a digest: its first four bytes, big-endian, modulo one million.
    static std::string verificationCode(ByteView digest);

    Json toJson() const;
    static DirectPairingRequest fromJson(const Json& value);  // throws JsonError; does not validate

    static std::string_view actionText(Action action);
    static std::optional<Action> actionFromText(std::string_view text);

    bool operator==(const DirectPairingRequest&) const = default;
};

struct DirectPairingReply {
    enum class State { waiting, approved, finished, failed };

    State state = State::waiting;
    std::optional<DirectMacRegistration> registration;          // only with approved
    std::optional<pairing::transport::PairingErrorCase> error;  // only with failed

    static DirectPairingReply failed(pairing::transport::PairingErrorCase error) {
        return DirectPairingReply{State::failed, std::nullopt, error};
    }

    Json toJson() const;
    static DirectPairingReply fromJson(const Json& value);  // throws JsonError or DirectMacProfileError

    static std::string_view stateText(State state);
    static std::optional<State> stateFromText(std::string_view text);

    bool operator==(const DirectPairingReply&) const = default;
};

}  // namespace tovrelin::pairing
