#include "base/crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/openssl_cli.h"

namespace tovrelin::crypto {
namespace {

using testing::CommandResult;
using testing::TempDir;
using testing::readFile;
using testing::runCommand;
using testing::writeFile;

// Local hex helpers, so these tests stand on their own. White space in the text is ignored.
Bytes fromHex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != '\n') digits += c;
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(std::uint8_t(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return out;
}

std::string toHex(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string repeatHex(std::string_view byteHex, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += byteHex;
    return out;
}

Bytes flipBit(Bytes bytes, std::size_t index, int bit = 0) {
    bytes.at(index) ^= std::uint8_t(1u << bit);
    return bytes;
}

// ---- SHA-256, HMAC, HKDF ------------------------------------------------------------------------

TEST(CryptoHashTest, Sha256KnownDigests) {
    struct Case {
        std::string message;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(sha256(toBytes(c.message))), c.digest) << "message of " << c.message.size() << " bytes";
    }
}

TEST(CryptoHashTest, HmacSha256Rfc4231) {
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        std::string mac;  // shorter than 64 digits: a truncated MAC, compared as a prefix
    };
    const Bytes longKey = fromHex(repeatHex("aa", 131));
    const std::vector<Case> cases = {
        {"case 1", fromHex(repeatHex("0b", 20)), toBytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", fromHex(repeatHex("aa", 20)), fromHex(repeatHex("dd", 50)),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), fromHex(repeatHex("cd", 50)),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 5", fromHex(repeatHex("0c", 20)), toBytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"case 6", longKey, toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7", longKey,
         toBytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
                 "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty key and data", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases) {
        Bytes mac = hmacSha256(c.key, c.data);
        ASSERT_EQ(mac.size(), 32u) << c.name;
        EXPECT_EQ(toHex(mac).substr(0, c.mac.size()), c.mac) << c.name;
    }
}

TEST(CryptoHashTest, HkdfSha256Rfc5869) {
    struct Case {
        const char* name;
        Bytes ikm;
        Bytes salt;
        Bytes info;
        std::string okm;
    };
    auto range = [](int from, int to) {
        Bytes out;
        for (int i = from; i <= to; ++i) out.push_back(std::uint8_t(i));
        return out;
    };
    const std::vector<Case> cases = {
        {"case 1", fromHex(repeatHex("0b", 22)), fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case 2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32"
         "75600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"case 3 (no salt, no info)",
         fromHex(repeatHex("0b", 22)),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(hkdfSha256(c.ikm, c.salt, c.info, c.okm.size() / 2)), c.okm) << c.name;
    }
}

TEST(CryptoHashTest, HkdfOutputLengthLimits) {
    const Bytes ikm = fromHex(repeatHex("0b", 22));
    EXPECT_TRUE(hkdfSha256(ikm, {}, {}, 0).empty());
    EXPECT_EQ(hkdfSha256(ikm, {}, {}, 255 * 32).size(), 255u * 32);
    EXPECT_THROW(hkdfSha256(ikm, {}, {}, 255 * 32 + 1), CryptoError);
}

TEST(CryptoRandomTest, GivesTheAskedLengthAndFreshBytes) {
    for (std::size_t count : {0u, 1u, 12u, 32u, 4096u}) {
        EXPECT_EQ(randomBytes(count).size(), count);
    }
    EXPECT_NE(randomBytes(32), randomBytes(32));
}

TEST(CryptoCompareTest, ConstantTimeEqual) {
    struct Case {
        Bytes a;
        Bytes b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{1, 2, 3}, {1, 2, 3}, true},
        {{1, 2, 3}, {1, 2, 4}, false},
        {{1, 2, 3}, {0, 2, 3}, false},
        {{1, 2, 3}, {1, 2}, false},
        {{1, 2}, {1, 2, 3}, false},
        {{}, {0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << toHex(c.a) << " vs " << toHex(c.b);
    }
}

// ---- Ed25519 ------------------------------------------------------------------------------------

struct Ed25519Vector {
    const char* name;
    std::string secret;
    std::string publicKey;
    std::string message;
    std::string signature;
};

const std::vector<Ed25519Vector>& ed25519Vectors() {
    static const std::vector<Ed25519Vector> vectors = {
        {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
         "0595bbe24655141438e7a100b"},
        {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
         "eb4302aeeb00d291612bb0c00"},
        {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
         "9716ed28dc027beceea1ec40a"},
        {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
         "3643ce80e2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179"
         "c138ac17ad9bef1177331a704"},
    };
    return vectors;
}

TEST(CryptoEd25519Test, PublishedVectors) {
    for (const Ed25519Vector& v : ed25519Vectors()) {
        SCOPED_TRACE(v.name);
        Ed25519PrivateKey key = Ed25519PrivateKey::fromRaw(fromHex(v.secret));
        EXPECT_EQ(toHex(key.raw()), v.secret);
        EXPECT_EQ(toHex(key.publicKey().raw()), v.publicKey);
        EXPECT_EQ(toHex(key.sign(fromHex(v.message))), v.signature);
        Ed25519PublicKey publicKey = Ed25519PublicKey::fromRaw(fromHex(v.publicKey));
        EXPECT_TRUE(publicKey.isValidSignature(fromHex(v.signature), fromHex(v.message)));
    }
}

// S + L is the same scalar modulo the group order; accepting it would make signatures malleable.
Bytes addGroupOrderToS(Bytes signature) {
    const Bytes order = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned sum = unsigned(signature[32 + i]) + order[i] + carry;
        signature[32 + i] = std::uint8_t(sum);
        carry = sum >> 8;
    }
    return signature;
}

TEST(CryptoEd25519Test, RefusesAlteredSignaturesDataAndKeys) {
    const Ed25519Vector& v = ed25519Vectors()[2];
    const Bytes signature = fromHex(v.signature);
    const Bytes message = fromHex(v.message);
    const Ed25519PublicKey rightKey = Ed25519PublicKey::fromRaw(fromHex(v.publicKey));
    const Ed25519PublicKey otherKey = Ed25519PublicKey::fromRaw(fromHex(ed25519Vectors()[1].publicKey));
    ASSERT_TRUE(rightKey.isValidSignature(signature, message));

    struct Case {
        const char* name;
        const Ed25519PublicKey* key;
        Bytes signature;
        Bytes message;
    };
    Bytes shortSignature(signature.begin(), signature.end() - 1);
    Bytes longSignature = signature;
    longSignature.push_back(0);
    Bytes longerMessage = message;
    longerMessage.push_back(0);
    const std::vector<Case> cases = {
        {"R bit flipped", &rightKey, flipBit(signature, 0), message},
        {"S bit flipped", &rightKey, flipBit(signature, 40, 3), message},
        {"top bit of S", &rightKey, flipBit(signature, 63, 7), message},
        {"S + L", &rightKey, addGroupOrderToS(signature), message},
        {"short signature", &rightKey, shortSignature, message},
        {"long signature", &rightKey, longSignature, message},
        {"empty signature", &rightKey, {}, message},
        {"message bit flipped", &rightKey, signature, flipBit(message, 1, 7)},
        {"message extended", &rightKey, signature, longerMessage},
        {"message empty", &rightKey, signature, {}},
        {"other key", &otherKey, signature, message},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.key->isValidSignature(c.signature, c.message)) << c.name;
    }
}

TEST(CryptoEd25519Test, RawKeysMustBe32Bytes) {
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        Bytes raw(size, 7);
        EXPECT_THROW(Ed25519PrivateKey::fromRaw(raw), CryptoError) << size;
        EXPECT_THROW(Ed25519PublicKey::fromRaw(raw), CryptoError) << size;
        EXPECT_THROW(X25519PrivateKey::fromRaw(raw), CryptoError) << size;
        EXPECT_THROW(X25519PublicKey::fromRaw(raw), CryptoError) << size;
    }
}

