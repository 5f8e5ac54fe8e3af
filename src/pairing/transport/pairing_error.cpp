/*
 * Translates pairing error cases to and from their wire text and supplies the message shown to the
 * user. One table holds both strings for each case. The lookups by case go through entry, while
 * fromRawValue searches the same table by text, so the two directions cannot drift apart. The JSON
 * functions are thin layers over these lookups.
 */
#include "pairing/transport/pairing_error.h"

#include <array>

namespace tovrelin::pairing::transport {

namespace {

// The views point at string literals, so what the lookups return stays valid for the whole run.
struct Entry {
    PairingErrorCase errorCase;
    std::string_view rawValue;
    std::string_view description;
};

// A new case needs its own row and a larger array size. The raw values must stay distinct, since
// fromRawValue returns the first match.
constexpr std::array<Entry, 5> kEntries{{
    {PairingErrorCase::invalid, "invalid",
     "The pairing details could not be verified. Scan a new QR from your home Mac."},
    {PairingErrorCase::expired, "expired", "This invitation expired. Show a new QR on your home Mac."},
    {PairingErrorCase::unavailable, "unavailable",
     "Cannot reach your home Mac. Join the same home Wi-Fi, allow local network access, and try again."},
    {PairingErrorCase::rejected, "rejected", "The Mac declined pairing. Show a new QR to try again."},
    {PairingErrorCase::occupied, "occupied", "Another device is using this invitation. Show a new QR."},
}};

const Entry& entry(PairingErrorCase errorCase) {
    for (const Entry& candidate : kEntries) {
        if (candidate.errorCase == errorCase) return candidate;
    }
    // A value outside the table is treated as invalid, so callers always get a usable entry.
    return kEntries[0];
}

}  // namespace

PairingError::PairingError(PairingErrorCase errorCase)
    : CaseError<PairingErrorCase>(errorCase, std::string(descriptionOf(errorCase))) {}

std::string_view PairingError::rawValueOf(PairingErrorCase errorCase) { return entry(errorCase).rawValue; }

std::string_view PairingError::descriptionOf(PairingErrorCase errorCase) { return entry(errorCase).description; }

std::optional<PairingErrorCase> PairingError::fromRawValue(std::string_view text) {
    for (const Entry& candidate : kEntries) {
        if (candidate.rawValue == text) return candidate.errorCase;
    }
    return std::nullopt;
}

Json pairingErrorToJson(PairingErrorCase errorCase) { return Json(std::string(PairingError::rawValueOf(errorCase))); }

// The match is exact: "expired" gives the expired case, while "Expired" throws with the text
// quoted.
PairingErrorCase pairingErrorFromJson(const Json& value) {
    const std::string text = jsonString(value, "error");
    if (auto errorCase = PairingError::fromRawValue(text)) return *errorCase;
    throw JsonError("error: unknown pairing error \"" + text + "\"");
}

}  // namespace tovrelin::pairing::transport
