/*
 * Wraps OpenSSL's EVP interface to offer hashing, key derivation, signatures, key agreement and
 * authenticated encryption over plain byte buffers. The key classes each hold a reference-counted
 * EVP_PKEY: factories check the input before filling it in, and operations borrow the raw pointer
 * through requireKey. Shared helpers make the raw-key and signature calls for several algorithms.
 * Failed OpenSSL calls usually become a CryptoError through require and fail, which also empty the
 * error queue, while a signature that does not match is reported as false. ECDSA works in DER
 * internally, and the raw 64-byte form is converted at the edges.
 */
#include "base/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace tovrelin::crypto {
namespace {

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
constexpr std::size_t kX25519KeySize = 32;
constexpr std::size_t kAesKeySize = 32;
// This is also OpenSSL's default IV length for GCM, which is why neither sealing nor opening sets
// one. Another size would need an explicit IV-length call before the nonce is loaded.
constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;
// Width of a private scalar and also of each half, r and s, of a raw ECDSA signature.
constexpr std::size_t kP256ScalarSize = 32;
// One format byte 0x04 plus two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr std::size_t kP256X963Size = 65;
constexpr std::size_t kSha256Size = 32;
// The name OpenSSL reports for this curve; isP256 compares against it, so an alias such as "P-256"
// would not match here.
constexpr const char* kP256GroupName = SN_X9_62_prime256v1;

// Some OpenSSL calls treat a null pointer as "not given" even when the length is zero, so empty
// inputs are handed over as a pointer to this byte.
const unsigned char kEmpty = 0;
const unsigned char* dataOf(ByteView bytes) { return bytes.empty() ? &kEmpty : bytes.data(); }

// Drains OpenSSL's error queue into the message, so a stale entry never shows up in a later error.
std::string openSslReason() {
    std::string reason;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the reasons
    // are joined in the order they were raised.
    while (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        if (!reason.empty()) reason += "; ";
        reason += text;
    }
    return reason;
}

// Collects the queue before throwing; when OpenSSL left no reason, the message is just `what`,
// without empty parentheses.
[[noreturn]] void fail(const std::string& what) {
    std::string reason = openSslReason();
    throw CryptoError(reason.empty() ? what : what + " (" + reason + ")");
}

// Callers pass `call == 1` and not the bare result, because some OpenSSL functions report errors
// with negative values, which would count as true.
void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Guards OpenSSL calls that read a fixed number of bytes from a bare pointer. The message gives
// both sizes but no contents, so key bytes do not reach logs through it.
void requireSize(ByteView bytes, std::size_t expected, const char* what) {
    if (bytes.size() != expected) {
        // This path throws without going through fail, so the queue has to be emptied here.
        ERR_clear_error();
        throw CryptoError(std::string(what) + ": expected " + std::to_string(expected) + " bytes, got " +
                          std::to_string(bytes.size()));
    }
}

// Turns a holder whose key was never set into an exception before OpenSSL sees a null pointer. The
// result is borrowed: the caller must not free it or use it after the Key is gone.
evp_pkey_st* requireKey(const Key& key, const char* what) {
    if (!key) throw CryptoError(std::string(what) + ": no key");
    return key.get();
}

// The deleters from here on let unique_ptr release OpenSSL objects on every way out of a function,
// including the exceptions thrown by require.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
// Wipes the number before releasing it, because Bignum holds private scalars.
struct BnClearFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct GroupFree {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
// Also frees the r and s values the signature owns, so numbers handed over with ECDSA_SIG_set0
// must not be freed separately.
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bignum = std::unique_ptr<BIGNUM, BnClearFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// ---- Raw keys (Ed25519, X25519) -------------------------------------------------------------------

Key rawPrivateKey(int type, ByteView raw, std::size_t size, const char* what) {
    // Checked first so that a wrong length is reported with both sizes and not as a general
    // OpenSSL failure.
    requireSize(raw, size, what);
    Key key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
    require(bool(key), what);
    return key;
}

Key rawPublicKey(int type, ByteView raw, std::size_t size, const char* what) {
    requireSize(raw, size, what);
    Key key(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
    require(bool(key), what);
    return key;
}

Bytes getRawPublic(const Key& key, const char* what) {
    EVP_PKEY* pkey = requireKey(key, what);
    std::size_t length = 0;
    // With a null buffer OpenSSL only reports the size needed; the second call then fills a buffer
    // of that size and updates length to what was written.
    require(EVP_PKEY_get_raw_public_key(pkey, nullptr, &length) == 1, what);
    Bytes out(length);
    require(EVP_PKEY_get_raw_public_key(pkey, out.data(), &length) == 1, what);
    out.resize(length);
    return out;
}

Bytes getRawPrivate(const Key& key, const char* what) {
    EVP_PKEY* pkey = requireKey(key, what);
    std::size_t length = 0;
    require(EVP_PKEY_get_raw_private_key(pkey, nullptr, &length) == 1, what);
    Bytes out(length);
    require(EVP_PKEY_get_raw_private_key(pkey, out.data(), &length) == 1, what);
    out.resize(length);
    return out;
}

// Serves only key types that need no further parameter. P-256 also needs a curve name, so
// P256PrivateKey::generate makes its own call.
Key generateKey(const char* type, const char* what) {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    require(bool(key), what);
    return key;
}

// ---- Signatures ---------------------------------------------------------------------------------

// One-shot EVP_DigestSign; `digest` is null for Ed25519, which hashes internally.
Bytes digestSign(EVP_PKEY* pkey, const EVP_MD* digest, ByteView data, const char* what) {
    // Data is passed in a single call because Ed25519 has no incremental form in this interface.
    // The same path serves ECDSA, where the digest given here is applied to the data first.
    MdCtx ctx(EVP_MD_CTX_new());
    require(ctx != nullptr, what);
    require(EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, pkey) == 1, what);
    std::size_t length = 0;
    // This call yields an upper bound and signs nothing. For P-256 in DER that is 72 bytes: a
    // 2-byte header plus two integers of 2 + 33 bytes each.
    require(EVP_DigestSign(ctx.get(), nullptr, &length, dataOf(data), data.size()) == 1, what);
    Bytes signature(length);
    require(EVP_DigestSign(ctx.get(), signature.data(), &length, dataOf(data), data.size()) == 1, what);
    // The real DER signature is often shorter, for example 70 or 71 bytes, and leftover zeros
    // would be trailing bytes that ecdsaDERToRaw refuses.
    signature.resize(length);
    return signature;
}

// A bad or malformed signature is a "no", never an exception; only a broken context throws.
bool digestVerify(EVP_PKEY* pkey, const EVP_MD* digest, ByteView signature, ByteView data, const char* what) {
    MdCtx ctx(EVP_MD_CTX_new());
    require(ctx != nullptr, what);
    require(EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, pkey) == 1, what);
    // Returns 1 for a match, 0 for a mismatch and possibly a negative value for an unparsable
    // signature; only 1 counts as valid.
    int result = EVP_DigestVerify(ctx.get(), dataOf(signature), signature.size(), dataOf(data), data.size());
    // A refused signature may leave entries in the queue, and since this is not reported as an
    // error they are dropped here.
    ERR_clear_error();
    return result == 1;
}

// ---- P-256 helpers ------------------------------------------------------------------------------

Group p256Group() {
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    require(group != nullptr, "P-256 group unavailable");
    return group;
}

// Returns false for other key types, other curves and EC keys whose group name cannot be read, so
// callers can treat every such case as "not a P-256 key".
bool isP256(EVP_PKEY* pkey) {
    if (!EVP_PKEY_is_a(pkey, "EC")) return false;
    char name[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
        ERR_clear_error();
        return false;
    }
    return std::strcmp(name, kP256GroupName) == 0;
}

// The public point as 0x04 || X || Y, whatever form the key was read in.
Bytes uncompressedPoint(EVP_PKEY* pkey, const char* what) {
    std::size_t length = 0;
    require(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) == 1, what);
    Bytes encoded(length);
    require(
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &length) == 1,
        what);
    encoded.resize(length);
    // The common case needs no conversion. Testing the size first also keeps encoded[0] from being
    // read on an empty buffer.
    if (encoded.size() == kP256X963Size && encoded[0] == 0x04) return encoded;

    // Other encodings, such as the 33-byte compressed form, are decoded to a point, which recovers
    // Y from X, and written out again uncompressed.
    Group group = p256Group();
    Point point(EC_POINT_new(group.get()));
    require(point != nullptr, what);
    require(EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), nullptr) == 1, what);
    Bytes out(kP256X963Size);
    require(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                               nullptr) == kP256X963Size,
            what);
    return out;
}

