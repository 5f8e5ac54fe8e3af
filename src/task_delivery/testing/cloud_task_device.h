#pragma once
// The phone's side of a task-notification record, written for tests from the record format
// alone: it picks its envelope from the batch, rebuilds the header bytes, checks the signature
// against the pinned sender key before anything is decrypted, derives the key with HKDF over the
// X25519 secret and opens the AES-GCM box. It shares no code with the sealing side but the
// primitives.

#include <optional>
#include <stdexcept>
#include <string>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/uuid.h"
#include "platform/cloud/cloud_database.h"
#include "terminal/cloud_task_protocol.h"

namespace tovrelin::task_delivery::testing {

struct OpenedNotification {
    Uuid macID;
    Json event;  // as the payload carries it
    double expiresAt = 0;
};

// Opens the envelope addressed to `recipientID` in a batch record of `channelID`; throws
// std::runtime_error (or the primitives' errors) when anything does not check out.
inline OpenedNotification openBatchRecord(const cloud::CloudRecord& record, const Uuid& channelID,
                                          const Uuid& recipientID, const crypto::X25519PrivateKey& recipientKey,
                                          ByteView pinnedSenderKey) {
    auto fail = [](const std::string& why) -> OpenedNotification { throw std::runtime_error(why); };
    if (record.recordType != "TovrelinCloudTask") return fail("record type " + record.recordType);
    const std::string* recipientField = record.text("recipientID");
    const Bytes* envelopeField = record.bytes("envelope");
    if (!recipientField || !envelopeField) return fail("record fields missing");
    if (*recipientField != channelID.string()) return fail("record addressed to " + *recipientField);

    const Json batch = parseJson(*envelopeField);
    if (batch.at("version") != 1 || batch.at("channelID") != channelID.string() ||
        batch.at("recordID") != record.recordName) {
        return fail("batch does not belong to this record and channel");
    }
    const Json* envelope = nullptr;
    for (const Json& candidate : batch.at("envelopes")) {
        if (candidate.at("recipientID") == recipientID.string()) envelope = &candidate;
    }
    if (!envelope) return fail("no envelope for this device");
    if (envelope->at("recordID") != record.recordName || envelope->at("version") != 1) return fail("envelope ids");

    auto bytes = [&](const char* key) {
        auto decoded = base64Decode(envelope->at(key).get<std::string>());
        if (!decoded) throw std::runtime_error(std::string("not Base64: ") + key);
        return *decoded;
    };
    const Bytes ephemeral = bytes("ephemeralKey");
    const Bytes ciphertext = bytes("ciphertext");
    const Bytes signature = bytes("signature");
    if (ephemeral.size() != 32 || signature.size() != 64 || ciphertext.size() > 4096) return fail("envelope shape");

    // Compact, keys in byte order, "/" written as "\/".
    const Bytes header = toBytes(writeJson(Json{{"ephemeralKey", base64Encode(ephemeral)},
                                                {"recipientID", recipientID.string()},
                                                {"recordID", record.recordName},
                                                {"version", 1}}));
    const std::string_view context = terminal::CloudTaskProtocol::envelopeContext;
    Bytes signedBytes = toBytes(context);
    append(signedBytes, header);
    append(signedBytes, ciphertext);
    if (!crypto::Ed25519PublicKey::fromRaw(pinnedSenderKey).isValidSignature(signature, signedBytes)) {
        return fail("signature does not verify");
    }
    const Bytes shared = recipientKey.sharedSecret(crypto::X25519PublicKey::fromRaw(ephemeral));
    const Bytes key = crypto::hkdfSha256(shared, toBytes(context), header, 32);
    const Json payload = parseJson(crypto::aesGcmOpen(key, crypto::AesGcmSealed::fromCombined(ciphertext), header));
    return OpenedNotification{*Uuid::parse(payload.at("macID").get<std::string>()), payload.at("event"),
                              payload.at("expiresAt").get<double>()};
}

}  // namespace tovrelin::task_delivery::testing
