/*
 * Checks, opens and converts a batch that holds one envelope per recipient device, all tied to one
 * record id. The checking constructor and open both run validate; fromJson does not, so a decoded
 * batch may break the rules until one of them is called.
 */
#include "terminal/cloud_task_notification_batch.h"

#include <set>

namespace tovrelin::terminal {

CloudTaskNotificationBatch::CloudTaskNotificationBatch(const Uuid& channelID, const Uuid& recordID,
                                                       std::vector<CloudTaskEnvelope> envelopes)
    : version(1), channelID(channelID), recordID(recordID), envelopes(std::move(envelopes)) {
    // Checks the members, since the parameter `envelopes` has been moved from. A throw here ends
    // construction.
    validate();
}

void CloudTaskNotificationBatch::validate() const {
    if (version != 1) throw TaskPushError::invalid("batch: unknown version");
    if (envelopes.empty() || envelopes.size() > kMaximumEnvelopes) {
        throw TaskPushError::invalid("batch: needs 1 to 32 envelopes");
    }
    std::set<Uuid> recipients;
    for (const CloudTaskEnvelope& envelope : envelopes) recipients.insert(envelope.recipientID);
    // The set drops repeats: three envelopes of which two share a recipient give 2 ids against 3
    // envelopes.
    if (recipients.size() != envelopes.size()) throw TaskPushError::invalid("batch: a recipient appears twice");
    for (const CloudTaskEnvelope& envelope : envelopes) {
        if (envelope.recordID != recordID) throw TaskPushError::invalid("batch: envelope of another record");
        if (envelope.version != 1) throw TaskPushError::invalid("batch: envelope of unknown version");
        // An X25519 public key has 32 bytes and an Ed25519 signature 64, so other sizes are
        // refused before any cryptography.
        if (envelope.ephemeralKey.size() != 32) throw TaskPushError::invalid("batch: ephemeral key is not 32 bytes");
        if (envelope.signature.size() != 64) throw TaskPushError::invalid("batch: signature is not 64 bytes");
        if (envelope.ciphertext.size() > CloudTaskEnvelope::kMaximumCiphertextBytes) {
            throw TaskPushError::invalid("batch: ciphertext too long");
        }
    }
}

CloudTaskEnvelope::Payload CloudTaskNotificationBatch::open(const Uuid& channelID, const Uuid& recordID,
                                                            const Uuid& recipientID,
                                                            const crypto::X25519PrivateKey& recipientKey,
                                                            ByteView pinnedSenderKey, const Uuid& expectedMacID,
                                                            double now) const {
    // The fields are public and fromJson checks no rule, so the batch is checked again here.
    validate();
    // `this->` is needed because the parameters hide the members of the same name.
    if (this->channelID != channelID) throw TaskPushError::invalid("batch: another channel");
    if (this->recordID != recordID) throw TaskPushError::invalid("batch: another record");
    for (const CloudTaskEnvelope& envelope : envelopes) {
        // The first match is the only one, because validate has refused repeated recipients.
        if (envelope.recipientID == recipientID) {
            return envelope.open(recipientID, recordID, recipientKey, pinnedSenderKey, expectedMacID, now);
        }
    }
    throw TaskPushError::invalid("batch: no envelope for this recipient");
}

Json CloudTaskNotificationBatch::toJson() const {
    Json list = Json::array();
    for (const CloudTaskEnvelope& envelope : envelopes) list.push_back(envelope.toJson());
    return Json{{"version", version},
                {"channelID", channelID.string()},
                {"recordID", recordID.string()},
                {"envelopes", std::move(list)}};
}

CloudTaskNotificationBatch CloudTaskNotificationBatch::fromJson(const Json& json) {
    JsonObjectReader reader(json, "batch");
    // Starts from the default constructor, so the received version is kept for validate to judge;
    // the other constructor would set it to 1.
    CloudTaskNotificationBatch batch;
    batch.version = reader.integer("version");
    batch.channelID = reader.uuid("channelID");
    batch.recordID = reader.uuid("recordID");
    for (const Json& item : reader.array("envelopes")) batch.envelopes.push_back(CloudTaskEnvelope::fromJson(item));
    return batch;
}

}  // namespace tovrelin::terminal