// Builds an EC key from a parameter list. The selection says which parts to import:
// EVP_PKEY_PUBLIC_KEY for the public part, EVP_PKEY_KEYPAIR for the private scalar as well.
Key p256FromData(OSSL_PARAM* params, int selection, const char* what) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    require(ctx != nullptr, what);
    require(EVP_PKEY_fromdata_init(ctx.get()) == 1, what);
    EVP_PKEY* raw = nullptr;
    require(EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) == 1, what);
    // OpenSSL hands over a new reference through raw, and Key takes ownership of it without adding
    // another.
    return Key(raw);
}

// Full public-key validation: on the curve, not the point at infinity, of the group's order.
void requireValidPublicPoint(EVP_PKEY* pkey, const char* what) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    require(ctx != nullptr, what);
    require(EVP_PKEY_public_check(ctx.get()) == 1, what);
}

}  // namespace

// ---- Hashes, MACs, KDF, random ------------------------------------------------------------------

Bytes sha256(ByteView data) {
    Bytes out(kSha256Size);
    unsigned int length = 0;
    require(EVP_Digest(dataOf(data), data.size(), out.data(), &length, EVP_sha256(), nullptr) == 1, "SHA-256 failed");
    out.resize(length);
    return out;
}

// Accepts a key of any length: HMAC hashes keys longer than the 64-byte SHA-256 block and pads
// shorter ones with zeros.
Bytes hmacSha256(ByteView key, ByteView data) {
    const char* what = "HMAC-SHA256 failed";
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    require(mac != nullptr, what);
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    require(ctx != nullptr, what);
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 below makes OpenSSL measure the string itself.
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    // A null key means "keep the previous key", so an empty key goes in as a real pointer.
    require(EVP_MAC_init(ctx.get(), dataOf(key), key.size(), params) == 1, what);
    require(EVP_MAC_update(ctx.get(), dataOf(data), data.size()) == 1, what);
    Bytes out(kSha256Size);
    std::size_t length = 0;
    require(EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1, what);
    out.resize(length);
    return out;
}

