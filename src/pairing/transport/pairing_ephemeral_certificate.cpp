/*
 * Writes a self-signed X.509 certificate for a P-256 key directly as DER bytes. tag() wraps
 * content in its identifier and length, so structures are built from the inside out, and make()
 * puts the parts together, signs them and wraps the result. OpenSSL is used just to read the
 * public point and to sign. Failures such as a wrong kind of key or a date that cannot be written
 * surface as PairingError::unavailable.
 */
#include "pairing/transport/pairing_ephemeral_certificate.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing::transport::PairingEphemeralCertificate {

namespace {

// DER identifier bytes. The 0x20 bit marks a value made of other values, which is why SEQUENCE and
// SET are 0x30 and 0x31.
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kObjectIdentifier = 0x06;
constexpr std::uint8_t kUtf8String = 0x0C;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;
// Context tags 0 and 3 wrap the version and the extensions in the signed part.
constexpr std::uint8_t kContext0 = 0xA0;
constexpr std::uint8_t kContext3 = 0xA3;

constexpr std::string_view kCommonName = "Tovrelin local pairing";

// 1.2.840.10045.4.3.2 ecdsa-with-SHA256, 2.5.4.3 commonName, 1.2.840.10045.2.1 id-ecPublicKey,
// 1.2.840.10045.3.1.7 prime256v1.
const Bytes kEcdsaWithSha256{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const Bytes kCommonNameOid{0x55, 0x04, 0x03};
const Bytes kEcPublicKeyOid{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes kPrime256v1Oid{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// keyUsage (critical, digitalSignature), extKeyUsage (serverAuth), basicConstraints (critical, no CA).
const Bytes kExtensions{0x30, 0x0E, 0x06, 0x03, 0x55, 0x1D, 0x0F, 0x01, 0x01, 0xFF, 0x04, 0x04, 0x03,
                        0x02, 0x07, 0x80, 0x30, 0x13, 0x06, 0x03, 0x55, 0x1D, 0x25, 0x04, 0x0C, 0x30,
                        0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01, 0x30, 0x0C,
                        0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF, 0x04, 0x02, 0x30, 0x00};

// The parts are views, often of temporaries in the call itself; those live until the full
// expression ends, and the bytes are copied out before that.
Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView part : parts) append(out, part);
    return out;
}

ByteView view(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Used inside the signed part and again beside the signature, where X.509 requires the same value.
// The ECDSA identifier takes no parameters, so no NULL follows the OID.
Bytes algorithmIdentifier() { return tag(kSequence, tag(kObjectIdentifier, kEcdsaWithSha256)); }

Bytes name() {
    const Bytes attribute =
        tag(kSequence, concat({tag(kObjectIdentifier, kCommonNameOid), tag(kUtf8String, view(kCommonName))}));
    return tag(kSequence, tag(kSet, attribute));
}

// Frees the digest context on every way out of signSha256, including the early returns.
struct PkeyContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The 65-byte uncompressed point of a P-256 key; nothing for any other key.
std::optional<Bytes> uncompressedPoint(EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return std::nullopt;
    char group[64] = {};
    std::size_t groupLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
        std::string_view(group, groupLength) != "prime256v1") {
        return std::nullopt;
    }
    // One byte 0x04 followed by 32 bytes each of X and Y. A compressed point is 33 bytes and
    // starts with 0x02 or 0x03, so the check below refuses it.
    Bytes point(65);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &length) !=
            1 ||
        length != 65 || point[0] != 0x04) {
        return std::nullopt;
    }
    return point;
}

std::optional<Bytes> signSha256(EVP_PKEY* key, ByteView message) {
    std::unique_ptr<EVP_MD_CTX, PkeyContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return std::nullopt;
    // The first call, without a buffer, gives the largest size the signature can have; the second
    // one signs.
    std::size_t length = 0;
    if (EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) return std::nullopt;
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
        return std::nullopt;
    }
    // An ECDSA signature is itself DER and varies in length with its two integers, so the unused
    // end must be cut off or it would land in the certificate.
    signature.resize(length);
    return signature;
}

}  // namespace

