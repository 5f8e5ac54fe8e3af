/*
 * Checks the hand-written DER from two sides. The building blocks (tag, time, serialNumber) are
 * compared with exact bytes. Whole certificates are passed to the openssl command line, and their
 * fixed offsets are checked byte by byte. The tests of whole certificates use the fixed time
 * k2023, so their dates do not depend on when they run. The last test goes through
 * PairingIdentity::make, which uses the system clock.
 */
#include "pairing/transport/pairing_ephemeral_certificate.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/testing/openssl_cli.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_identity.h"

namespace tovrelin::pairing::transport {
namespace {

namespace Certificate = PairingEphemeralCertificate;
using testing::runCommand;
using testing::TempDir;

constexpr double k2023 = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Wraps DER as PEM text, 64 Base64 characters to a line. The last line may be shorter, since
// substr stops at the end of the string.
std::string pem(ByteView der) {
    std::string body = base64Encode(der);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

// The cases sit on both sides of each change in length form. 127 is the last length that fits in
// one byte; from 128 on, the first byte is 0x80 plus the number of length bytes that follow. For
// 70000 that is 0x83, then 0x01 0x11 0x70, because 65536 + 17 * 256 + 112 = 70000.
TEST(PairingEphemeralCertificateTest, TagWritesDefiniteLengths) {
    struct Case {
        std::size_t length;
        Bytes header;
    };
    const Case cases[] = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7F}},
        {128, {0x04, 0x81, 0x80}},
        {255, {0x04, 0x81, 0xFF}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {70000, {0x04, 0x83, 0x01, 0x11, 0x70}},
    };
    for (const Case& c : cases) {
        const Bytes out = Certificate::tag(0x04, Bytes(c.length, 0xEE));
        ASSERT_EQ(out.size(), c.header.size() + c.length);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.header.size())), c.header) << c.length;
    }
}

// UTCTime has a two-digit year, where 50 to 99 mean 19xx and 00 to 49 mean 20xx. One second either
// side of that range must therefore switch to the four-digit form, identifier 0x18.
TEST(PairingEphemeralCertificateTest, TimeSwitchesToGeneralizedTimeIn2050) {
    struct Case {
        double seconds;
        std::uint8_t identifier;
        std::string text;
    };
    const Case cases[] = {
        {2524607999.9, 0x17, "491231235959Z"},  // 2049-12-31T23:59:59.9: fractions dropped
        {2524608000, 0x18, "20500101000000Z"}, {-631152000, 0x17, "500101000000Z"},  // 1950-01-01
        {-631152001, 0x18, "19491231235959Z"}, {k2023, 0x17, "231114221320Z"},
    };
    for (const Case& c : cases) {
        const Bytes out = Certificate::time(c.seconds);
        // The texts have 13 or 15 characters, so the header is one identifier byte and one length
        // byte.
        ASSERT_EQ(out.size(), 2 + c.text.size());
        EXPECT_EQ(out[0], c.identifier) << c.text;
        EXPECT_EQ(out[1], c.text.size());
        EXPECT_EQ(toString(ByteView(out).subspan(2)), c.text);
    }
}