// Runs both HKDF steps, extract and expand, in one derive call. The same inputs always give the
// same bytes, and a shorter output is a prefix of a longer one, so separate keys need different
// info values.
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t outputLength) {
    const char* what = "HKDF-SHA256 failed";
    // HKDF numbers its output blocks with one byte, so it stops at 255 blocks of 32 bytes: 8160
    // bytes pass and 8161 throw.
    if (outputLength > 255 * kSha256Size) {
        throw CryptoError("HKDF-SHA256: at most " + std::to_string(255 * kSha256Size) +
                          " bytes can be derived, asked for " + std::to_string(outputLength));
    }
    // Nothing is asked for, so an empty result is returned before OpenSSL is given a zero-length
    // output.
    if (outputLength == 0) return {};
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    require(kdf != nullptr, what);
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    require(ctx != nullptr, what);

    char digestName[] = "SHA256";
    // OSSL_PARAM wants non-const pointers; OpenSSL copies and never writes through them.
    auto octets = [](const char* name, ByteView bytes) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(dataOf(bytes)), bytes.size());
    };
    // Room for digest, key, salt, info and the end marker. Adding a parameter means enlarging this
    // array.
    OSSL_PARAM params[5];
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    params[count++] = octets(OSSL_KDF_PARAM_KEY, inputKey);
    // An absent salt is the same as HashLen zero bytes, which is what HKDF defines for an empty one.
    if (!salt.empty()) params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[count] = OSSL_PARAM_construct_end();

    Bytes out(outputLength);
    require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, what);
    return out;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes takes an int, so larger requests are filled in pieces of at most INT_MAX
        // bytes. A count of zero skips the loop and returns an empty buffer.
        int chunk = int(std::min<std::size_t>(count - done, INT_MAX));
        require(RAND_bytes(out.data() + done, chunk) == 1, "secure random source failed");
        done += std::size_t(chunk);
    }
    return out;
}

// The time taken does not depend on where the contents differ, but a length mismatch returns at
// once, so the lengths themselves are not hidden.
bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Key ----------------------------------------------------------------------------------------

Key::Key(evp_pkey_st* adopted) : key_(adopted) {}

