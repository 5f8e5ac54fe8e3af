#pragma once
// The cryptography every module uses, over OpenSSL 3 EVP. Keys travel as raw bytes (32-byte
// Ed25519/X25519 keys, 65-byte X9.63 P-256 public keys) because that is what records carry.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/errors.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, for the few callers that hand a key to OpenSSL themselves

namespace tovrelin::crypto {

class CryptoError : public Error {
public:
    using Error::Error;
};

Bytes sha256(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t outputLength);

Bytes randomBytes(std::size_t count);            // secure random source; throws CryptoError if it fails
bool constantTimeEqual(ByteView a, ByteView b);  // false for different lengths

// Owning wrapper of an EVP_PKEY.
class Key {
public:
    Key() = default;
    explicit Key(evp_pkey_st* adopted);
    Key(const Key& other);
    Key& operator=(const Key& other);
    Key(Key&&) noexcept = default;
    Key& operator=(Key&&) noexcept = default;
    ~Key();
    evp_pkey_st* get() const { return key_.get(); }
    explicit operator bool() const { return key_ != nullptr; }

private:
    struct Free {
        void operator()(evp_pkey_st* key) const;
    };
    std::unique_ptr<evp_pkey_st, Free> key_;
};

class Ed25519PublicKey {
public:
    static Ed25519PublicKey fromRaw(ByteView raw32);  // throws CryptoError
    Bytes raw() const;
    bool isValidSignature(ByteView signature, ByteView data) const;
    const Key& key() const { return key_; }

private:
    Key key_;
};

class Ed25519PrivateKey {
public:
    static Ed25519PrivateKey generate();
    static Ed25519PrivateKey fromRaw(ByteView seed32);  // throws CryptoError
    Bytes raw() const;                                  // the 32-byte seed
    Ed25519PublicKey publicKey() const;
    Bytes sign(ByteView data) const;  // 64 bytes
    const Key& key() const { return key_; }

private:
    Key key_;
};

class X25519PublicKey {
public:
    static X25519PublicKey fromRaw(ByteView raw32);
    Bytes raw() const;
    const Key& key() const { return key_; }

private:
    Key key_;
};

class X25519PrivateKey {
public:
    static X25519PrivateKey generate();
    static X25519PrivateKey fromRaw(ByteView raw32);
    Bytes raw() const;
    X25519PublicKey publicKey() const;
    // Throws CryptoError when the result is all zeros (a low-order peer key).
    Bytes sharedSecret(const X25519PublicKey& peer) const;
    const Key& key() const { return key_; }

private:
    Key key_;
};

struct AesGcmSealed {
    Bytes nonce;  // 12 bytes
    Bytes ciphertext;
    Bytes tag;                                            // 16 bytes
    Bytes combined() const;                               // nonce || ciphertext || tag
    static AesGcmSealed fromCombined(ByteView combined);  // throws CryptoError when too short
};

// key: 32 bytes. nonce: 12 bytes, random when not given.
AesGcmSealed aesGcmSeal(ByteView key, ByteView plaintext, ByteView aad = {}, std::optional<Bytes> nonce = std::nullopt);
// Throws CryptoError when authentication fails.
Bytes aesGcmOpen(ByteView key, const AesGcmSealed& sealed, ByteView aad = {});

class P256PublicKey {
public:
    static P256PublicKey fromX963(ByteView raw65);  // 0x04 || X || Y
    static P256PublicKey fromDER(ByteView subjectPublicKeyInfo);
    Bytes x963() const;
    bool isValidDERSignature(ByteView signature, ByteView data) const;  // ECDSA with SHA-256
    bool isValidRawSignature(ByteView signature64, ByteView data) const;
    const Key& key() const { return key_; }

private:
    Key key_;
};

class P256PrivateKey {
public:
    static P256PrivateKey generate();
    static P256PrivateKey fromRaw(ByteView scalar32);
    static P256PrivateKey fromPEM(std::string_view pem);  // PKCS #8 or SEC1
    Bytes raw() const;                                    // 32-byte scalar
    P256PublicKey publicKey() const;
    Bytes signDER(ByteView data) const;  // ECDSA with SHA-256, DER-encoded
    Bytes signRaw(ByteView data) const;  // r || s, 64 bytes
    const Key& key() const { return key_; }

private:
    Key key_;
};

// Conversions between the two ECDSA signature forms.
Bytes ecdsaRawToDER(ByteView raw64);
Bytes ecdsaDERToRaw(ByteView der);

}  // namespace tovrelin::crypto
