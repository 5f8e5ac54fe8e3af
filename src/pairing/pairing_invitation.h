#pragma once
// Everything a device needs to reach and trust the Mac for one pairing, shown as a QR code either
// as JSON text or as a web link that carries the same JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/uuid.h"
#include "pairing/protocol.h"

namespace tovrelin::pairing {

// The parts of an absolute URL that the link form looks at. Parsing follows RFC 3986 and refuses
// characters a URL may not hold (spaces, non-ASCII, a second "#").
struct ParsedURL {
    std::string scheme;
    std::string host;  // as written (letter case kept), without brackets, user or port
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    static std::optional<ParsedURL> parse(std::string_view text);
};

struct DirectPairingInvitation {
    static constexpr std::string_view kType = "tovrelin-direct-pairing";
    static constexpr std::string_view linkHost = kPairingLinkHost;
    static constexpr std::string_view linkPath = kPairingLinkPath;

    static constexpr std::size_t kMaximumJson = 3072;
    static constexpr std::size_t kMaximumScanned = 4600;
    static constexpr std::size_t kMaximumFragment = 4200;
    static constexpr double kMaximumLifetime = 310;

    std::string type = std::string(kType);
    std::int64_t version = 1;
    Uuid macID;
    std::string name;
    std::string username;
    std::string hostPublicKey;
    std::string host;
    std::uint16_t port = 0;
    std::string certificateSHA256;
    std::string token;
    double expiresAt = 0;  // seconds since 2001-01-01 UTC

    // Fills type and version; does not validate.
    static DirectPairingInvitation make(const Uuid& macID, std::string name, std::string username,
                                        std::string hostPublicKey, std::string host, std::uint16_t port,
                                        std::string certificateSHA256, std::string token, double expiresAt);

    // `now` in seconds since 2001-01-01. Throws PairingError: invalid for a bad field, expired
    // unless `now` < expiresAt <= `now` + 310.
    void validate(double now) const;

    // The QR text (JSON) and the link form; both validate against the clock's wall time first, so an
    // expired invitation cannot be shown.
    std::string encoded(const Clock& clock = Clock::system()) const;
    std::string link(const Clock& clock = Clock::system()) const;

    Json toJson() const;

    // Either form, from a scanned text.
    static DirectPairingInvitation decode(std::string_view scanned, double now);
    // The JSON form. A malformed text throws the parser's JsonError, a missing or mistyped member
    // the reader's JsonError, everything else PairingError.
    static DirectPairingInvitation decodeJson(std::string_view text, double now);
    // The link form.
    static DirectPairingInvitation decodeLink(const ParsedURL& link, double now);

    bool operator==(const DirectPairingInvitation&) const = default;
};

}  // namespace tovrelin::pairing
