/*
 * Tests the envelope from its exact bytes up to its behaviour on a device. Golden texts pin the
 * header and the payload, because both sides must agree on them to the byte. A shared helper seals
 * one valid envelope, and the tests then change one property at a time and check which kind of
 * error comes back. The kind shows the step that refused: TaskPushError stands for the shape,
 * signature and payload rules, CryptoError for the crypto layer.
 */
#include "terminal/cloud_task_envelope.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/testing/openssl_cli.h"
#include "terminal/cloud_task_configuration.h"
#include "terminal/cloud_task_protocol.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

using namespace testing;

// Written in lower case here, while the golden texts below expect the upper case that string()
// produces.
const Uuid kRecipient = *Uuid::parse("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
const Uuid kRecord = *Uuid::parse("00112233-4455-4677-8899-aabbccddeeff");
const Uuid kMac = *Uuid::parse("12345678-9abc-4def-8123-456789abcdef");

TEST(CloudTaskProtocol, ContextsArePinned) {
    // Devices derive keys and verify signatures with these exact bytes.
    EXPECT_EQ(CloudTaskProtocol::envelopeContext, "Tovrelin cloud task envelope 1");
    // The length is that of the text alone, with no terminating zero, and both the key derivation
    // and the signature depend on it.
    EXPECT_EQ(CloudTaskProtocol::envelopeContext.size(), 30u);
    EXPECT_EQ(CloudTaskProtocol::registrationContext, "Tovrelin.CloudTaskRegistration.v1");
    // Every iCloud record of the system lives in this container under this type.
    EXPECT_EQ(CloudTaskConfiguration::containerID, "iCloud.dev.tovrelin.notifications.team7k2m9q4x8d");
    EXPECT_EQ(CloudTaskConfiguration::recordType, "TovrelinCloudTask");
    EXPECT_EQ(CloudTaskConfiguration::subscriptionPrefix, "Tovrelin.CloudTask.");
    EXPECT_EQ(CloudTaskConfiguration::sharedSubscriptionPrefix, "Tovrelin.CloudTask.v2.");
}

TEST(CloudTaskEnvelope, GoldenHeaderBytes) {
    struct Case {
        Bytes ephemeralKey;
        std::string expected;
    };
    // Compared as whole texts, so that a change in key order, spacing, letter case or escaping
    // shows up.
    const Case cases[] = {
        {Bytes(32, 0x00),
         R"({"ephemeralKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","recipientID":"0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0",)"
         R"("recordID":"00112233-4455-4677-8899-AABBCCDDEEFF","version":1})"},
        // 0xFF bytes give a Base64 text of slashes, each written "\/".
        {Bytes(32, 0xFF), R"({"ephemeralKey":")" +
                              [] {
                                  std::string slashes;
                                  // 32 bytes are 256 bits. The first 252 fill 42 characters of six
                                  // one-bits each, which is "/"; the last four bits, padded with
                                  // zeros, give "8", and "=" completes the group.
                                  for (int i = 0; i < 42; ++i) slashes += "\\/";
                                  return slashes;
                              }() +
                              R"(8=","recipientID":"0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0",)"
                              R"("recordID":"00112233-4455-4677-8899-AABBCCDDEEFF","version":1})"},
    };
    for (const Case& c : cases) {
        CloudTaskEnvelope envelope;
        envelope.recipientID = kRecipient;
        envelope.recordID = kRecord;
        envelope.ephemeralKey = c.ephemeralKey;
        EXPECT_EQ(toString(envelope.header()), c.expected);
        std::string base64 = base64Encode(c.ephemeralKey);
        // 178 is the length without slashes: 44 characters of Base64, twice 36 for the ids and 62
        // for names and punctuation. Each slash adds one backslash, so the second case has 178 +
        // 42 = 220 bytes.
        EXPECT_EQ(envelope.header().size(), 178 + std::count(base64.begin(), base64.end(), '/'));
    }
}

// A valid envelope together with what is needed to open it or to seal another one. The keys and
// the event are initialised before the constructor body uses them.
struct Sealed {
    crypto::Ed25519PrivateKey sender = crypto::Ed25519PrivateKey::generate();
    crypto::X25519PrivateKey recipient = crypto::X25519PrivateKey::generate();
    TaskPushEvent event = makeEvent();
    CloudTaskEnvelope envelope;

    Sealed() {
        envelope = CloudTaskEnvelope::seal(CloudTaskEnvelope::Payload(kMac, event, kNow), kRecipient,
                                           recipient.publicKey().raw(), sender, kRecord, kNow);
    }
    // Opens with the matching expectations one second after sealing, so a failure can only come
    // from the envelope passed in.
    CloudTaskEnvelope::Payload open(const CloudTaskEnvelope& e) const {
        return e.open(kRecipient, kRecord, recipient, sender.publicKey().raw(), kMac, kNow + 1);
    }
};