// Copies share one EVP_PKEY and only its reference count goes up; no key material is duplicated.
// Copying an empty Key gives another empty Key.
Key::Key(const Key& other) {
    if (other.key_) {
        // The reference is taken before key_ adopts the pointer. In the other order, a failed
        // up-ref would leave two owners of one reference and free the key twice.
        if (EVP_PKEY_up_ref(other.key_.get()) != 1) fail("cannot share key");
        key_.reset(other.key_.get());
    }
}

Key& Key::operator=(const Key& other) {
    if (this != &other) {
        // The copy is made first, so if sharing throws, this object still holds its old key. The
        // move then releases the old reference.
        Key copy(other);
        key_ = std::move(copy.key_);
    }
    return *this;
}

Key::~Key() = default;

// Drops one reference; OpenSSL destroys the key when the last sharing Key lets go.
void Key::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

// ---- Ed25519 ------------------------------------------------------------------------------------

Ed25519PublicKey Ed25519PublicKey::fromRaw(ByteView raw32) {
    Ed25519PublicKey result;
    result.key_ = rawPublicKey(EVP_PKEY_ED25519, raw32, kEd25519KeySize, "invalid Ed25519 public key");
    return result;
}

Bytes Ed25519PublicKey::raw() const { return getRawPublic(key_, "cannot read Ed25519 public key"); }

// An unset key throws, whereas a signature that is not 64 bytes long is simply invalid.
bool Ed25519PublicKey::isValidSignature(ByteView signature, ByteView data) const {
    EVP_PKEY* pkey = requireKey(key_, "Ed25519 verification failed");
    if (signature.size() != kEd25519SignatureSize) return false;
    return digestVerify(pkey, nullptr, signature, data, "Ed25519 verification failed");
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
    Ed25519PrivateKey result;
    result.key_ = generateKey("ED25519", "cannot generate Ed25519 key");
    return result;
}

// The 32 bytes are the Ed25519 seed, not the expanded scalar; OpenSSL derives the signing scalar
// and the public key from it.
Ed25519PrivateKey Ed25519PrivateKey::fromRaw(ByteView seed32) {
    Ed25519PrivateKey result;
    result.key_ = rawPrivateKey(EVP_PKEY_ED25519, seed32, kEd25519KeySize, "invalid Ed25519 private key");
    return result;
}

Bytes Ed25519PrivateKey::raw() const { return getRawPrivate(key_, "cannot read Ed25519 private key"); }

// Goes through the raw public bytes and not a shared Key, so the returned object holds no private
// part.
Ed25519PublicKey Ed25519PrivateKey::publicKey() const {
    return Ed25519PublicKey::fromRaw(getRawPublic(key_, "cannot read Ed25519 public key"));
}

// No digest is passed because Ed25519 hashes the message itself. Signing is deterministic: the
// same key and data give the same 64 bytes.
Bytes Ed25519PrivateKey::sign(ByteView data) const {
    return digestSign(requireKey(key_, "Ed25519 signing failed"), nullptr, data, "Ed25519 signing failed");
}

// ---- X25519 -------------------------------------------------------------------------------------

X25519PublicKey X25519PublicKey::fromRaw(ByteView raw32) {
    X25519PublicKey result;
    result.key_ = rawPublicKey(EVP_PKEY_X25519, raw32, kX25519KeySize, "invalid X25519 public key");
    return result;
}

Bytes X25519PublicKey::raw() const { return getRawPublic(key_, "cannot read X25519 public key"); }

X25519PrivateKey X25519PrivateKey::generate() {
    X25519PrivateKey result;
    result.key_ = generateKey("X25519", "cannot generate X25519 key");
    return result;
}

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw32) {
    X25519PrivateKey result;
    result.key_ = rawPrivateKey(EVP_PKEY_X25519, raw32, kX25519KeySize, "invalid X25519 private key");
    return result;
}

Bytes X25519PrivateKey::raw() const { return getRawPrivate(key_, "cannot read X25519 private key"); }

// As with Ed25519, rebuilding from raw bytes leaves the private half out of the result.
X25519PublicKey X25519PrivateKey::publicKey() const {
    return X25519PublicKey::fromRaw(getRawPublic(key_, "cannot read X25519 public key"));
}

