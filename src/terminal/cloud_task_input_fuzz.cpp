// Outside input of the notification code: a device's registration (Base64 JSON on the bridge's
// command line), stored registrations and jobs, and the records a device decodes and opens.

#include <cstddef>
#include <cstdint>

#include "base/crypto.h"
#include "terminal/cloud_task_delivery_queue.h"
#include "terminal/cloud_task_notification_batch.h"
#include "terminal/cloud_task_registration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovrelin;
    using namespace tovrelin::terminal;
    static const crypto::X25519PrivateKey recipientKey = crypto::X25519PrivateKey::generate();
    static const Bytes senderKey = crypto::Ed25519PrivateKey::generate().publicKey().raw();
    ByteView bytes(data, size);

    Json json;
    try {
        json = parseJson(bytes);
    } catch (const Error&) {
        return 0;
    }
    try {
        CloudTaskRegistration registration = CloudTaskRegistration::fromJson(json);
        registration.validate(registration.macID, registration.deviceID, registration.devicePublicKey,
                              registration.createdAt, true);
        // Whatever passes must carry well-formed keys.
        if (registration.recipientKey.size() != 32 || registration.signature.size() != 64) __builtin_trap();
    } catch (const Error&) {
    }
    try {
        CloudTaskEnvelope envelope = CloudTaskEnvelope::fromJson(json);
        envelope.open(envelope.recipientID, envelope.recordID, recipientKey, senderKey, Uuid(), 0);
        __builtin_trap();  // nothing opens without the sender's signature
    } catch (const Error&) {
    }
    try {
        CloudTaskNotificationBatch batch = CloudTaskNotificationBatch::fromJson(json);
        batch.validate();
        if (batch.envelopes.empty() || batch.envelopes.size() > 32) __builtin_trap();
    } catch (const Error&) {
    }
    try {
        CloudTaskDeliveryJob::fromJson(json).validate();
    } catch (const Error&) {
    }
    try {
        CloudTaskAcknowledgement::fromJson(json);
    } catch (const Error&) {
    }
    return 0;
}
