#pragma once
// The errors of a pairing. Each case carries the message the user sees; the same case travels as
// its raw value in the "error" member of a pairing reply.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace tovrelin::pairing::transport {

enum class PairingErrorCase { invalid, expired, unavailable, rejected, occupied };

class PairingError : public CaseError<PairingErrorCase> {
public:
    explicit PairingError(PairingErrorCase errorCase);

    static PairingError invalid() { return PairingError(PairingErrorCase::invalid); }
    static PairingError expired() { return PairingError(PairingErrorCase::expired); }
    static PairingError unavailable() { return PairingError(PairingErrorCase::unavailable); }
    static PairingError rejected() { return PairingError(PairingErrorCase::rejected); }
    static PairingError occupied() { return PairingError(PairingErrorCase::occupied); }

    std::string_view rawValue() const { return rawValueOf(errorCase()); }
    // The English message; never empty.
    std::string_view errorDescription() const { return descriptionOf(errorCase()); }

    static std::string_view rawValueOf(PairingErrorCase errorCase);
    static std::string_view descriptionOf(PairingErrorCase errorCase);
    // Case-sensitive; nothing for any other text.
    static std::optional<PairingErrorCase> fromRawValue(std::string_view text);

    friend bool operator==(const PairingError& a, const PairingError& b) { return a.errorCase() == b.errorCase(); }
};

// JSON form: the raw value as a single string. Reading any other value throws JsonError.
Json pairingErrorToJson(PairingErrorCase errorCase);
PairingErrorCase pairingErrorFromJson(const Json& value);

}  // namespace tovrelin::pairing::transport