// Returns the raw agreement output, the same 32 bytes on both sides. It is not hashed here;
// hkdfSha256 can turn it into keys.
Bytes X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
    const char* what = "X25519 key agreement failed";
    EVP_PKEY* own = requireKey(key_, what);
    EVP_PKEY* other = requireKey(peer.key(), what);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    require(ctx != nullptr, what);
    require(EVP_PKEY_derive_init(ctx.get()) == 1, what);
    require(EVP_PKEY_derive_set_peer(ctx.get(), other) == 1, what);
    Bytes secret(kX25519KeySize);
    // On input this is the buffer's capacity, on output the number of bytes written.
    std::size_t length = secret.size();
    // OpenSSL already refuses an all-zero result; the check below keeps that promise on its own.
    require(EVP_PKEY_derive(ctx.get(), secret.data(), &length) == 1,
            "X25519 key agreement failed: the peer key is of low order");
    secret.resize(length);
    static const unsigned char zeros[kX25519KeySize] = {};
    // The size is tested first because the comparison reads a full 32 bytes. It runs in constant
    // time since the buffer normally holds a real secret.
    if (secret.size() != kX25519KeySize || CRYPTO_memcmp(secret.data(), zeros, kX25519KeySize) == 0) {
        OPENSSL_cleanse(secret.data(), secret.size());
        throw CryptoError("X25519 key agreement failed: the peer key is of low order");
    }
    return secret;
}

// ---- AES-256-GCM --------------------------------------------------------------------------------

Bytes AesGcmSealed::combined() const {
    // Layout is nonce, ciphertext, tag; 5 bytes of plaintext give 12 + 5 + 16 = 33. Sizes are not
    // checked here, and fromCombined splits correctly only when the nonce is 12 and the tag 16
    // bytes long.
    Bytes out;
    out.reserve(nonce.size() + ciphertext.size() + tag.size());
    append(out, nonce);
    append(out, ciphertext);
    append(out, tag);
    return out;
}

AesGcmSealed AesGcmSealed::fromCombined(ByteView combined) {
    // The minimum is 12 + 16 = 28 bytes, which is an empty ciphertext. This check also keeps the
    // iterator arithmetic below inside the buffer.
    if (combined.size() < kGcmNonceSize + kGcmTagSize) {
        throw CryptoError("sealed box too short: " + std::to_string(combined.size()) + " bytes, at least " +
                          std::to_string(kGcmNonceSize + kGcmTagSize) + " needed");
    }
    AesGcmSealed sealed;
    // The tag is found from the end, and what lies between is ciphertext. For 33 bytes the nonce
    // is 0 to 11, the ciphertext 12 to 16 and the tag 17 to 32.
    auto tagStart = combined.end() - std::ptrdiff_t(kGcmTagSize);
    sealed.nonce.assign(combined.begin(), combined.begin() + std::ptrdiff_t(kGcmNonceSize));
    sealed.ciphertext.assign(combined.begin() + std::ptrdiff_t(kGcmNonceSize), tagStart);
    sealed.tag.assign(tagStart, combined.end());
    return sealed;
}

// Encrypts and authenticates plaintext, and authenticates aad without storing it, so the opener
// must supply the same aad. A nonce must not be used twice with one key: repetition exposes
// relations between plaintexts and lets tags be forged. A caller who passes one takes on that
// duty.
AesGcmSealed aesGcmSeal(ByteView key, ByteView plaintext, ByteView aad, std::optional<Bytes> nonce) {
    const char* what = "AES-GCM encryption failed";
    requireSize(key, kAesKeySize, "AES-256-GCM key");
    AesGcmSealed sealed;
    sealed.nonce = nonce ? std::move(*nonce) : randomBytes(kGcmNonceSize);
    // OpenSSL reads 12 bytes through a bare pointer, so a supplied nonce is measured before it
    // gets there.
    requireSize(sealed.nonce, kGcmNonceSize, "AES-GCM nonce");
    // The update calls take an int length; without these limits the casts below could turn a large
    // size negative.
    if (plaintext.size() > std::size_t(INT_MAX)) throw CryptoError("AES-GCM plaintext too large");
    if (aad.size() > std::size_t(INT_MAX)) throw CryptoError("AES-GCM additional data too large");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    require(ctx != nullptr, what);
    require(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.nonce.data()) == 1, what);
    // The AAD pass reports its own length as output; it must not count towards the ciphertext.
    int aadLength = 0;
    if (!aad.empty()) {
        // A null output buffer marks the input as additional data, which must go in before any
        // plaintext.
        require(EVP_EncryptUpdate(ctx.get(), nullptr, &aadLength, aad.data(), int(aad.size())) == 1, what);
    }
    int length = 0;
    sealed.ciphertext.resize(plaintext.size());
    if (!plaintext.empty()) {
        require(EVP_EncryptUpdate(ctx.get(), sealed.ciphertext.data(), &length, plaintext.data(),
                                  int(plaintext.size())) == 1 &&
                    std::size_t(length) == plaintext.size(),
                what);
    }
    // GCM is a stream mode: the final call only computes the tag and writes nothing.
    unsigned char finalBlock[EVP_MAX_BLOCK_LENGTH];
    int finalLength = 0;
    require(EVP_EncryptFinal_ex(ctx.get(), finalBlock, &finalLength) == 1 && finalLength == 0, what);
    sealed.tag.resize(kGcmTagSize);
    // The tag exists only after the final call, so it cannot be fetched earlier.
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTagSize), sealed.tag.data()) == 1, what);
    return sealed;
}