Bytes tag(std::uint8_t identifier, ByteView content) {
    Bytes out{identifier};
    const std::size_t length = content.size();
    // Lengths up to 127 take a single byte. Longer ones take 0x80 plus the number of length bytes,
    // then the length big-endian without leading zeros: 300 becomes 82 01 2C.
    if (length < 128) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        Bytes lengthBytes;
        for (std::size_t rest = length; rest > 0; rest >>= 8) {
            lengthBytes.insert(lengthBytes.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        }
        out.push_back(static_cast<std::uint8_t>(0x80 + lengthBytes.size()));
        append(out, lengthBytes);
    }
    append(out, content);
    return out;
}

Bytes time(double secondsSince1970) {
    // Converting NaN or infinity to an integer is undefined, so they are refused first.
    if (!std::isfinite(secondsSince1970)) throw PairingError::unavailable();
    // Rounds down, also before 1970: -0.5 becomes -1.
    const auto seconds = static_cast<std::time_t>(std::floor(secondsSince1970));
    std::tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr) throw PairingError::unavailable();
    const long year = long(parts.tm_year) + 1900;
    if (year < 0 || year > 9999) throw PairingError::unavailable();
    char text[32];
    // X.509 wants UTCTime with a two-digit year through 2049 and GeneralizedTime after it. Second
    // 0 gives 700101000000Z under tag 0x17.
    if (year >= 1950 && year <= 2049) {
        std::snprintf(text, sizeof text, "%02ld%02d%02d%02d%02d%02dZ", year % 100, parts.tm_mon + 1, parts.tm_mday,
                      parts.tm_hour, parts.tm_min, parts.tm_sec);
        return tag(kUtcTime, view(text));
    }
    std::snprintf(text, sizeof text, "%04ld%02d%02d%02d%02d%02dZ", year, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return tag(kGeneralizedTime, view(text));
}

Bytes serialNumber(ByteView random16) {
    Bytes serial(random16.begin(), random16.end());
    if (serial.size() != 16) throw PairingError::unavailable();
    // A set top bit would make the DER integer negative; the low bit set next keeps the serial
    // from being zero.
    serial.front() &= 0x7F;
    serial.back() |= 0x01;
    // DER integers must be minimal, so a leading zero goes unless the next byte has its top bit
    // set: 00 7F loses the zero, 00 80 keeps it as the sign.
    std::size_t start = 0;
    while (start + 1 < serial.size() && serial[start] == 0x00 && (serial[start + 1] & 0x80) == 0) ++start;
    return Bytes(serial.begin() + long(start), serial.end());
}

Bytes make(const crypto::Key& key, double nowSince1970) {
    const auto point = uncompressedPoint(key.get());
    if (!point) throw PairingError::unavailable();

    Bytes random;
    // Turns a failure of the random source into the same error as the other failures here.
    try {
        random = crypto::randomBytes(16);
    } catch (const std::exception&) {
        throw PairingError::unavailable();
    }

    // The value 2 stands for version 3, the version that allows extensions.
    const Bytes version = tag(kContext0, tag(kInteger, Bytes{0x02}));
    const Bytes issuer = name();
    // Starting five minutes early allows for a peer whose clock runs somewhat behind; the end is
    // one day ahead.
    const Bytes validity = tag(kSequence, concat({time(nowSince1970 - 300), time(nowSince1970 + 86400)}));
    // The zero byte before the point is the bit string's count of unused bits; the signature below
    // needs it too.
    const Bytes subjectPublicKeyInfo =
        tag(kSequence, concat({tag(kSequence, concat({tag(kObjectIdentifier, kEcPublicKeyOid),
                                                      tag(kObjectIdentifier, kPrime256v1Oid)})),
                               tag(kBitString, concat({Bytes{0x00}, *point}))}));
    const Bytes extensions = tag(kContext3, tag(kSequence, kExtensions));
    // The order of the fields is fixed by X.509. The same name stands as issuer and as subject, as
    // the certificate is signed with its own key.
    const Bytes tbsCertificate =
        tag(kSequence, concat({version, tag(kInteger, serialNumber(random)), algorithmIdentifier(), issuer, validity,
                               issuer, subjectPublicKeyInfo, extensions}));

    // The signature covers these exact bytes, header included, so they are placed below unchanged
    // and not built a second time.
    const auto signature = signSha256(key.get(), tbsCertificate);
    if (!signature) throw PairingError::unavailable();
    return tag(kSequence,
               concat({tbsCertificate, algorithmIdentifier(), tag(kBitString, concat({Bytes{0x00}, *signature}))}));
}

}  // namespace tovrelin::pairing::transport::PairingEphemeralCertificate
