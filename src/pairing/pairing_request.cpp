/*
 * Turns pairing requests and replies into JSON and back, checks a request's fields and derives the
 * code the user compares. Decoding settles types and known action or state names and throws on a
 * mismatch. Whether the values are acceptable is left to validate, which the receiver must call
 * separately. The text forms of actions and states are part of the wire format, so both sides have
 * to agree on them.
 */
#include "pairing/pairing_request.h"

#include <cstdio>

#include "base/crypto.h"
#include "pairing/protocol.h"
#include "pairing/transport/pairing_ssh.h"
#include "pairing/transport/pairing_validation.h"

namespace tovrelin::pairing {

using namespace pairing::transport;

// Fills in version 1 and checks nothing, so an unacceptable name or key goes unnoticed until
// validate runs.
DirectPairingRequest DirectPairingRequest::make(Action action, std::string token, const Uuid& requestID,
                                                std::string name, std::string kind, std::string publicKey) {
    return DirectPairingRequest{
        1, action, std::move(token), requestID, std::move(name), std::move(kind), std::move(publicKey)};
}

// The kind must match exactly, including case. A version other than 1 decodes without complaint
// and is refused here.
void DirectPairingRequest::validate() const {
    if (version != 1 || !PairingValidation::key(token) || !PairingValidation::name(name) ||
        (kind != "iPhone" && kind != "iPad") || !PairingSSH::validDeviceKey(publicKey)) {
        throw PairingError::invalid();
    }
}

// The order of the fields and the separators must be the same on both sides, or the codes differ.
// The action is left out, so join, poll and acknowledge of one pairing give the same code.
std::string DirectPairingRequest::verificationCode() const {
    const std::string text = std::string(kVerificationCodePrefix) + token + "|" + requestID.string() + "|" + publicKey +
                             "|" + name + "|" + kind;
    return verificationCode(crypto::sha256(toBytes(text)));
}

std::string DirectPairingRequest::verificationCode(ByteView digest) {
    std::uint32_t value = 0;
    // For example, 00 0F 42 41 gives 1000001, which modulo 1000000 is 1 and prints as "000001". A
    // digest shorter than four bytes uses what there is, and an empty one gives "000000".
    for (std::size_t i = 0; i < 4 && i < digest.size(); ++i) value = (value << 8) | digest[i];
    char text[8];
    std::snprintf(text, sizeof text, "%06u", unsigned(value % 1000000));
    return text;
}

std::string_view DirectPairingRequest::actionText(Action action) {
    switch (action) {
        case Action::join: return "join";
        case Action::poll: return "poll";
        case Action::acknowledge: return "acknowledge";
    }
    return "join";
}

std::optional<DirectPairingRequest::Action> DirectPairingRequest::actionFromText(std::string_view text) {
    // Searches through actionText, so each spelling is written once. A new action has to be added
    // to this list too, or its text is refused as unknown.
    for (Action action : {Action::join, Action::poll, Action::acknowledge}) {
        if (actionText(action) == text) return action;
    }
    return std::nullopt;
}

Json DirectPairingRequest::toJson() const {
    return Json{{"version", version},    {"action", std::string(actionText(action))},
                {"token", token},        {"requestID", requestID.string()},
                {"name", name},          {"kind", kind},
                {"publicKey", publicKey}};
}

DirectPairingRequest DirectPairingRequest::fromJson(const Json& value) {
    JsonObjectReader reader(value);
    DirectPairingRequest request;
    request.version = reader.integer("version");
    const std::string action = reader.string("action");
    const auto parsed = actionFromText(action);
    if (!parsed) throw JsonError("action: unknown action \"" + action + "\"");
    request.action = *parsed;
    request.token = reader.string("token");
    request.requestID = reader.uuid("requestID");
    request.name = reader.string("name");
    request.kind = reader.string("kind");
    request.publicKey = reader.string("publicKey");
    return request;
}

std::string_view DirectPairingReply::stateText(State state) {
    switch (state) {
        case State::waiting: return "waiting";
        case State::approved: return "approved";
        case State::finished: return "finished";
        case State::failed: return "failed";
    }
    return "failed";
}

std::optional<DirectPairingReply::State> DirectPairingReply::stateFromText(std::string_view text) {
    for (State state : {State::waiting, State::approved, State::finished, State::failed}) {
        if (stateText(state) == text) return state;
    }
    return std::nullopt;
}

// An absent registration or error leaves its key out altogether instead of writing null.
Json DirectPairingReply::toJson() const {
    Json json{{"state", std::string(stateText(state))}};
    if (registration) json["registration"] = registration->toJson();
    if (error) json["error"] = pairingErrorToJson(*error);
    return json;
}

DirectPairingReply DirectPairingReply::fromJson(const Json& value) {
    JsonObjectReader reader(value);
    DirectPairingReply reply;
    const std::string state = reader.string("state");
    const auto parsed = stateFromText(state);
    if (!parsed) throw JsonError("state: unknown state \"" + state + "\"");
    reply.state = *parsed;
    // Registration and error are read whatever the state is, so a caller should go by the state
    // and not by which of them is present.
    if (const Json* registration = reader.optionalValue("registration")) {
        reply.registration = DirectMacRegistration::fromJson(*registration);
    }
    if (const Json* error = reader.optionalValue("error")) reply.error = pairingErrorFromJson(*error);
    return reply;
}

}  // namespace tovrelin::pairing