// Reverses aesGcmSeal and returns plaintext only after the tag has matched. A wrong key, nonce or
// aad and a changed ciphertext or tag all end in the same authentication error.
Bytes aesGcmOpen(ByteView key, const AesGcmSealed& sealed, ByteView aad) {
    const char* what = "AES-GCM decryption failed";
    requireSize(key, kAesKeySize, "AES-256-GCM key");
    requireSize(sealed.nonce, kGcmNonceSize, "AES-GCM nonce");
    requireSize(sealed.tag, kGcmTagSize, "AES-GCM tag");
    if (sealed.ciphertext.size() > std::size_t(INT_MAX)) throw CryptoError("AES-GCM ciphertext too large");
    if (aad.size() > std::size_t(INT_MAX)) throw CryptoError("AES-GCM additional data too large");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    require(ctx != nullptr, what);
    require(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.nonce.data()) == 1, what);
    int aadLength = 0;
    if (!aad.empty()) {
        require(EVP_DecryptUpdate(ctx.get(), nullptr, &aadLength, aad.data(), int(aad.size())) == 1, what);
    }
    int length = 0;
    // GCM keeps the length, so the buffer matches the ciphertext exactly. Its contents are
    // unverified until the final call succeeds and must not be used before then.
    Bytes plaintext(sealed.ciphertext.size());
    if (!plaintext.empty()) {
        require(EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, sealed.ciphertext.data(),
                                  int(sealed.ciphertext.size())) == 1 &&
                    std::size_t(length) == plaintext.size(),
                what);
    }
    // The control call takes a non-const pointer while sealed is const, so it gets a copy.
    Bytes tag = sealed.tag;
    // The expected tag has to be in place before the final call, which is where it is compared
    // with the computed one.
    require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tag.size()), tag.data()) == 1, what);
    unsigned char finalBlock[EVP_MAX_BLOCK_LENGTH];
    int finalLength = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), finalBlock, &finalLength) != 1 || finalLength != 0) {
        // Unauthenticated plaintext must not linger in memory.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        // The failure is reported with a fixed message, so OpenSSL's own entries are discarded.
        ERR_clear_error();
        throw CryptoError("AES-GCM authentication failed");
    }
    return plaintext;
}

// ---- P-256 ECDSA --------------------------------------------------------------------------------

P256PublicKey P256PublicKey::fromX963(ByteView raw65) {
    const char* what = "invalid P-256 public key";
    requireSize(raw65, kP256X963Size, what);
    // The hybrid forms 0x06 and 0x07 are 65 bytes long too, so the length alone does not prove the
    // format.
    if (raw65[0] != 0x04) throw CryptoError("invalid P-256 public key: not an uncompressed point");
    char group[] = SN_X9_62_prime256v1;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                             const_cast<unsigned char*>(raw65.data()), raw65.size()),
                           OSSL_PARAM_construct_end()};
    P256PublicKey result;
    result.key_ = p256FromData(params, EVP_PKEY_PUBLIC_KEY, what);
    // Importing coordinates is not relied on to prove that they form a usable point, so the full
    // check runs before the key is returned.
    requireValidPublicPoint(result.key_.get(), what);
    return result;
}

