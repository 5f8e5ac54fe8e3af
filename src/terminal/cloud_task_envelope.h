#pragma once
// One task event encrypted for one device and signed by this computer's notification identity:
// X25519 with a fresh ephemeral key, HKDF-SHA256, AES-256-GCM over the payload with the header
// bytes as associated data, and an Ed25519 signature over context, header and sealed box. The
// device rebuilds the header bytes from the envelope's fields, so they are written exactly.

#include <cstdint>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/uuid.h"
#include "terminal/task_push_protocol.h"

namespace tovrelin::terminal {

struct CloudTaskEnvelope {
    static constexpr std::size_t kMaximumCiphertextBytes = 4096;
    static constexpr double kLifetime = 86400;

    struct Payload {
        Uuid macID;
        TaskPushEvent event;
        double expiresAt = 0;  // the event's createdAt + 86400 s, seconds since 2001-01-01

        // Checks the event at `now` (its error passes through) and sets the expiry.
        Payload(const Uuid& macID, TaskPushEvent event, double now);
        // As decoded: no rule checked.
        static Payload unchecked(const Uuid& macID, TaskPushEvent event, double expiresAt) {
            Payload payload(macID, std::move(event));
            payload.expiresAt = expiresAt;
            return payload;
        }

        // TaskPushError::invalid for the first broken rule.
        void validate(double now) const;

        Json toJson() const;
        static Payload fromJson(const Json& json);  // JsonError; no rule checked

        friend bool operator==(const Payload&, const Payload&) = default;

    private:
        Payload(const Uuid& macID, TaskPushEvent event) : macID(macID), event(std::move(event)) {}
    };

    std::int64_t version = 1;
    Uuid recipientID;
    Uuid recordID;
    Bytes ephemeralKey;
    Bytes ciphertext;  // nonce (12) || encrypted payload || tag (16)
    Bytes signature;

    static CloudTaskEnvelope seal(const Payload& payload, const Uuid& recipientID, ByteView recipientKey,
                                  const crypto::Ed25519PrivateKey& senderKey, const Uuid& recordID, double now);

    // Device side. TaskPushError::invalid for a shape, signature, payload or Mac id failure;
    // crypto and JSON errors pass through.
    Payload open(const Uuid& recipientID, const Uuid& recordID, const crypto::X25519PrivateKey& recipientKey,
                 ByteView pinnedSenderKey, const Uuid& expectedMacID, double now) const;

    // The header bytes: {"ephemeralKey","recipientID","recordID","version"}, compact, "/" as "\/".
    Bytes header() const;

    Json toJson() const;
    static CloudTaskEnvelope fromJson(const Json& json);  // JsonError; no rule checked

    friend bool operator==(const CloudTaskEnvelope&, const CloudTaskEnvelope&) = default;
};

}  // namespace tovrelin::terminal
