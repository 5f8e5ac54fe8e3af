#pragma once
// The envelopes of one task event for all its recipient devices, saved as one iCloud record
// addressed to this computer's notification channel; each device picks the envelope for it.

#include <cstdint>
#include <vector>

#include "terminal/cloud_task_envelope.h"

namespace tovrelin::terminal {

struct CloudTaskNotificationBatch {
    static constexpr std::size_t kMaximumEnvelopes = 32;

    std::int64_t version = 1;
    Uuid channelID;
    Uuid recordID;
    std::vector<CloudTaskEnvelope> envelopes;

    CloudTaskNotificationBatch() = default;
    // Sets version 1 and validates; TaskPushError::invalid leaves no batch.
    CloudTaskNotificationBatch(const Uuid& channelID, const Uuid& recordID, std::vector<CloudTaskEnvelope> envelopes);

    // Shape only, no cryptography: version, 1 to 32 envelopes for distinct recipients, each with
    // the batch's record id and a well-formed envelope.
    void validate() const;

    // Device side: the payload of the envelope addressed to `recipientID`.
    CloudTaskEnvelope::Payload open(const Uuid& channelID, const Uuid& recordID, const Uuid& recipientID,
                                    const crypto::X25519PrivateKey& recipientKey, ByteView pinnedSenderKey,
                                    const Uuid& expectedMacID, double now) const;

    Json toJson() const;
    static CloudTaskNotificationBatch fromJson(const Json& json);  // JsonError; no rule checked

    friend bool operator==(const CloudTaskNotificationBatch&, const CloudTaskNotificationBatch&) = default;
};

}  // namespace tovrelin::terminal