// The top bit is cleared, the lowest bit set, and leading zero bytes dropped as long as the next
// byte is below 0x80. Sixteen zeros thus become the single byte 0x01. A zero in front of 0x80 has
// to stay, because without it the INTEGER would read as negative.
TEST(PairingEphemeralCertificateTest, SerialIsPositiveOddAndMinimal) {
    struct Case {
        Bytes random;
        Bytes content;
    };
    Bytes ones(16, 0xFF);
    Bytes zeros(16, 0x00);
    Bytes topOnly(16, 0x00);
    topOnly[0] = 0x80;
    topOnly[1] = 0x80;
    Bytes stripped(16, 0x00);
    stripped[0] = 0x80;
    // After the top bit goes, the bytes start 00 00 12. Both zeros are dropped, which leaves 14
    // bytes starting with 0x12 and ending in 0x01.
    stripped[2] = 0x12;
    Bytes expectedOnes(16, 0xFF);
    expectedOnes[0] = 0x7F;
    Bytes keepsZero(16, 0x00);
    keepsZero[1] = 0x80;
    keepsZero.back() = 0x01;
    Bytes strippedContent(14, 0x00);
    strippedContent[0] = 0x12;
    strippedContent.back() = 0x01;
    const Case cases[] = {
        {ones, expectedOnes},
        {zeros, {0x01}},
        {topOnly, keepsZero},  // 0x80 loses its top bit; the zero stays because 0x80 follows
        {stripped, strippedContent},
    };
    for (const Case& c : cases) EXPECT_EQ(Certificate::serialNumber(c.random), c.content);
}