TEST(CloudTaskEnvelope, SealOpenAndSignatureCheckedByOpenSSL) {
    Sealed s;
    const CloudTaskEnvelope& e = s.envelope;
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.ephemeralKey.size(), 32u);
    EXPECT_EQ(e.signature.size(), 64u);

    CloudTaskEnvelope::Payload payload = s.open(e);
    EXPECT_EQ(payload.macID, kMac);
    EXPECT_EQ(payload.event, s.event);
    EXPECT_EQ(payload.expiresAt, s.event.createdAt + 86400);

    // An independent verifier accepts the signature over context || header || box.
    Bytes signedData = toBytes(CloudTaskProtocol::envelopeContext);
    append(signedData, e.header());
    append(signedData, e.ciphertext);
    // The signed data is put together here by hand, so a change in the order of its parts would
    // not go unnoticed by seal() and open() agreeing with each other.
    EXPECT_TRUE(tovrelin::testing::opensslVerifiesEd25519(s.sender.publicKey().raw(), e.signature, signedData));

    // The box is nonce || payload || tag: 28 bytes longer than the sorted payload text.
    Bytes plaintext = writeJsonBytes(payload.toJson());
    // GCM does not pad, so the difference is exactly 12 bytes of nonce and 16 of tag.
    EXPECT_EQ(e.ciphertext.size(), plaintext.size() + 28);

    // Sealing again gives other bytes that open to the same payload.
    CloudTaskEnvelope again =
        CloudTaskEnvelope::seal(payload, kRecipient, s.recipient.publicKey().raw(), s.sender, kRecord, kNow);
    // The inputs are identical; the difference starts with the ephemeral key that seal() generates
    // on each call.
    EXPECT_NE(again, e);
    EXPECT_NE(again.ephemeralKey, e.ephemeralKey);
    EXPECT_EQ(s.open(again), payload);

    // JSON round trip keeps every field.
    EXPECT_EQ(CloudTaskEnvelope::fromJson(parseJson(writeJson(e.toJson()))), e);
}

TEST(CloudTaskEnvelope, PayloadSortedTextHasEveryMember) {
    // The event has no turn id, and the expected text shows that the member is then left out
    // instead of written as null.
    TaskPushEvent event = makeEvent(kNow, TaskPushKind::approval, std::nullopt);
    CloudTaskEnvelope::Payload payload(kMac, event, kNow);
    std::string text = writeJson(payload.toJson());
    // Here kNow is 800000000, and 800000000 + 86400 gives the expiry in the text.
    EXPECT_EQ(text, R"({"event":{"createdAt":800000000,"id":")" + event.id.string() +
                        R"(","kind":"approval","sessionID":")" + kSession +
                        R"("},"expiresAt":800086400,"macID":"12345678-9ABC-4DEF-8123-456789ABCDEF"})");
}

TEST(CloudTaskEnvelope, PayloadTimeRules) {
    // Payload.init checks the event against now.
    expectTaskPushError([] { CloudTaskEnvelope::Payload(kMac, makeEvent(kNow + 31), kNow); },
                        TaskPushErrorCase::invalid, "31 s ahead");
    // 30 s ahead is the last accepted value, both in the constructor and in validate().
    EXPECT_NO_THROW(CloudTaskEnvelope::Payload(kMac, makeEvent(kNow + 30), kNow).validate(kNow));

    CloudTaskEnvelope::Payload payload(kMac, makeEvent(kNow), kNow);
    EXPECT_EQ(payload.expiresAt, kNow + 86400);
    struct Case {
        const char* label;
        double now;
        double expiresAt;
        bool valid;
    };
    // The event stays at kNow and the clock moves instead: `now` at kNow - 31 makes it 31 s early.
    // An expiry of kNow + 86399 still lies ahead, so that case can fail only on the exact
    // comparison with createdAt + 86400.
    const Case cases[] = {
        {"a day old passes", kNow + 86399, kNow + 86400, true},
        {"expiry equal to now fails", kNow + 86400, kNow + 86400, false},
        {"expiry one second late", kNow, kNow + 86401, false},
        {"expiry one second early", kNow, kNow + 86399, false},
        {"created 31 s ahead of now", kNow - 31, kNow + 86400, false},
        {"created 30 s ahead of now", kNow - 30, kNow + 86400, true},
    };
    for (const Case& c : cases) {
        // A copy, because the constructor would compute the expiry itself; the field has to be
        // overwritten afterwards.
        CloudTaskEnvelope::Payload p = payload;
        p.expiresAt = c.expiresAt;
        if (c.valid) {
            EXPECT_NO_THROW(p.validate(c.now)) << c.label;
        } else {
            expectTaskPushError([&] { p.validate(c.now); }, TaskPushErrorCase::invalid, c.label);
        }
    }
    // A decoded payload of a foreign session or a bad turn id is refused.
    CloudTaskEnvelope::Payload foreign = payload;
    // Set after construction, as a decoded payload would bring it, so that validate() is the one
    // to find it.
    foreign.event.sessionID = "main";
    expectTaskPushError([&] { foreign.validate(kNow); }, TaskPushErrorCase::invalid, "foreign session");
    CloudTaskEnvelope::Payload badTurn = payload;
    // The space makes the identifier invalid.
    badTurn.event.turnID = "a b";
    expectTaskPushError([&] { badTurn.validate(kNow); }, TaskPushErrorCase::invalid, "bad turn id");
    // Sealing runs the same check.
    Sealed s;
    expectTaskPushError(
        [&] {
            // The time passed to seal() is exactly the expiry, which already counts as expired.
            CloudTaskEnvelope::seal(payload, kRecipient, s.recipient.publicKey().raw(), s.sender, kRecord,
                                    kNow + 86400);
        },
        TaskPushErrorCase::invalid, "seal of an expired payload");
}