TEST(CryptoEd25519Test, GeneratedKeysSignAndSurviveCopies) {
    Ed25519PrivateKey original = Ed25519PrivateKey::generate();
    Ed25519PrivateKey copy = original;
    const Bytes seed = original.raw();
    original = Ed25519PrivateKey::generate();  // drops one reference of the shared key
    EXPECT_NE(original.raw(), seed);
    EXPECT_EQ(copy.raw(), seed);

    Key self = copy.key();
    const Key& alias = self;
    self = alias;
    ASSERT_TRUE(self);

    const Bytes message = toBytes("copied keys still sign");
    const Bytes signature = copy.sign(message);
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(copy.publicKey().isValidSignature(signature, message));
    EXPECT_FALSE(original.publicKey().isValidSignature(signature, message));
    // Rebuilding the key from its seed gives the same deterministic signature.
    EXPECT_EQ(Ed25519PrivateKey::fromRaw(seed).sign(message), signature);
}

TEST(CryptoEd25519Test, EmptyKeysThrowInsteadOfCrashing) {
    EXPECT_THROW(Ed25519PublicKey().isValidSignature(Bytes(64), {}), CryptoError);
    EXPECT_THROW(Ed25519PrivateKey().sign({}), CryptoError);
    EXPECT_THROW(X25519PrivateKey().sharedSecret(X25519PrivateKey::generate().publicKey()), CryptoError);
    EXPECT_THROW(P256PublicKey().x963(), CryptoError);
    EXPECT_THROW(P256PrivateKey().signDER({}), CryptoError);
}