P256PublicKey P256PublicKey::fromDER(ByteView subjectPublicKeyInfo) {
    const char* what = "invalid P-256 public key";
    if (subjectPublicKeyInfo.size() > std::size_t(LONG_MAX)) throw CryptoError(what);
    // The parser moves this cursor past what it consumed, leaving data itself unchanged for the
    // comparison below.
    const unsigned char* cursor = subjectPublicKeyInfo.data();
    Key key(d2i_PUBKEY(nullptr, &cursor, long(subjectPublicKeyInfo.size())));
    require(bool(key), what);
    // The parser stops after one complete structure, so extra bytes would otherwise be ignored and
    // many inputs would stand for the same key.
    if (cursor != subjectPublicKeyInfo.data() + subjectPublicKeyInfo.size()) {
        throw CryptoError("invalid P-256 public key: trailing bytes after the key");
    }
    // The structure can hold any key type, such as RSA or another curve, and the rest of this
    // class assumes P-256.
    if (!isP256(key.get())) throw CryptoError("invalid P-256 public key: not a P-256 key");
    requireValidPublicPoint(key.get(), what);
    P256PublicKey result;
    result.key_ = std::move(key);
    return result;
}

Bytes P256PublicKey::x963() const {
    const char* what = "cannot read P-256 public key";
    return uncompressedPoint(requireKey(key_, what), what);
}

// The data is hashed with SHA-256 here, so callers pass the message and not its digest. Malformed
// DER gives false.
bool P256PublicKey::isValidDERSignature(ByteView signature, ByteView data) const {
    const char* what = "P-256 verification failed";
    return digestVerify(requireKey(key_, what), EVP_sha256(), signature, data, what);
}

bool P256PublicKey::isValidRawSignature(ByteView signature64, ByteView data) const {
    // Checked before the length so that an unset key throws whatever the signature looks like.
    requireKey(key_, "P-256 verification failed");
    // ecdsaRawToDER throws on a wrong length, so such a signature is turned into a plain "no"
    // first.
    if (signature64.size() != 2 * kP256ScalarSize) return false;
    return isValidDERSignature(ecdsaRawToDER(signature64), data);
}

P256PrivateKey P256PrivateKey::generate() {
    P256PrivateKey result;
    result.key_ = Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(bool(result.key_), "cannot generate P-256 key");
    return result;
}

// Takes the scalar as 32 big-endian bytes, computes the matching public point and imports both as
// one key pair.
P256PrivateKey P256PrivateKey::fromRaw(ByteView scalar32) {
    const char* what = "invalid P-256 private key";
    requireSize(scalar32, kP256ScalarSize, what);
    Group group = p256Group();
    Bignum scalar(BN_secure_new());
    require(scalar != nullptr, what);
    require(BN_bin2bn(scalar32.data(), int(scalar32.size()), scalar.get()) != nullptr, what);
    // A private scalar must lie between 1 and the group order minus 1. The order is borrowed from
    // the group and is not freed here.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        throw CryptoError("invalid P-256 private key: scalar out of range");
    }

    // The key needs its public point too; OpenSSL does not derive it when importing a scalar.
    Point point(EC_POINT_new(group.get()));
    require(point != nullptr, what);
    // With no second point given, this multiplies the curve's generator by the scalar, which is
    // the public key.
    require(EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) == 1, what);
    Bytes publicPoint(kP256X963Size);
    require(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicPoint.data(),
                               publicPoint.size(), nullptr) == kP256X963Size,
            what);

    // The builder keeps pointers to the pushed number and bytes until it is converted, so scalar
    // and publicPoint must stay alive until then.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    require(builder != nullptr, what);
    require(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kP256GroupName, 0) == 1, what);
    require(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) == 1, what);
    require(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                             publicPoint.size()) == 1,
            what);
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    require(params != nullptr, what);

    P256PrivateKey result;
    result.key_ = p256FromData(params.get(), EVP_PKEY_KEYPAIR, what);
    return result;
}

P256PrivateKey P256PrivateKey::fromPEM(std::string_view pem) {
    const char* what = "invalid P-256 private key PEM";
    if (pem.size() > std::size_t(INT_MAX)) throw CryptoError(what);
    // Reads the caller's text in place. The explicit length matters because a string_view need not
    // end in a zero byte.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    require(bio != nullptr, what);
    // Never fall back to OpenSSL's terminal prompt: an encrypted key is simply refused.
    pem_password_cb* noPassword = [](char*, int, int, void*) { return -1; };
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    require(bool(key), what);
    if (!isP256(key.get())) throw CryptoError("invalid P-256 private key PEM: not a P-256 key");
    P256PrivateKey result;
    result.key_ = std::move(key);
    return result;
}