TEST(CloudTaskEnvelope, ShapeIsCheckedBeforeAnyCryptography) {
    Sealed s;
    // A pinned key of the wrong size would make the crypto layer throw; a shape error comes first.
    Bytes badPin(31, 1);
    struct Case {
        const char* label;
        // A plain function pointer is enough, since none of the lambdas captures anything.
        void (*change)(CloudTaskEnvelope&);
    };
    const Case cases[] = {
        {"version 2", [](CloudTaskEnvelope& e) { e.version = 2; }},
        {"33-byte ephemeral key", [](CloudTaskEnvelope& e) { e.ephemeralKey.push_back(0); }},
        {"63-byte signature", [](CloudTaskEnvelope& e) { e.signature.pop_back(); }},
        {"4097-byte ciphertext", [](CloudTaskEnvelope& e) { e.ciphertext.resize(4097); }},
        {"other recipient id", [](CloudTaskEnvelope& e) { e.recipientID = Uuid::random(); }},
        {"other record id", [](CloudTaskEnvelope& e) { e.recordID = Uuid::random(); }},
    };
    for (const Case& c : cases) {
        CloudTaskEnvelope e = s.envelope;
        c.change(e);
        // Expecting a TaskPushError is what proves the order: had open() touched the pinned key
        // first, a CryptoError would have come instead.
        expectTaskPushError([&] { e.open(kRecipient, kRecord, s.recipient, badPin, kMac, kNow); },
                            TaskPushErrorCase::invalid, c.label);
    }
    // 4096 bytes pass the size check and reach the signature check.
    CloudTaskEnvelope e = s.envelope;
    // Resizing also damages the content, but that does not come into play, as the pinned key is
    // loaded before the signature is checked.
    e.ciphertext.resize(4096);
    EXPECT_THROW(e.open(kRecipient, kRecord, s.recipient, badPin, kMac, kNow), crypto::CryptoError);
}

TEST(CloudTaskEnvelope, TamperingFailsTheSignature) {
    Sealed s;
    struct Case {
        const char* label;
        // The two ids are the ones passed to open(). Changing them along with the envelope gets
        // past the plain id comparisons, so that the signature has to catch the change.
        void (*change)(CloudTaskEnvelope&, Uuid&, Uuid&);
    };
    // Positions follow the layout of the box: bytes 0 to 11 are the nonce, byte 20 lies in the
    // encrypted payload, and the last byte belongs to the tag.
    const Case cases[] = {
        {"ciphertext byte", [](CloudTaskEnvelope& e, Uuid&, Uuid&) { e.ciphertext[20] ^= 1; }},
        {"nonce byte", [](CloudTaskEnvelope& e, Uuid&, Uuid&) { e.ciphertext[0] ^= 0x80; }},
        {"tag byte", [](CloudTaskEnvelope& e, Uuid&, Uuid&) { e.ciphertext.back() ^= 1; }},
        {"ephemeral key byte", [](CloudTaskEnvelope& e, Uuid&, Uuid&) { e.ephemeralKey[5] ^= 1; }},
        {"signature byte", [](CloudTaskEnvelope& e, Uuid&, Uuid&) { e.signature[0] ^= 1; }},
        {"recipient id, opened with it",
         [](CloudTaskEnvelope& e, Uuid& recipient, Uuid&) { e.recipientID = recipient = Uuid::random(); }},
        {"record id, opened with it",
         [](CloudTaskEnvelope& e, Uuid&, Uuid& record) { e.recordID = record = Uuid::random(); }},
    };
    for (const Case& c : cases) {
        CloudTaskEnvelope e = s.envelope;
        Uuid recipient = kRecipient;
        Uuid record = kRecord;
        c.change(e, recipient, record);
        // A TaskPushError means that the signature check refused the envelope. If decryption had
        // come first, the altered box would have raised a CryptoError.
        expectTaskPushError([&] { e.open(recipient, record, s.recipient, s.sender.publicKey().raw(), kMac, kNow); },
                            TaskPushErrorCase::invalid, c.label);
    }

    // Another computer's pinned key: refused by the signature check.
    expectTaskPushError(
        [&] {
            s.envelope.open(kRecipient, kRecord, s.recipient, crypto::Ed25519PrivateKey::generate().publicKey().raw(),
                            kMac, kNow);
        },
        TaskPushErrorCase::invalid, "other sender");
    // The wrong recipient private key: signature fine, the AES-GCM tag check fails.
    EXPECT_THROW(s.envelope.open(kRecipient, kRecord, crypto::X25519PrivateKey::generate(), s.sender.publicKey().raw(),
                                 kMac, kNow),
                 crypto::CryptoError);
    // The right device but another expected computer: decrypted, then refused.
    expectTaskPushError(
        [&] { s.envelope.open(kRecipient, kRecord, s.recipient, s.sender.publicKey().raw(), Uuid::random(), kNow); },
        TaskPushErrorCase::invalid, "other computer");
}