TEST(CryptoEd25519Test, OpensslToolAgreesWithOurSignatures) {
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    const Bytes publicKey = key.publicKey().raw();
    const Bytes message = toBytes("signed here, checked by the openssl tool");
    const Bytes signature = key.sign(message);
    EXPECT_TRUE(testing::opensslVerifiesEd25519(publicKey, signature, message));
    EXPECT_FALSE(testing::opensslVerifiesEd25519(publicKey, flipBit(signature, 10), message));
    EXPECT_FALSE(testing::opensslVerifiesEd25519(publicKey, signature, flipBit(message, 0)));

    // The tool cannot read an empty message, so the published vector used here has one byte.
    const Ed25519Vector& v = ed25519Vectors()[1];
    EXPECT_TRUE(testing::opensslVerifiesEd25519(fromHex(v.publicKey), fromHex(v.signature), fromHex(v.message)));
}

// ---- X25519 -------------------------------------------------------------------------------------

Bytes x25519(ByteView scalar, ByteView u) {
    return X25519PrivateKey::fromRaw(scalar).sharedSecret(X25519PublicKey::fromRaw(u));
}

TEST(CryptoX25519Test, ScalarMultiplicationVectors) {
    struct Case {
        std::string scalar;
        std::string u;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // The top bit of this u-coordinate is set and must be ignored.
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(x25519(fromHex(c.scalar), fromHex(c.u))), c.result);
    }
}