Bytes P256PrivateKey::raw() const {
    const char* what = "cannot read P-256 private key";
    EVP_PKEY* pkey = requireKey(key_, what);
    // Left null so that OpenSSL allocates the number; ownership then passes to Bignum, which wipes
    // it on release.
    BIGNUM* rawScalar = nullptr;
    require(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &rawScalar) == 1, what);
    Bignum scalar(rawScalar);
    Bytes out(kP256ScalarSize);
    // Pads on the left to a fixed width: a scalar of 1 becomes 31 zero bytes and then 01. Unpadded
    // output would be shorter and fromRaw would refuse it.
    require(BN_bn2binpad(scalar.get(), out.data(), int(out.size())) == int(kP256ScalarSize), what);
    return out;
}

P256PublicKey P256PrivateKey::publicKey() const {
    const char* what = "cannot read P-256 public key";
    // The public point is passed through fromX963, so it is validated again and the result carries
    // no private scalar.
    return P256PublicKey::fromX963(uncompressedPoint(requireKey(key_, what), what));
}

Bytes P256PrivateKey::signDER(ByteView data) const {
    const char* what = "P-256 signing failed";
    return digestSign(requireKey(key_, what), EVP_sha256(), data, what);
}

// DER length varies with the values, while the raw form is always 64 bytes, r first and then s.
Bytes P256PrivateKey::signRaw(ByteView data) const { return ecdsaDERToRaw(signDER(data)); }

// ---- Signature forms ----------------------------------------------------------------------------

Bytes ecdsaRawToDER(ByteView raw64) {
    const char* what = "invalid raw ECDSA signature";
    requireSize(raw64, 2 * kP256ScalarSize, what);
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
    require(sig != nullptr, what);
    // Leading zeros vanish in the number, and DER encoding adds a zero byte only when the top bit
    // is set. So r = 0x80 followed by 31 bytes takes 33 bytes, and r = 1 takes one.
    BIGNUM* r = BN_bin2bn(raw64.data(), int(kP256ScalarSize), nullptr);
    BIGNUM* s = BN_bin2bn(raw64.data() + kP256ScalarSize, int(kP256ScalarSize), nullptr);
    // On success sig owns r and s. On failure they still belong to this function, and BN_free
    // accepts null if only one was created.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        fail(what);
    }
    int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    require(length > 0, what);
    Bytes der(std::size_t(length), 0);
    // Encoding advances the pointer it is given, so a separate cursor is used. The first call,
    // with null, only measured the length.
    unsigned char* cursor = der.data();
    require(i2d_ECDSA_SIG(sig.get(), &cursor) == length, what);
    return der;
}

Bytes ecdsaDERToRaw(ByteView der) {
    const char* what = "invalid DER ECDSA signature";
    if (der.size() > std::size_t(LONG_MAX)) throw CryptoError(what);
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &cursor, long(der.size())));
    require(sig != nullptr, what);
    // Anything after the DER sequence is refused, so bytes cannot be appended to a signature
    // without being noticed.
    if (cursor != der.data() + der.size()) throw CryptoError("invalid DER ECDSA signature: trailing bytes");
    // Both numbers are borrowed from sig and stay valid only while it lives.
    const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
    // A DER integer may be negative or wider than 32 bytes. Writing a number out drops its sign,
    // so a negative value would otherwise come out as a positive one.
    if (BN_is_negative(r) || BN_is_negative(s) || BN_num_bytes(r) > int(kP256ScalarSize) ||
        BN_num_bytes(s) > int(kP256ScalarSize)) {
        throw CryptoError("invalid DER ECDSA signature: value out of range");
    }
    Bytes raw(2 * kP256ScalarSize);
    // Each half is left-padded to 32 bytes, so s always starts at offset 32 even when r is small.
    require(BN_bn2binpad(r, raw.data(), int(kP256ScalarSize)) == int(kP256ScalarSize), what);
    require(BN_bn2binpad(s, raw.data() + kP256ScalarSize, int(kP256ScalarSize)) == int(kP256ScalarSize), what);
    return raw;
}

}  // namespace tovrelin::crypto
