// Outside input of the notification code: a device's registration (Base64 JSON on the bridge's
// command line), stored registrations and jobs, and the records a device decodes and opens.
//
// The first byte picks the record (its value modulo 5: registration, envelope, batch, delivery
// job, acknowledgement) and how the rest is read: below 128 as JSON taken whole, from 128 on as a
// one-leaf change to a valid signed record of that kind (see fuzz_splice.h), so that inputs reach
// the signature, key and payload checks that random JSON cannot get past.

#include <cstddef>
#include <cstdint>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/testing/fuzz_splice.h"
#include "terminal/cloud_task_delivery_queue.h"
#include "terminal/cloud_task_notification_batch.h"
#include "terminal/cloud_task_registration.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::terminal;

constexpr double kNow = 800'000'000.0;
const std::string kSession = "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// One paired device and one Mac, with fixed keys so the valid records are the same in every run.
struct Samples {
    Uuid macID = *Uuid::parse("0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0");
    Uuid deviceID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    Uuid recipientID = *Uuid::parse("66666666-7777-4888-9999-AAAAAAAAAAAA");
    Uuid recordID = *Uuid::parse("BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF");
    Uuid channelID = *Uuid::parse("12345678-9ABC-4DEF-8123-456789ABCDEF");
    crypto::Ed25519PrivateKey deviceKey = crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 5));
    crypto::X25519PrivateKey recipientKey = crypto::X25519PrivateKey::fromRaw(Bytes(32, 6));
    crypto::Ed25519PrivateKey senderKey = crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 7));
    std::string deviceKeyLine;
    Json registration, envelope, batch, job, acknowledgement;

    Samples() {
        Bytes blob = {0, 0, 0, 11};
        append(blob, std::string_view("ssh-ed25519"));
        append(blob, Bytes{0, 0, 0, 32});
        append(blob, deviceKey.publicKey().raw());
        deviceKeyLine = "ssh-ed25519 " + base64Encode(blob);
        const CloudTaskRegistration signed_(macID, deviceID, recipientID, recipientKey.publicKey().raw(), deviceKeyLine,
                                            CloudTaskRegistration::Action::enable, deviceKey, kNow);
        registration = signed_.toJson();
        const TaskPushEvent event(kSession, TaskPushKind::completed, std::string("turn-1"), kNow,
                                  *Uuid::parse("0A0B0C0D-0E0F-4011-8213-141516171819"));
        const CloudTaskEnvelope sealed =
            CloudTaskEnvelope::seal(CloudTaskEnvelope::Payload(macID, event, kNow), recipientID,
                                    recipientKey.publicKey().raw(), senderKey, recordID, kNow);
        envelope = sealed.toJson();
        batch = CloudTaskNotificationBatch(channelID, recordID, {sealed}).toJson();
        CloudTaskDeliveryJob deliveryJob;
        deliveryJob.eventID = event.id;
        deliveryJob.createdAt = kNow;
        deliveryJob.channelID = channelID;
        deliveryJob.deliveries.push_back({signed_, sealed, false});
        job = deliveryJob.toJson();
        acknowledgement = CloudTaskAcknowledgement(macID, recipientID, senderKey.publicKey().raw(), channelID).toJson();
    }
};

const Samples& samples() {
    static const Samples instance;
    return instance;
}

template <class Work>
void refusedOnlyByOurErrors(Work work) {
    try {
        work();
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Samples& s = samples();
    const int kind = data[0] % 5;
    const bool spliced = data[0] >= 128;
    Json json;
    if (spliced) {
        const Json* records[] = {&s.registration, &s.envelope, &s.batch, &s.job, &s.acknowledgement};
        json = testing::spliceLeaf(*records[kind], data + 1, size - 1);
    } else {
        try {
            json = parseJson(ByteView(data + 1, size - 1));
        } catch (const Error&) {
            return 0;
        }
    }
    switch (kind) {
        case 0:
            refusedOnlyByOurErrors([&] {
                CloudTaskRegistration registration = CloudTaskRegistration::fromJson(json);
                if (spliced) {
                    registration.validate(s.macID, s.deviceID, s.deviceKeyLine, kNow, true);
                } else {
                    registration.validate(registration.macID, registration.deviceID, registration.devicePublicKey,
                                          registration.createdAt, true);
                }
                // Whatever passes must carry well-formed keys.
                if (registration.recipientKey.size() != 32 || registration.signature.size() != 64) __builtin_trap();
            });
            break;
        case 1:
            refusedOnlyByOurErrors([&] {
                CloudTaskEnvelope envelope = CloudTaskEnvelope::fromJson(json);
                if (spliced) {
                    const auto payload = envelope.open(s.recipientID, s.recordID, s.recipientKey,
                                                       s.senderKey.publicKey().raw(), s.macID, kNow);
                    if (payload.macID != s.macID) __builtin_trap();
                } else {
                    // Nothing opens without the sender's signature, which whole JSON cannot carry.
                    static const crypto::X25519PrivateKey otherKey = crypto::X25519PrivateKey::generate();
                    envelope.open(envelope.recipientID, envelope.recordID, otherKey, s.senderKey.publicKey().raw(),
                                  Uuid(), 0);
                    __builtin_trap();
                }
            });
            break;
        case 2:
            refusedOnlyByOurErrors([&] {
                CloudTaskNotificationBatch batch = CloudTaskNotificationBatch::fromJson(json);
                batch.validate();
                if (batch.envelopes.empty() || batch.envelopes.size() > 32) __builtin_trap();
                if (spliced) {
                    (void)batch.open(s.channelID, s.recordID, s.recipientID, s.recipientKey,
                                     s.senderKey.publicKey().raw(), s.macID, kNow);
                }
            });
            break;
        case 3:
            refusedOnlyByOurErrors([&] {
                const CloudTaskDeliveryJob job = CloudTaskDeliveryJob::fromJson(json);
                job.validate();
                // A job that passed is written back to disk as it was read.
                if (CloudTaskDeliveryJob::fromJson(job.toJson()) != job) __builtin_trap();
            });
            break;
        default:
            refusedOnlyByOurErrors([&] {
                const CloudTaskAcknowledgement acknowledgement = CloudTaskAcknowledgement::fromJson(json);
                if (CloudTaskAcknowledgement::fromJson(acknowledgement.toJson()) != acknowledgement) __builtin_trap();
            });
            break;
    }
    return 0;
}