// What a device would get from a sealer that forgot the "\/" escape in the header: the box and
// the signature cover other header bytes than the ones the device rebuilds.
TEST(CloudTaskEnvelope, HeaderWithoutSlashEscapeFailsOnTheDevice) {
    crypto::Ed25519PrivateKey sender = crypto::Ed25519PrivateKey::generate();
    crypto::X25519PrivateKey recipient = crypto::X25519PrivateKey::generate();
    crypto::X25519PrivateKey ephemeral = crypto::X25519PrivateKey::generate();
    // The key's Base64 text must contain a slash, otherwise the escaped and the unescaped header
    // are the same bytes and the test shows nothing. Nearly half of all random keys have one, so
    // the loop ends after a few tries.
    while (base64Encode(ephemeral.publicKey().raw()).find('/') == std::string::npos) {
        ephemeral = crypto::X25519PrivateKey::generate();
    }
    CloudTaskEnvelope::Payload payload(kMac, makeEvent(), kNow);

    // Repeats the steps of seal() with direct crypto calls, because seal() picks its own ephemeral
    // key and has no switch for the escape.
    auto sealWithHeader = [&](bool escaped) {
        CloudTaskEnvelope e;
        e.recipientID = kRecipient;
        e.recordID = kRecord;
        e.ephemeralKey = ephemeral.publicKey().raw();
        // This text goes into the key derivation, the encryption and the signature, so a wrong
        // escape would spoil all three on the device.
        Bytes header = writeJsonBytes(Json{{"ephemeralKey", base64Encode(e.ephemeralKey)},
                                           {"recipientID", kRecipient.string()},
                                           {"recordID", kRecord.string()},
                                           {"version", 1}},
                                      JsonWriteOptions{.sortedKeys = true, .escapeSlashes = escaped});
        Bytes context = toBytes(CloudTaskProtocol::envelopeContext);
        Bytes key = crypto::hkdfSha256(ephemeral.sharedSecret(recipient.publicKey()), context, header, 32);
        e.ciphertext = crypto::aesGcmSeal(key, writeJsonBytes(payload.toJson()), header).combined();
        Bytes signedData = context;
        append(signedData, header);
        append(signedData, e.ciphertext);
        e.signature = sender.sign(signedData);
        return e;
    };
    // Built the same way with the escape, a device opens it: the construction above is the format.
    EXPECT_EQ(sealWithHeader(true).open(kRecipient, kRecord, recipient, sender.publicKey().raw(), kMac, kNow), payload);
    // The signature is checked first, so the mismatch is reported as TaskPushError and decryption
    // is not reached.
    expectTaskPushError(
        [&] { sealWithHeader(false).open(kRecipient, kRecord, recipient, sender.publicKey().raw(), kMac, kNow); },
        TaskPushErrorCase::invalid, "unescaped header");
}

TEST(CloudTaskEnvelope, BadRecipientKeysAreCryptoErrors) {
    Sealed s;
    CloudTaskEnvelope::Payload payload(kMac, makeEvent(), kNow);
    // The first two have the wrong length. The third has the right one, so a size check alone
    // would let it through.
    const Bytes keys[] = {Bytes(31, 9), Bytes(33, 9), Bytes(32, 0)};  // the last is a low-order point
    for (const Bytes& key : keys) {
        // The payload is valid, so the error comes from the key, and seal() lets it pass without
        // turning it into a TaskPushError.
        EXPECT_THROW(CloudTaskEnvelope::seal(payload, kRecipient, key, s.sender, kRecord, kNow), crypto::CryptoError);
    }
}

}  // namespace
}  // namespace tovrelin::terminal
