/*
 * Seals a task event for one device and opens it again on that device. seal() checks the payload,
 * agrees on a key through a fresh X25519 key pair, encrypts with AES-GCM and signs the result;
 * open() goes the other way, with the shape checks and the signature before any decryption. Both
 * sides compute the header from the envelope's fields and feed it to key derivation, encryption
 * and signature, so a change to its byte form breaks all three. The JSON functions only convert
 * and leave the rules to validate() and open().
 */
#include "terminal/cloud_task_envelope.h"

#include "base/base64.h"
#include "terminal/cloud_task_protocol.h"
#include "terminal/terminal_session.h"

namespace tovrelin::terminal {

namespace {

// Seconds by which an event may be dated ahead of the reader's clock: 30 passes, 31 does not.
constexpr double kAllowedSkew = 30;
// Fixes one byte form for the header, which both sides must produce identically.
constexpr JsonWriteOptions kSorted{.sortedKeys = true, .escapeSlashes = true};

ByteView contextBytes() {
    // A static, because the returned view points into these bytes and must stay valid after the
    // call.
    static const Bytes context = toBytes(CloudTaskProtocol::envelopeContext);
    return context;
}

Bytes symmetricKey(ByteView sharedSecret, ByteView header) {
    // With the header as an input, another recipient, record, version or ephemeral key gives
    // another key. 32 bytes make it an AES-256 key.
    return crypto::hkdfSha256(sharedSecret, contextBytes(), header, 32);
}

Bytes signedBytes(ByteView header, ByteView box) {
    // Used for signing and for verifying, so the order of the three parts cannot drift apart
    // between them.
    Bytes data(contextBytes().begin(), contextBytes().end());
    append(data, header);
    append(data, box);
    return data;
}

}  // namespace

CloudTaskEnvelope::Payload::Payload(const Uuid& macID, TaskPushEvent event, double now)
    : macID(macID), event(std::move(event)) {
    // The parameter was moved from in the initialiser list, so the body has to go through `this`
    // to reach the member.
    this->event.validate(now);
    expiresAt = this->event.createdAt + kLifetime;
}

void CloudTaskEnvelope::Payload::validate(double now) const {
    // Does not call event.validate(), whose age limit is far shorter: an event 301 s old fails
    // there, while an envelope may be opened up to a day later.
    if (!TerminalSession::isManagedID(event.sessionID)) throw TaskPushError::invalid("payload: not a managed session");
    if (event.turnID && !TaskPushEvent::validIdentifier(*event.turnID)) {
        throw TaskPushError::invalid("payload: invalid turn id");
    }
    if (event.createdAt > now + kAllowedSkew) throw TaskPushError::invalid("payload: event dated in the future");
    // Expiry equal to `now` counts as expired. Written as a negation, the test also refuses a NaN.
    if (!(expiresAt > now)) throw TaskPushError::invalid("payload: expired");
    // An exact comparison works because the constructor adds the same constant to the same
    // createdAt. It needs both numbers to come through JSON unchanged.
    if (expiresAt != event.createdAt + kLifetime) throw TaskPushError::invalid("payload: wrong expiry");
}

Json CloudTaskEnvelope::Payload::toJson() const {
    return Json{{"macID", macID.string()}, {"event", event.toJson()}, {"expiresAt", expiresAt}};
}

CloudTaskEnvelope::Payload CloudTaskEnvelope::Payload::fromJson(const Json& json) {
    JsonObjectReader reader(json, "payload");
    // Decoding has no current time to check against, so open() calls validate() afterwards.
    return unchecked(reader.uuid("macID"), TaskPushEvent::fromJson(reader.value("event")), reader.number("expiresAt"));
}

Bytes CloudTaskEnvelope::header() const {
    // Ciphertext and signature are left out because both are computed from these bytes.
    Json header = Json::object();
    header["ephemeralKey"] = base64Encode(ephemeralKey);
    header["recipientID"] = recipientID.string();
    header["recordID"] = recordID.string();
    header["version"] = version;
    return writeJsonBytes(header, kSorted);
}

CloudTaskEnvelope CloudTaskEnvelope::seal(const Payload& payload, const Uuid& recipientID, ByteView recipientKey,
                                          const crypto::Ed25519PrivateKey& senderKey, const Uuid& recordID,
                                          double now) {
    payload.validate(now);
    // The private half is gone when the function returns. From then on only the recipient's
    // private key can produce the shared secret.
    crypto::X25519PrivateKey ephemeral = crypto::X25519PrivateKey::generate();
    crypto::X25519PublicKey recipient = crypto::X25519PublicKey::fromRaw(recipientKey);
    Bytes shared = ephemeral.sharedSecret(recipient);

    CloudTaskEnvelope envelope;
    envelope.version = 1;
    envelope.recipientID = recipientID;
    envelope.recordID = recordID;
    // Must be set before header() is called, as must the ids and the version, because the key, the
    // box and the signature all depend on those bytes.
    envelope.ephemeralKey = ephemeral.publicKey().raw();
    Bytes header = envelope.header();

    Bytes key = symmetricKey(shared, header);
    Bytes plaintext = writeJsonBytes(payload.toJson(), kSorted);
    envelope.ciphertext = crypto::aesGcmSeal(key, plaintext, header).combined();
    // Signs the ciphertext and not the payload, so a device can check the sender without
    // decrypting.
    envelope.signature = senderKey.sign(signedBytes(header, envelope.ciphertext));
    return envelope;
}

CloudTaskEnvelope::Payload CloudTaskEnvelope::open(const Uuid& recipientID, const Uuid& recordID,
                                                   const crypto::X25519PrivateKey& recipientKey,
                                                   ByteView pinnedSenderKey, const Uuid& expectedMacID,
                                                   double now) const {
    // These checks need no cryptography. The parameters hide the fields of the same name, hence
    // `this->` for the envelope's own ids.
    if (version != 1) throw TaskPushError::invalid("envelope: unknown version");
    if (this->recipientID != recipientID) throw TaskPushError::invalid("envelope: another recipient");
    if (this->recordID != recordID) throw TaskPushError::invalid("envelope: another record");
    if (ephemeralKey.size() != 32) throw TaskPushError::invalid("envelope: ephemeral key is not 32 bytes");
    if (signature.size() != 64) throw TaskPushError::invalid("envelope: signature is not 64 bytes");
    // 28 of the 4096 bytes are nonce and tag, which leaves 4068 for the payload text.
    if (ciphertext.size() > kMaximumCiphertextBytes) throw TaskPushError::invalid("envelope: ciphertext too long");

    Bytes header = this->header();
    crypto::Ed25519PublicKey sender = crypto::Ed25519PublicKey::fromRaw(pinnedSenderKey);
    // Nothing is decrypted before the signature is known to be the pinned sender's.
    if (!sender.isValidSignature(signature, signedBytes(header, ciphertext))) {
        throw TaskPushError::invalid("envelope: signature does not verify");
    }
    crypto::X25519PublicKey ephemeral = crypto::X25519PublicKey::fromRaw(ephemeralKey);
    // The recipient's private key with the ephemeral public key gives the same secret that seal()
    // got from the opposite halves.
    Bytes shared = recipientKey.sharedSecret(ephemeral);
    Bytes key = symmetricKey(shared, header);
    // Throws if the tag does not match, for example when another device's private key was used.
    Bytes plaintext = crypto::aesGcmOpen(key, crypto::AesGcmSealed::fromCombined(ciphertext), header);
    Payload payload = Payload::fromJson(parseJson(plaintext));
    payload.validate(now);
    // The computer's id is part of the encrypted payload, so it can be compared only at this
    // point.
    if (payload.macID != expectedMacID) throw TaskPushError::invalid("envelope: another computer");
    return payload;
}

Json CloudTaskEnvelope::toJson() const {
    // Key order has no effect on the signature here, since a reader rebuilds the header from the
    // decoded fields.
    Json json = Json::object();
    json["version"] = version;
    json["recipientID"] = recipientID.string();
    json["recordID"] = recordID.string();
    json["ephemeralKey"] = base64Encode(ephemeralKey);
    json["ciphertext"] = base64Encode(ciphertext);
    json["signature"] = base64Encode(signature);
    return json;
}

CloudTaskEnvelope CloudTaskEnvelope::fromJson(const Json& json) {
    JsonObjectReader reader(json, "envelope");
    CloudTaskEnvelope envelope;
    // Another version number still decodes; open() and the job's validate() are what refuse it.
    envelope.version = reader.integer("version");
    envelope.recipientID = reader.uuid("recipientID");
    envelope.recordID = reader.uuid("recordID");
    envelope.ephemeralKey = reader.base64("ephemeralKey");
    envelope.ciphertext = reader.base64("ciphertext");
    envelope.signature = reader.base64("signature");
    return envelope;
}

}  // namespace tovrelin::terminal
