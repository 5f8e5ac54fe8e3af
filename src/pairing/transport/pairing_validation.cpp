#include "pairing/transport/pairing_validation.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/unicode_controls.h"
#include "pairing/transport/unicode_text.h"

namespace tovrelin::pairing::transport::PairingValidation {

std::optional<std::uint32_t> ipv4(std::string_view text) {
    std::uint32_t result = 0;
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (++parts > 4 || part.empty() || part.size() > 3) return std::nullopt;
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        std::uint32_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + std::uint32_t(c - '0');
        }
        if (value > 255) return std::nullopt;
        result = (result << 8) | value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return result;
}

bool isPrivateIPv4(std::uint32_t address) {
    return (address >> 24) == 10 || (address >> 20) == 0xAC1 || (address >> 16) == 0xC0A8;
}

bool privateIPv4(std::string_view text) {
    const auto address = ipv4(text);
    return address && isPrivateIPv4(*address);
}

bool key(std::string_view text) {
    const auto bytes = base64Decode(text);
    return bytes && bytes->size() == 32 && base64Encode(*bytes) == text;
}

bool name(std::string_view text) {
    if (text.empty()) return false;
    // The byte cap keeps a registry of many devices within what its readers accept, whatever the
    // script; it also bounds the work below.
    if (text.size() > kMaximumNameBytes || !isValidUtf8(text)) return false;
    if (graphemeCount(text, kMaximumNameCharacters) > kMaximumNameCharacters) return false;
    if (trimWhitespaceAndNewlines(text).size() != text.size()) return false;
    if (hasControlOrFormatScalar(text)) return false;
    return true;
}

bool publicKey(std::string_view text) {
    if (!key(text)) return false;
    try {
        const auto raw = base64Decode(text);
        const auto peer = crypto::X25519PublicKey::fromRaw(*raw);
        (void)crypto::X25519PrivateKey::generate().sharedSecret(peer);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tovrelin::pairing::transport::PairingValidation