// The certificate serves as its own CA file, and -check_ss_sig is needed because openssl otherwise
// skips the signature of a self-signed root. The -attime value equals k2023, which keeps the check
// inside the one-day validity whatever the real date is.
TEST(PairingEphemeralCertificateTest, OpensslReadsAndVerifiesTheCertificate) {
    const auto key = crypto::P256PrivateKey::generate();
    const Bytes der = Certificate::make(key.key(), k2023);
    ASSERT_GT(der.size(), 300u);
    // 0x30 0x82 is a SEQUENCE with a two-byte length, so each of these headers takes four bytes.
    // The second one, at offset 4, opens the signed part.
    EXPECT_EQ(Bytes(der.begin(), der.begin() + 2), (Bytes{0x30, 0x82}));
    EXPECT_EQ(Bytes(der.begin() + 4, der.begin() + 6), (Bytes{0x30, 0x82}));

    TempDir dir;
    testing::writeFile(dir / "cert.der", der);
    testing::writeFile(dir / "cert.pem", pem(der));

    const auto parsed = runCommand({"openssl", "x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-noout",
                                    "-text", "-nameopt", "RFC2253"});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
    for (const char* expected :
         {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN=Tovrelin local pairing",
          "Subject: CN=Tovrelin local pairing", "Not Before: Nov 14 22:08:20 2023 GMT",
          "Not After : Nov 15 22:13:20 2023 GMT", "Public Key Algorithm: id-ecPublicKey", "NIST CURVE: P-256",
          "X509v3 Key Usage: critical", "Digital Signature",
          "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
          "X509v3 Basic Constraints: critical", "CA:FALSE"}) {
        EXPECT_NE(parsed.output.find(expected), std::string::npos) << expected << "\n" << parsed.output;
    }
    // Neither a subject alternative name nor key identifiers may appear; the three extensions
    // listed above are the ones expected.
    EXPECT_EQ(parsed.output.find("Subject Alternative Name"), std::string::npos);
    EXPECT_EQ(parsed.output.find("Key Identifier"), std::string::npos);
    // Extensions in their order: keyUsage, extKeyUsage, basicConstraints.
    EXPECT_LT(parsed.output.find("Key Usage: critical"), parsed.output.find("Extended Key Usage"));
    EXPECT_LT(parsed.output.find("Extended Key Usage"), parsed.output.find("Basic Constraints"));

    const auto structure = runCommand({"openssl", "asn1parse", "-inform", "DER", "-in", (dir / "cert.der").string()});
    ASSERT_EQ(structure.exitCode, 0) << structure.output;
    EXPECT_NE(structure.output.find("UTCTIME"), std::string::npos);
    EXPECT_EQ(structure.output.find("error"), std::string::npos) << structure.output;

    // The signature checked by OpenSSL against the key the certificate carries.
    const auto verified = runCommand({"openssl", "verify", "-check_ss_sig", "-attime", "1700000000", "-CAfile",
                                      (dir / "cert.pem").string(), (dir / "cert.pem").string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    EXPECT_NE(verified.output.find(": OK"), std::string::npos) << verified.output;

    // A flipped signature byte must make the same check fail, so the check above means something.
    Bytes tampered = der;
    // The fifth byte from the end lies in the content of the signature's second INTEGER. Flipping
    // it leaves the DER lengths intact, so the file still parses and the signature itself is what
    // fails.
    tampered[tampered.size() - 5] ^= 0x01;
    testing::writeFile(dir / "tampered.pem", pem(tampered));
    const auto refused = runCommand({"openssl", "verify", "-check_ss_sig", "-attime", "1700000000", "-CAfile",
                                     (dir / "tampered.pem").string(), (dir / "tampered.pem").string()});
    EXPECT_NE(refused.exitCode, 0) << refused.output;
}

TEST(PairingEphemeralCertificateTest, LayoutWithLongSerialAndUtcTimes) {
    const auto key = crypto::P256PrivateKey::generate();
    // Draw until the serial keeps all 16 bytes (first random byte's low seven bits not all zero).
    for (int attempt = 0; attempt < 64; ++attempt) {
        const Bytes der = Certificate::make(key.key(), k2023);
        // Skips the outer header (4), the header of the signed part (4), the version field (5) and
        // the serial's identifier (1), which lands on the serial's length byte at offset 14.
        const std::size_t serialLength = der[4 + 4 + 5 + 1];
        // A shorter serial shifts the fields behind it and shrinks the signed part, so the offsets
        // below hold for 16 bytes only.
        if (serialLength != 16) continue;
        EXPECT_EQ(Bytes(der.begin() + 4, der.begin() + 8), (Bytes{0x30, 0x82, 0x01, 0x1B}));  // 287-byte tbs
        // The signature field and the outer signatureAlgorithm are byte-identical.
        const Bytes algorithm{0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
        // The content starts at offset 8 and is 0x11B = 283 bytes long, so the outer
        // signatureAlgorithm begins at offset 291.
        const auto tbsEnd = der.begin() + 8 + 0x11B;
        EXPECT_TRUE(std::equal(algorithm.begin(), algorithm.end(), der.begin() + 4 + 4 + 5 + 2 + 16));
        EXPECT_TRUE(std::equal(algorithm.begin(), algorithm.end(), tbsEnd));
        // This is a critical basicConstraints holding an empty SEQUENCE: DER omits a default
        // value, so CA:FALSE is written as nothing. Comparing backwards from tbsEnd also proves
        // that it is the last extension.
        const Bytes extensionsTail{0x30, 0x0C, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF, 0x04, 0x02, 0x30, 0x00};
        EXPECT_TRUE(std::equal(extensionsTail.begin(), extensionsTail.end(), tbsEnd - long(extensionsTail.size())));
        // The validity spans 86700 s: from 300 s before to 86400 s after.
        return;
    }
    FAIL() << "no 16-byte serial in 64 draws";
}

// Covers a valid key of another type and an empty key. Only the exception type is checked, not
// which case it carries.
TEST(PairingEphemeralCertificateTest, RefusesKeysOtherThanP256) {
    EXPECT_THROW(Certificate::make(crypto::Ed25519PrivateKey::generate().key(), k2023), PairingError);
    EXPECT_THROW(Certificate::make(crypto::Key(), k2023), PairingError);
}

TEST(PairingEphemeralCertificateTest, IdentityPinsTheCertificateBytes) {
    const auto identity = PairingIdentity::make();
    EXPECT_EQ(identity.certificateSHA256, base64Encode(crypto::sha256(identity.certificate)));
    // A SHA-256 has 32 bytes, and padded Base64 turns them into 4 * 11 = 44 characters.
    EXPECT_EQ(identity.certificateSHA256.size(), 44u);
    // Each call generates its own key, so two identities must not share a pin.
    EXPECT_NE(PairingIdentity::make().certificateSHA256, identity.certificateSHA256);
}

}  // namespace
}  // namespace tovrelin::pairing::transport