TEST(CryptoX25519Test, IteratedScalarMultiplication) {
    Bytes k = fromHex("09" + repeatHex("00", 31));
    Bytes u = k;
    for (int i = 1; i <= 1000; ++i) {
        Bytes next = x25519(k, u);
        u = std::move(k);
        k = std::move(next);
        if (i == 1) {
            EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(CryptoX25519Test, AliceAndBobAgree) {
    const X25519PrivateKey alice =
        X25519PrivateKey::fromRaw(fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const X25519PrivateKey bob =
        X25519PrivateKey::fromRaw(fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(toHex(alice.publicKey().raw()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob.publicKey().raw()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(toHex(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(toHex(bob.sharedSecret(alice.publicKey())), shared);
    EXPECT_EQ(toHex(alice.raw()), "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");

    const X25519PrivateKey fresh = X25519PrivateKey::generate();
    EXPECT_EQ(fresh.sharedSecret(alice.publicKey()), alice.sharedSecret(fresh.publicKey()));
}

TEST(CryptoX25519Test, RefusesLowOrderPeerKeys) {
    struct Case {
        const char* name;
        std::string u;
    };
    const std::string ff30 = repeatHex("ff", 30);
    const std::vector<Case> cases = {
        {"zero", repeatHex("00", 32)},
        {"one", "01" + repeatHex("00", 31)},
        {"order 8 (first)", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"},
        {"order 8 (second)", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"},
        {"p - 1", "ec" + ff30 + "7f"},
        {"p (zero, not reduced)", "ed" + ff30 + "7f"},
        {"p + 1 (one, not reduced)", "ee" + ff30 + "7f"},
        {"zero with the top bit set", repeatHex("00", 31) + "80"},
        {"one with the top bit set", "01" + repeatHex("00", 30) + "80"},
    };
    const std::vector<X25519PrivateKey> ownKeys = {
        X25519PrivateKey::fromRaw(fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")),
        X25519PrivateKey::generate()};
    for (const Case& c : cases) {
        for (const X25519PrivateKey& own : ownKeys) {
            EXPECT_THROW(own.sharedSecret(X25519PublicKey::fromRaw(fromHex(c.u))), CryptoError) << c.name;
        }
    }
}

// ---- AES-256-GCM --------------------------------------------------------------------------------

struct GcmVector {
    const char* name;
    std::string key;
    std::string nonce;
    std::string plaintext;
    std::string aad;
    std::string ciphertext;
    std::string tag;
};

const std::vector<GcmVector>& gcmVectors() {
    static const std::string key = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    static const std::string plaintext =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
        "aa0de657ba637b39";
    static const std::string ciphertext =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
        "93ba7a0abcc9f662";
    static const std::vector<GcmVector> vectors = {
        {"test case 13", repeatHex("00", 32), repeatHex("00", 12), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"test case 14", repeatHex("00", 32), repeatHex("00", 12), repeatHex("00", 16), "",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"test case 15", key, "cafebabefacedbaddecaf888", plaintext + "1aafd255", "", ciphertext + "898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
        {"test case 16", key, "cafebabefacedbaddecaf888", plaintext, "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         ciphertext, "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    return vectors;
}

TEST(CryptoAesGcmTest, PublishedVectors) {
    for (const GcmVector& v : gcmVectors()) {
        SCOPED_TRACE(v.name);
        const Bytes key = fromHex(v.key);
        const AesGcmSealed sealed = aesGcmSeal(key, fromHex(v.plaintext), fromHex(v.aad), fromHex(v.nonce));
        EXPECT_EQ(toHex(sealed.nonce), v.nonce);
        EXPECT_EQ(toHex(sealed.ciphertext), v.ciphertext);
        EXPECT_EQ(toHex(sealed.tag), v.tag);
        EXPECT_EQ(toHex(sealed.combined()), v.nonce + v.ciphertext + v.tag);

        const AesGcmSealed parsed = AesGcmSealed::fromCombined(fromHex(v.nonce + v.ciphertext + v.tag));
        EXPECT_EQ(toHex(parsed.nonce), v.nonce);
        EXPECT_EQ(toHex(parsed.ciphertext), v.ciphertext);
        EXPECT_EQ(toHex(parsed.tag), v.tag);
        EXPECT_EQ(toHex(aesGcmOpen(key, parsed, fromHex(v.aad))), v.plaintext);
    }
}

TEST(CryptoAesGcmTest, RefusesAnyTampering) {
    const GcmVector& v = gcmVectors()[3];
    const Bytes key = fromHex(v.key);
    const Bytes aad = fromHex(v.aad);
    const AesGcmSealed good = AesGcmSealed::fromCombined(fromHex(v.nonce + v.ciphertext + v.tag));
    ASSERT_EQ(toHex(aesGcmOpen(key, good, aad)), v.plaintext);

    struct Case {
        const char* name;
        std::function<void(Bytes& key, AesGcmSealed& sealed, Bytes& aad)> tamper;
    };
    const std::vector<Case> cases = {
        {"ciphertext bit", [](Bytes&, AesGcmSealed& s, Bytes&) { s.ciphertext = flipBit(s.ciphertext, 7, 2); }},
        {"last ciphertext byte", [](Bytes&, AesGcmSealed& s, Bytes&) { s.ciphertext.back() ^= 0x80; }},
        {"ciphertext cut", [](Bytes&, AesGcmSealed& s, Bytes&) { s.ciphertext.pop_back(); }},
        {"tag bit", [](Bytes&, AesGcmSealed& s, Bytes&) { s.tag = flipBit(s.tag, 15, 7); }},
        {"nonce bit", [](Bytes&, AesGcmSealed& s, Bytes&) { s.nonce = flipBit(s.nonce, 0); }},
        {"aad bit", [](Bytes&, AesGcmSealed&, Bytes& a) { a = flipBit(a, 19, 1); }},
        {"aad missing", [](Bytes&, AesGcmSealed&, Bytes& a) { a.clear(); }},
        {"aad extended", [](Bytes&, AesGcmSealed&, Bytes& a) { a.push_back(0); }},
        {"other key", [](Bytes& k, AesGcmSealed&, Bytes&) { k = flipBit(k, 31, 0); }},
        {"short tag", [](Bytes&, AesGcmSealed& s, Bytes&) { s.tag.resize(12); }},
        {"no tag", [](Bytes&, AesGcmSealed& s, Bytes&) { s.tag.clear(); }},
        {"short nonce", [](Bytes&, AesGcmSealed& s, Bytes&) { s.nonce.pop_back(); }},
        {"short key", [](Bytes& k, AesGcmSealed&, Bytes&) { k.resize(16); }},
    };
    for (const Case& c : cases) {
        Bytes tamperedKey = key;
        AesGcmSealed tampered = good;
        Bytes tamperedAad = aad;
        c.tamper(tamperedKey, tampered, tamperedAad);
        EXPECT_THROW(aesGcmOpen(tamperedKey, tampered, tamperedAad), CryptoError) << c.name;
    }
}

TEST(CryptoAesGcmTest, RandomNoncesAndInputChecks) {
    const Bytes key = randomBytes(32);
    const Bytes message = toBytes("same message twice");
    const AesGcmSealed first = aesGcmSeal(key, message);
    const AesGcmSealed second = aesGcmSeal(key, message);
    EXPECT_EQ(first.nonce.size(), 12u);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    EXPECT_EQ(aesGcmOpen(key, AesGcmSealed::fromCombined(second.combined())), message);

    EXPECT_THROW(aesGcmSeal(Bytes(16), message), CryptoError);
    EXPECT_THROW(aesGcmSeal(Bytes(33), message), CryptoError);
    EXPECT_THROW(aesGcmSeal(key, message, {}, Bytes(16)), CryptoError);
    EXPECT_THROW(aesGcmSeal(key, message, {}, Bytes()), CryptoError);

    EXPECT_THROW(AesGcmSealed::fromCombined(Bytes(27)), CryptoError);
    EXPECT_THROW(AesGcmSealed::fromCombined({}), CryptoError);
    const AesGcmSealed empty = AesGcmSealed::fromCombined(aesGcmSeal(key, {}).combined());
    EXPECT_TRUE(empty.ciphertext.empty());
    EXPECT_TRUE(aesGcmOpen(key, empty).empty());
}

// ---- P-256 ECDSA --------------------------------------------------------------------------------

// The P-256 key with SHA-256 signatures published with deterministic ECDSA.
const std::string kRfcScalar = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const std::string kRfcPublic =
    "04"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

struct EcdsaVector {
    std::string message;
    std::string r;
    std::string s;
};

const std::vector<EcdsaVector>& ecdsaVectors() {
    static const std::vector<EcdsaVector> vectors = {
        {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    return vectors;
}

TEST(CryptoP256Test, KeysFromRawScalars) {
    struct Case {
        const char* name;
        std::string scalar;
        std::string publicKey;
    };
    const std::vector<Case> cases = {
        {"published key", kRfcScalar, kRfcPublic},
        {"one gives the generator", repeatHex("00", 31) + "01",
         "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
         "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"},
        {"order - 1 gives the negated generator", kOrder.substr(0, 62) + "50",
         "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
         "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const P256PrivateKey key = P256PrivateKey::fromRaw(fromHex(c.scalar));
        EXPECT_EQ(toHex(key.raw()), c.scalar);
        EXPECT_EQ(toHex(key.publicKey().x963()), c.publicKey);
        const Bytes message = toBytes("signed with a key from raw bytes");
        EXPECT_TRUE(P256PublicKey::fromX963(fromHex(c.publicKey)).isValidRawSignature(key.signRaw(message), message));
    }
}

TEST(CryptoP256Test, RefusesBadScalars) {
    const std::vector<std::string> scalars = {
        repeatHex("00", 32), kOrder, repeatHex("ff", 32), repeatHex("01", 31), repeatHex("01", 33), "",
    };
    for (const std::string& scalar : scalars) {
        EXPECT_THROW(P256PrivateKey::fromRaw(fromHex(scalar)), CryptoError) << scalar;
    }
}

TEST(CryptoP256Test, RefusesBadPublicPoints) {
    const std::string x = kRfcPublic.substr(2, 64);
    const std::string y = kRfcPublic.substr(66, 64);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"off the curve", "04" + x + y.substr(0, 62) + "98"},
        {"origin", "04" + repeatHex("00", 64)},
        {"compressed prefix", "02" + x + y},
        {"hybrid prefix", "06" + x + y},
        {"compressed form", "03" + x},
        {"no prefix", x + y},
        {"too long", kRfcPublic + "00"},
        {"empty", ""},
    };
    for (const auto& [name, hex] : cases) {
        EXPECT_THROW(P256PublicKey::fromX963(fromHex(hex)), CryptoError) << name;
    }
}

TEST(CryptoP256Test, VerifiesPublishedDeterministicSignatures) {
    const P256PublicKey key = P256PublicKey::fromX963(fromHex(kRfcPublic));
    EXPECT_EQ(toHex(key.x963()), kRfcPublic);
    for (const EcdsaVector& v : ecdsaVectors()) {
        SCOPED_TRACE(v.message);
        const Bytes message = toBytes(v.message);
        const Bytes raw = fromHex(v.r + v.s);
        const Bytes der = ecdsaRawToDER(raw);
        EXPECT_TRUE(key.isValidRawSignature(raw, message));
        EXPECT_TRUE(key.isValidDERSignature(der, message));

        Bytes trailing = der;
        trailing.push_back(0);
        const std::vector<std::pair<const char*, Bytes>> badRaw = {
            {"r bit", flipBit(raw, 5)},
            {"s bit", flipBit(raw, 60, 4)},
            {"r and s swapped", fromHex(v.s + v.r)},
            {"short", Bytes(raw.begin(), raw.end() - 1)},
            {"zeros", Bytes(64)},
        };
        for (const auto& [name, signature] : badRaw) {
            EXPECT_FALSE(key.isValidRawSignature(signature, message)) << name;
        }
        const std::vector<std::pair<const char*, Bytes>> badDER = {
            {"last byte", flipBit(der, der.size() - 1)},
            {"trailing byte", trailing},
            {"raw form", raw},
            {"empty", {}},
        };
        for (const auto& [name, signature] : badDER) {
            EXPECT_FALSE(key.isValidDERSignature(signature, message)) << name;
        }
        EXPECT_FALSE(key.isValidRawSignature(raw, flipBit(message, 0)));
        EXPECT_FALSE(key.isValidDERSignature(der, toBytes(v.message + " ")));
    }
}

TEST(CryptoP256Test, SignaturesInBothForms) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const P256PublicKey publicKey = key.publicKey();
    EXPECT_EQ(publicKey.x963().size(), 65u);
    EXPECT_EQ(P256PrivateKey::fromRaw(key.raw()).publicKey().x963(), publicKey.x963());
    const P256PublicKey otherKey = P256PrivateKey::generate().publicKey();

    const Bytes message = toBytes("signed twice");
    const Bytes der = key.signDER(message);
    const Bytes raw = key.signRaw(message);
    EXPECT_EQ(raw.size(), 64u);
    EXPECT_TRUE(publicKey.isValidDERSignature(der, message));
    EXPECT_TRUE(publicKey.isValidRawSignature(raw, message));
    EXPECT_TRUE(publicKey.isValidRawSignature(ecdsaDERToRaw(der), message));
    EXPECT_TRUE(publicKey.isValidDERSignature(ecdsaRawToDER(raw), message));
    EXPECT_FALSE(otherKey.isValidDERSignature(der, message));
    EXPECT_FALSE(otherKey.isValidRawSignature(raw, message));
}

TEST(CryptoP256Test, SignatureFormConversions) {
    struct Case {
        const char* name;
        std::string raw;
        std::string der;
    };
    const std::vector<Case> cases = {
        {"small values, s needs a sign byte", repeatHex("00", 31) + "01" + repeatHex("00", 31) + "80",
         "3007"
         "020101"
         "02020080"},
        {"r with the top bit set, s without", repeatHex("ff", 32) + "7f" + repeatHex("ff", 31),
         "3045"
         "022100" +
             repeatHex("ff", 32) + "02207f" + repeatHex("ff", 31)},
        {"leading zero bytes are dropped, then a sign byte",
         "0080" + repeatHex("11", 30) + "000001" + repeatHex("22", 29),
         "3042"
         "02200080" +
             repeatHex("11", 30) + "021e01" + repeatHex("22", 29)},
        {"published signature", ecdsaVectors()[1].r + ecdsaVectors()[1].s,
         "3045"
         "022100" +
             ecdsaVectors()[1].r + "0220" + ecdsaVectors()[1].s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(ecdsaRawToDER(fromHex(c.raw))), c.der) << c.name;
        EXPECT_EQ(toHex(ecdsaDERToRaw(fromHex(c.der))), c.raw) << c.name;
    }
}

TEST(CryptoP256Test, RefusesMalformedSignatureForms) {
    for (std::size_t size : {0u, 32u, 63u, 65u}) {
        EXPECT_THROW(ecdsaRawToDER(Bytes(size, 1)), CryptoError) << size;
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"trailing byte",
         "3006020101020101"
         "00"},
        {"not a sequence", "0406020101020101"},
        {"truncated", "30060201010201"},
        {"r wider than 32 bytes",
         "3026"
         "022101" +
             repeatHex("00", 32) + "020101"},
        {"negative r",
         "3006"
         "0201ff"
         "020101"},
        {"only one integer", "3003020101"},
    };
    for (const auto& [name, hex] : cases) {
        EXPECT_THROW(ecdsaDERToRaw(fromHex(hex)), CryptoError) << name;
    }
}

// Keys and signatures exchanged with the openssl tool, in the file forms users have.
class CryptoP256OpensslTest : public ::testing::Test {
protected:
    void openssl(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "openssl");
        CommandResult result = runCommand(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    std::string text(const std::string& name) const { return toString(readFile(dir_ / name)); }

    TempDir dir_;
};

TEST_F(CryptoP256OpensslTest, ReadsKeysWrittenByOpenssl) {
    ASSERT_NO_FATAL_FAILURE(
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file("pkcs8.pem")}));
    ASSERT_NO_FATAL_FAILURE(openssl({"ec", "-in", file("pkcs8.pem"), "-out", file("sec1.pem")}));
    ASSERT_NO_FATAL_FAILURE(
        openssl({"pkey", "-in", file("pkcs8.pem"), "-pubout", "-outform", "DER", "-out", file("spki.der")}));
    ASSERT_NO_FATAL_FAILURE(openssl({"ec", "-in", file("pkcs8.pem"), "-pubout", "-outform", "DER", "-conv_form",
                                     "compressed", "-out", file("compressed.der")}));
    ASSERT_NE(text("pkcs8.pem").find("BEGIN PRIVATE KEY"), std::string::npos);
    ASSERT_NE(text("sec1.pem").find("BEGIN EC PRIVATE KEY"), std::string::npos);

    const P256PrivateKey pkcs8 = P256PrivateKey::fromPEM(text("pkcs8.pem"));
    const P256PrivateKey sec1 = P256PrivateKey::fromPEM(text("sec1.pem"));
    EXPECT_EQ(pkcs8.raw(), sec1.raw());
    const Bytes x963 = pkcs8.publicKey().x963();
    EXPECT_EQ(sec1.publicKey().x963(), x963);
    EXPECT_EQ(P256PublicKey::fromDER(readFile(dir_ / "spki.der")).x963(), x963);
    EXPECT_EQ(P256PublicKey::fromDER(readFile(dir_ / "compressed.der")).x963(), x963);
}

TEST_F(CryptoP256OpensslTest, SignaturesCrossBothWays) {
    ASSERT_NO_FATAL_FAILURE(
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file("key.pem")}));
    ASSERT_NO_FATAL_FAILURE(openssl({"pkey", "-in", file("key.pem"), "-pubout", "-out", file("public.pem")}));
    ASSERT_NO_FATAL_FAILURE(
        openssl({"pkey", "-in", file("key.pem"), "-pubout", "-outform", "DER", "-out", file("public.der")}));
    const P256PrivateKey key = P256PrivateKey::fromPEM(text("key.pem"));
    const P256PublicKey publicKey = P256PublicKey::fromDER(readFile(dir_ / "public.der"));
    const Bytes message = toBytes("one message, two signers");
    writeFile(dir_ / "message", message);

    // Ours, checked by the tool.
    writeFile(dir_ / "ours.sig", key.signDER(message));
    ASSERT_NO_FATAL_FAILURE(
        openssl({"dgst", "-sha256", "-verify", file("public.pem"), "-signature", file("ours.sig"), file("message")}));
    writeFile(dir_ / "ours-from-raw.sig", ecdsaRawToDER(key.signRaw(message)));
    ASSERT_NO_FATAL_FAILURE(openssl(
        {"dgst", "-sha256", "-verify", file("public.pem"), "-signature", file("ours-from-raw.sig"), file("message")}));
    writeFile(dir_ / "bad.sig", flipBit(key.signDER(message), 12));
    EXPECT_EQ(runCommand({"openssl", "dgst", "-sha256", "-verify", file("public.pem"), "-signature", file("bad.sig"),
                          file("message")})
                  .exitCode,
              1);

    // The tool's, checked by us.
    ASSERT_NO_FATAL_FAILURE(
        openssl({"dgst", "-sha256", "-sign", file("key.pem"), "-out", file("theirs.sig"), file("message")}));
    const Bytes theirs = readFile(dir_ / "theirs.sig");
    EXPECT_TRUE(publicKey.isValidDERSignature(theirs, message));
    EXPECT_TRUE(publicKey.isValidRawSignature(ecdsaDERToRaw(theirs), message));
    EXPECT_FALSE(publicKey.isValidDERSignature(theirs, flipBit(message, 3)));
}

TEST_F(CryptoP256OpensslTest, RefusesOtherKeysAndEncryptedKeys) {
    ASSERT_NO_FATAL_FAILURE(
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", file("p384.pem")}));
    ASSERT_NO_FATAL_FAILURE(
        openssl({"pkey", "-in", file("p384.pem"), "-pubout", "-outform", "DER", "-out", file("p384.der")}));
    ASSERT_NO_FATAL_FAILURE(openssl({"genpkey", "-algorithm", "ed25519", "-out", file("ed25519.pem")}));
    ASSERT_NO_FATAL_FAILURE(
        openssl({"pkey", "-in", file("ed25519.pem"), "-pubout", "-outform", "DER", "-out", file("ed25519.der")}));
    ASSERT_NO_FATAL_FAILURE(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256",
                                     "-pass", "pass:secret", "-out", file("encrypted.pem")}));
    ASSERT_NO_FATAL_FAILURE(
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file("good.pem")}));
    ASSERT_NO_FATAL_FAILURE(
        openssl({"pkey", "-in", file("good.pem"), "-pubout", "-outform", "DER", "-out", file("good.der")}));
    ASSERT_NO_FATAL_FAILURE(openssl({"pkey", "-in", file("good.pem"), "-pubout", "-out", file("good-public.pem")}));

    const std::vector<std::pair<const char*, std::string>> pems = {
        {"P-384", text("p384.pem")},
        {"Ed25519", text("ed25519.pem")},
        {"encrypted", text("encrypted.pem")},
        {"public key only", text("good-public.pem")},
        {"empty", ""},
        {"garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
    };
    for (const auto& [name, pem] : pems) {
        EXPECT_THROW(P256PrivateKey::fromPEM(pem), CryptoError) << name;
    }

    Bytes trailing = readFile(dir_ / "good.der");
    trailing.push_back(0);
    Bytes truncated = readFile(dir_ / "good.der");
    truncated.pop_back();
    const std::vector<std::pair<const char*, Bytes>> ders = {
        {"P-384", readFile(dir_ / "p384.der")},
        {"Ed25519", readFile(dir_ / "ed25519.der")},
        {"trailing byte", trailing},
        {"truncated", truncated},
        {"empty", {}},
    };
    for (const auto& [name, der] : ders) {
        EXPECT_THROW(P256PublicKey::fromDER(der), CryptoError) << name;
    }
}

}  // namespace
}  // namespace tovrelin::crypto
