#include "signed_records/endpoint_identity.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "pairing/connection_profile.h"
#include "pairing/transport/pairing_ssh.h"
#include "pairing/transport/unicode_text.h"

namespace tovrelin::signed_records {

namespace {

constexpr std::string_view kBeginArmour = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEndArmour = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::array<std::uint8_t, 15> kMagic{'o', 'p', 'e', 'n', 's', 's', 'h', '-', 'k', 'e', 'y', '-', 'v', '1', 0};
constexpr std::size_t kMaximumPadding = 8;

[[noreturn]] void invalid() { throw pairing::DirectMacProfileError::invalid(); }

// A forward-only cursor over the decoded key; every read past the end is a refusal.
class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}

    ByteView take(std::uint64_t count) {
        if (count > data_.size() - offset_) invalid();
        ByteView result = data_.subspan(offset_, std::size_t(count));
        offset_ += std::size_t(count);
        return result;
    }
    std::uint32_t integer() {
        ByteView bytes = take(4);
        return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 |
               std::uint32_t(bytes[3]);
    }
    ByteView string() { return take(integer()); }
    ByteView rest() { return take(data_.size() - offset_); }
    bool atEnd() const { return offset_ == data_.size(); }

private:
    ByteView data_;
    std::size_t offset_ = 0;
};

bool equals(ByteView bytes, std::string_view text) {
    return bytes.size() == text.size() && std::equal(bytes.begin(), bytes.end(), text.begin(),
                                                     [](std::uint8_t b, char c) { return b == std::uint8_t(c); });
}

// The length of the line break that starts at `index`, or 0. Line breaks are every newline of
// Unicode: LF, VT, FF, CR (a CR LF pair falls apart into two breaks, which changes nothing because
// empty lines are dropped), NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::size_t lineBreakAt(std::string_view text, std::size_t index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x0A && byte <= 0x0D) return 1;
    if (byte == 0xC2 && index + 1 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0x85) return 2;
    if (byte == 0xE2 && index + 2 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[index + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t length = lineBreakAt(text, index);
        if (length == 0) {
            ++index;
            continue;
        }
        if (index > start) lines.push_back(text.substr(start, index - start));
        index += length;
        start = index;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

crypto::Ed25519PrivateKey DirectEndpointIdentity::key(ByteView file, std::string_view expectedPublicKey) {
    if (file.size() > kMaximumFileSize) invalid();
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    if (!pairing::transport::isValidUtf8(text)) invalid();

    const std::vector<std::string_view> lines = nonEmptyLines(text);
    if (lines.size() < 2 || lines.front() != kBeginArmour || lines.back() != kEndArmour) invalid();
    std::string joined;
    for (std::size_t index = 1; index + 1 < lines.size(); ++index) joined.append(lines[index]);
    const std::optional<Bytes> decoded = base64Decode(joined);
    if (!decoded) invalid();

    if (decoded->size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), decoded->begin())) invalid();
    Reader outer(ByteView(*decoded).subspan(kMagic.size()));
    if (!equals(outer.string(), "none")) invalid();  // cipher
    if (!equals(outer.string(), "none")) invalid();  // key derivation
    if (!outer.string().empty()) invalid();          // key derivation options
    if (outer.integer() != 1) invalid();
    const ByteView publicBlob = outer.string();
    const ByteView privateSection = outer.string();
    if (!outer.atEnd()) invalid();

    Reader inner(privateSection);
    const std::uint32_t check = inner.integer();
    if (inner.integer() != check) invalid();
    if (!equals(inner.string(), "ssh-ed25519")) invalid();
    const ByteView publicKey = inner.string();
    const ByteView privateKey = inner.string();
    inner.string();  // comment
    if (publicKey.size() != 32 || privateKey.size() != 64 ||
        !std::equal(publicKey.begin(), publicKey.end(), privateKey.begin() + 32)) {
        invalid();
    }
    const ByteView padding = inner.rest();
    if (padding.size() > kMaximumPadding) invalid();
    for (std::size_t index = 0; index < padding.size(); ++index) {
        if (padding[index] != index + 1) invalid();
    }

    crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::fromRaw(privateKey.first(32));
    const Bytes derived = key.publicKey().raw();
    if (!std::equal(derived.begin(), derived.end(), publicKey.begin(), publicKey.end())) invalid();
    if (pairing::transport::PairingSSH::publicKey(publicKey) != expectedPublicKey) invalid();
    if ("ssh-ed25519 " + base64Encode(publicBlob) != expectedPublicKey) invalid();
    return key;
}

}  // namespace tovrelin::signed_records
