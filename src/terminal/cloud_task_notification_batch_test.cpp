/*
 * Tests the batch rules with made-up envelopes and the opening of a batch with really sealed ones.
 * Both tests send the batch through JSON first, as decoding must return it unchanged and leave
 * judgement to validate and open. The rule table applies one change at a time to a valid batch and
 * expects the same verdict from validate and the constructor.
 */
#include "terminal/cloud_task_notification_batch.h"

#include <gtest/gtest.h>

#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

using namespace testing;

// Sealed into each payload and expected again when it is opened.
const Uuid kMac = *Uuid::parse("12345678-9abc-4def-8123-456789abcdef");

// Has the right sizes for validate, 32, 64 and 100 bytes, but filler content that was never
// sealed. The random recipient id keeps envelopes distinct within a batch.
CloudTaskEnvelope fakeEnvelope(const Uuid& record) {
    CloudTaskEnvelope e;
    e.recipientID = Uuid::random();
    e.recordID = record;
    e.ephemeralKey = Bytes(32, 1);
    e.ciphertext = Bytes(100, 2);
    e.signature = Bytes(64, 3);
    return e;
}

TEST(CloudTaskNotificationBatch, ValidateRules) {
    const Uuid record = Uuid::random();
    // Fills the fields directly, since the checking constructor would throw for the batches of 0
    // and 33 envelopes.
    auto batchOf = [&](std::size_t count) {
        CloudTaskNotificationBatch b;
        b.channelID = Uuid::random();
        b.recordID = record;
        for (std::size_t i = 0; i < count; ++i) b.envelopes.push_back(fakeEnvelope(record));
        return b;
    };
    struct Case {
        const char* label;
        // Alters or replaces the batch. Cases that index envelopes rely on the three that the loop
        // provides.
        std::function<void(CloudTaskNotificationBatch&)> change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"32 envelopes", [&](CloudTaskNotificationBatch& b) { b = batchOf(32); }, true},
        {"no envelopes", [&](CloudTaskNotificationBatch& b) { b = batchOf(0); }, false},
        {"33 envelopes", [&](CloudTaskNotificationBatch& b) { b = batchOf(33); }, false},
        {"recipient twice",
         [](CloudTaskNotificationBatch& b) { b.envelopes[1].recipientID = b.envelopes[0].recipientID; }, false},
        {"envelope of another record", [](CloudTaskNotificationBatch& b) { b.envelopes[2].recordID = Uuid::random(); },
         false},
        {"4097-byte ciphertext", [](CloudTaskNotificationBatch& b) { b.envelopes[1].ciphertext.resize(4097); }, false},
        {"4096-byte ciphertext", [](CloudTaskNotificationBatch& b) { b.envelopes[1].ciphertext.resize(4096); }, true},
        {"envelope version 2", [](CloudTaskNotificationBatch& b) { b.envelopes[0].version = 2; }, false},
        {"31-byte ephemeral key", [](CloudTaskNotificationBatch& b) { b.envelopes[0].ephemeralKey.pop_back(); }, false},
        {"63-byte signature", [](CloudTaskNotificationBatch& b) { b.envelopes[0].signature.pop_back(); }, false},
        {"batch version 2", [](CloudTaskNotificationBatch& b) { b.version = 2; }, false},
    };
    for (const Case& c : cases) {
        // Three valid envelopes, so a refusal can only come from the change made next.
        CloudTaskNotificationBatch b = batchOf(3);
        c.change(b);
        // Decoding accepts what validation refuses.
        CloudTaskNotificationBatch decoded = CloudTaskNotificationBatch::fromJson(parseJson(writeJson(b.toJson())));
        EXPECT_EQ(decoded, b) << c.label;
        if (c.valid) {
            EXPECT_NO_THROW(decoded.validate()) << c.label;
        } else {
            expectTaskPushError([&] { decoded.validate(); }, TaskPushErrorCase::invalid, c.label);
            // The constructor always sets version 1; every other rule refuses it too.
            if (b.version == 1) {
                expectTaskPushError([&] { CloudTaskNotificationBatch(b.channelID, b.recordID, b.envelopes); },
                                    TaskPushErrorCase::invalid, c.label);
            }
        }
    }
}

TEST(CloudTaskNotificationBatch, OpenedByEachRecipient) {
    crypto::Ed25519PrivateKey sender = crypto::Ed25519PrivateKey::generate();
    const Uuid channel = Uuid::random();
    const Uuid record = Uuid::random();
    TaskPushEvent event = makeEvent();
    std::vector<TestDevice> devices(4);
    std::vector<CloudTaskEnvelope> envelopes;
    for (const TestDevice& d : devices) {
        // Every envelope carries the same event, date and record id; only the recipient id and the
        // key it is sealed for differ.
        envelopes.push_back(CloudTaskEnvelope::seal(CloudTaskEnvelope::Payload(kMac, event, kNow), d.recipientID,
                                                    d.recipientKey.publicKey().raw(), sender, record, kNow));
    }
    CloudTaskNotificationBatch batch(channel, record, envelopes);
    // The record travels as JSON; every device opens its own envelope of the same event.
    CloudTaskNotificationBatch received = CloudTaskNotificationBatch::fromJson(parseJson(writeJson(batch.toJson())));
    for (const TestDevice& d : devices) {
        // Opened five seconds after sealing, with each device's own key.
        auto payload =
            received.open(channel, record, d.recipientID, d.recipientKey, sender.publicKey().raw(), kMac, kNow + 5);
        EXPECT_EQ(payload.event, event);
        EXPECT_EQ(payload.macID, kMac);
    }
    // A device with the right id but another device's key cannot read it.
    EXPECT_THROW(received.open(channel, record, devices[0].recipientID, devices[1].recipientKey,
                               sender.publicKey().raw(), kMac, kNow),
                 crypto::CryptoError);

    // Wrong channel, wrong record, unknown recipient: refused before any cryptography (the
    // 5-byte pinned key would otherwise be a crypto error).
    const Bytes badPin(5, 0);
    // The channel is compared first, so it alone decides this case.
    expectTaskPushError(
        [&] {
            received.open(Uuid::random(), record, devices[0].recipientID, devices[0].recipientKey, badPin, kMac, kNow);
        },
        TaskPushErrorCase::invalid, "other channel");
    // The channel is right this time, so the check gets as far as the record id.
    expectTaskPushError(
        [&] {
            received.open(channel, Uuid::random(), devices[0].recipientID, devices[0].recipientKey, badPin, kMac, kNow);
        },
        TaskPushErrorCase::invalid, "other record");
    // Channel and record both match, so the refusal comes from the search, which ends without an
    // envelope for this id and never uses the pinned key.
    expectTaskPushError(
        [&] { received.open(channel, record, Uuid::random(), devices[0].recipientKey, badPin, kMac, kNow); },
        TaskPushErrorCase::invalid, "unknown recipient");
}

}  // namespace
}  // namespace tovrelin::terminal
