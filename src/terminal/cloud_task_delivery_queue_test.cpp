/*
 * Tests how delivery jobs are prepared, stored, read back and validated. The fixture gives each
 * test its own folder, a queue on it, a sender key whose reads are counted, and a deduplicator.
 * Most checks look at the three things prepare() can change: the number of job files, the count of
 * key reads and the deduplicator's recent entries. The last test needs no folder and runs
 * validate() on jobs built by hand.
 */
#include "terminal/cloud_task_delivery_queue.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

using namespace testing;
using Action = CloudTaskRegistration::Action;

// The dereference relies on the literal being a well-formed id, since parse() returns an optional.
const Uuid kMac = *Uuid::parse("12345678-9abc-4def-8123-456789abcdef");

class CloudTaskDeliveryQueueTest : public ::testing::Test {
protected:
    // The order of these members matters: root is built from dir, and queue from root, and members
    // are initialised in the order they are declared.
    TempDir dir;
    std::string root = (dir / "notifications").string();
    CloudTaskDeliveryQueue queue{root};
    crypto::Ed25519PrivateKey sender = crypto::Ed25519PrivateKey::generate();
    int keyReads = 0;
    // Counts its calls, so a test can tell whether prepare() got as far as sealing. It captures
    // `this`, so it reads the fixture's own counter and key.
    std::function<crypto::Ed25519PrivateKey()> senderKey = [this] {
        ++keyReads;
        return sender;
    };
    TaskPushDeduplicator deduplicator;

    std::vector<TestDevice> devices = std::vector<TestDevice>(3);
    std::vector<CloudTaskRegistration> recipients(std::size_t count = 3, const Uuid& mac = kMac) {
        // The device list grows but does not shrink, so list entry i belongs to devices[i] on each
        // call. Tests rely on this to open an envelope with the matching private key. Growing may
        // move the devices, so don't hold references to them across a call.
        if (devices.size() < count) devices.resize(count);
        std::vector<CloudTaskRegistration> list;
        for (std::size_t i = 0; i < count; ++i) list.push_back(devices[i].registration(mac, Action::enable, kNow - 60));
        return list;
    }
    void touchJobFiles(std::size_t count) {
        // Creates the folder that the files are then written into.
        queue.files().prepare();
        for (std::size_t i = 0; i < count; ++i) {
            // The content is no valid job, which does not matter: the cap counts file names, and
            // prepare() reads only the file named after its own event. Random ids keep these names
            // apart from that one.
            tovrelin::testing::writeFile(dir / "notifications" / CloudTaskDeliveryJob::fileName(Uuid::random()), "{}");
        }
    }
    std::size_t jobFiles() const { return queue.files().names("job-").size(); }
};

TEST_F(CloudTaskDeliveryQueueTest, ChannelJobSealsOneEnvelopePerRecipientWithOneRecord) {
    // Dated 10 s before the call, so that times taken from the event and times taken from `now`
    // can be told apart below.
    TaskPushEvent event = makeEvent(kNow - 10);
    Uuid channel = Uuid::random();
    const auto list = recipients();
    auto job = queue.prepare(event, list, senderKey, deduplicator, channel, kNow);
    ASSERT_TRUE(job);
    EXPECT_EQ(keyReads, 1);
    EXPECT_EQ(job->eventID, event.id);
    EXPECT_EQ(job->createdAt, kNow);
    EXPECT_EQ(job->channelID, channel);
    ASSERT_EQ(job->deliveries.size(), 3u);
    // The first delivery's record id serves as the reference; a channel job must repeat it in the
    // others.
    Uuid record = job->deliveries[0].envelope.recordID;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& d = job->deliveries[i];
        EXPECT_FALSE(d.delivered);
        EXPECT_EQ(d.recipient, list[i]);
        EXPECT_EQ(d.envelope.recordID, record);
        // Opening with the device's own private key shows that the envelopes differ although the
        // record is shared: each one is sealed for its own device.
        auto payload = d.envelope.open(devices[i].recipientID, record, devices[i].recipientKey,
                                       sender.publicKey().raw(), kMac, kNow);
        EXPECT_EQ(payload.event, event);
        // The lifetime runs from the event, not from the sealing: created at kNow - 10, the
        // payload expires at kNow + 86390.
        EXPECT_EQ(payload.expiresAt, event.createdAt + 86400);
    }
    // The file holds the same job, and the deduplicator has recorded the event.
    EXPECT_EQ(queue.files().read<CloudTaskDeliveryJob>(CloudTaskDeliveryJob::fileName(event.id)), *job);
    // An empty deduplicator would mean that the working copy was not handed back after the write.
    EXPECT_FALSE(deduplicator.recent.empty());

    // Preparing again returns the stored job without the key, the deduplicator or the new list.
    TaskPushDeduplicator fresh;
    // The list, the channel, the deduplicator and the time all differ from the first call.
    // Equality with the first job, including createdAt at kNow and not kNow + 1, shows that the
    // result came from the file.
    auto again = queue.prepare(event, recipients(1), senderKey, fresh, std::nullopt, kNow + 1);
    EXPECT_EQ(again, job);
    EXPECT_EQ(keyReads, 1);
    EXPECT_TRUE(fresh.recent.empty());
}

TEST_F(CloudTaskDeliveryQueueTest, JobWithoutChannelHasARecordPerRecipient) {
    auto job = queue.prepare(makeEvent(), recipients(), senderKey, deduplicator, std::nullopt, kNow);
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->channelID);
    std::set<Uuid> records;
    for (const auto& d : job->deliveries) records.insert(d.envelope.recordID);
    // Three distinct ids among three deliveries mean that no two recipients share a record.
    EXPECT_EQ(records.size(), 3u);
    // The key must be missing altogether, not present with a null value.
    EXPECT_FALSE(job->toJson().contains("channelID"));
}

TEST_F(CloudTaskDeliveryQueueTest, RefusalsLeaveFolderAndDeduplicatorUntouched) {
    struct Case {
        std::string label;
        std::function<void(TaskPushEvent&, std::vector<CloudTaskRegistration>&, std::optional<Uuid>&)> change;
        TaskPushErrorCase expected;
        // Tells how far prepare() got. 0 means that one of its own checks refused the input before
        // the key was requested; 1 means that the envelopes were sealed and validate() then
        // refused the job.
        int keyReads;
    };
    // Each change breaks one rule of an otherwise valid channel job with three recipients. The
    // "two computers" case depends on the channel, because without one the recipients may belong
    // to different computers. It adds a fourth device, so neither the count nor a repeated device
    // can cause the refusal.
    const std::vector<Case> cases = {
        {"no recipients", [](auto&, auto& list, auto&) { list.clear(); }, TaskPushErrorCase::unavailable, 0},
        {"33 recipients", [&](auto&, auto& list, auto&) { list = recipients(33); }, TaskPushErrorCase::unavailable, 0},
        {"two computers", [&](auto&, auto& list, auto&) { list.push_back(recipients(4, Uuid::random())[3]); },
         TaskPushErrorCase::invalid, 0},
        {"event too old", [](TaskPushEvent& e, auto&, auto&) { e.createdAt = kNow - 301; }, TaskPushErrorCase::invalid,
         0},
        {"event too far ahead", [](TaskPushEvent& e, auto&, auto&) { e.createdAt = kNow + 31; },
         TaskPushErrorCase::invalid, 0},
        {"recipient disabled",
         [&](auto&, auto& list, auto&) { list[1] = devices[1].registration(kMac, Action::disable, kNow); },
         TaskPushErrorCase::invalid, 1},
        {"recipient preparing",
         [&](auto&, auto& list, auto&) { list[1] = devices[1].registration(kMac, Action::prepare, kNow); },
         TaskPushErrorCase::invalid, 1},
        {"device twice", [](auto&, auto& list, auto&) { list[2] = list[0]; }, TaskPushErrorCase::invalid, 1},
    };
    for (const Case& c : cases) {
        TaskPushEvent event = makeEvent();
        auto list = recipients();
        std::optional<Uuid> channel = Uuid::random();
        c.change(event, list, channel);
        // The counter belongs to the fixture and would otherwise carry over from the case before.
        keyReads = 0;
        expectTaskPushError([&] { queue.prepare(event, list, senderKey, deduplicator, channel, kNow); }, c.expected,
                            c.label);
        EXPECT_EQ(keyReads, c.keyReads) << c.label;
        EXPECT_EQ(jobFiles(), 0u) << c.label;
        // The deduplicator is shared by the cases, so an entry left by one of them would also show
        // up in the ones that follow.
        EXPECT_TRUE(deduplicator.recent.empty()) << c.label;
    }
}

TEST_F(CloudTaskDeliveryQueueTest, SuppressedRepeatWritesNothing) {
    TaskPushEvent first = makeEvent(kNow, TaskPushKind::approval);
    ASSERT_TRUE(queue.prepare(first, recipients(), senderKey, deduplicator, Uuid::random(), kNow));
    // Copied after the first job was recorded, as the state that the suppressed call must leave
    // alone.
    TaskPushDeduplicator before = deduplicator;
    // The new event has its own id, so there is no stored job to return and the decision falls to
    // the deduplicator.
    TaskPushEvent repeat = makeEvent(kNow, TaskPushKind::approval);  // same session, kind and turn
    keyReads = 0;
    EXPECT_FALSE(queue.prepare(repeat, recipients(), senderKey, deduplicator, Uuid::random(), kNow + 1));
    // Suppression is decided before the key is requested.
    EXPECT_EQ(keyReads, 0);
    EXPECT_EQ(deduplicator.recent, before.recent);
    // The one file is the job of the first event.
    EXPECT_EQ(jobFiles(), 1u);
}

TEST_F(CloudTaskDeliveryQueueTest, AnEventWhoseJobWasDroppedIsPreparedAgainForTheRemainingDevices) {
    TaskPushEvent event = makeEvent(kNow, TaskPushKind::approval);
    auto first = queue.prepare(event, recipients(3), senderKey, deduplicator, Uuid::random(), kNow);
    ASSERT_TRUE(first);
    // The delivery pass drops the job when one of its devices is revoked.
    queue.files().remove(CloudTaskDeliveryJob::fileName(event.id));
    // Rebuilt from the same devices, then the middle one is taken out, which leaves devices 0 and
    // 2 in their order.
    auto remaining = recipients(3);
    remaining.erase(remaining.begin() + 1);
    auto again = queue.prepare(event, remaining, senderKey, deduplicator, Uuid::random(), kNow + 2);
    // The deduplicator already holds this event, yet lets it through because the id is the same.
    // Without that rule, dropping a job would lose the event for the remaining devices.
    ASSERT_TRUE(again) << "the event itself is no repeat of itself";
    ASSERT_EQ(again->deliveries.size(), 2u);
    EXPECT_EQ(again->deliveries[0].recipient.deviceID, devices[0].id);
    EXPECT_EQ(again->deliveries[1].recipient.deviceID, devices[2].id);
    // The old record ids were kept in the removed file alone, so a job sealed again gets new ones.
    EXPECT_NE(again->deliveries[0].envelope.recordID, first->deliveries[0].envelope.recordID);
    // A different event with the same key is still a repeat.
    EXPECT_FALSE(queue.prepare(makeEvent(kNow, TaskPushKind::approval), remaining, senderKey, deduplicator,
                               Uuid::random(), kNow + 3));
}

TEST_F(CloudTaskDeliveryQueueTest, FailedWriteDoesNotSuppressTheRetry) {
    TaskPushEvent event = makeEvent();
    queue.files().prepare();
    // A directory in the job file's place makes the atomic replacement fail.
    std::filesystem::create_directory(dir / "notifications" / CloudTaskDeliveryJob::fileName(event.id));
    // Accepts any exception type, since the test is about what the failure leaves behind and not
    // about which layer reports it.
    EXPECT_ANY_THROW(queue.prepare(event, recipients(), senderKey, deduplicator, Uuid::random(), kNow));
    // This is the check that proves the point. The retry below uses the same event, which would
    // pass even a deduplicator that had recorded it, as the test above shows.
    EXPECT_TRUE(deduplicator.recent.empty());
    // Removes the empty directory, which frees the name for the real file.
    std::filesystem::remove(dir / "notifications" / CloudTaskDeliveryJob::fileName(event.id));
    EXPECT_TRUE(queue.prepare(event, recipients(), senderKey, deduplicator, Uuid::random(), kNow));
}

TEST_F(CloudTaskDeliveryQueueTest, JobFileCap) {
    // One below the cap of 512, so the next job is the last one accepted.
    touchJobFiles(511);
    EXPECT_TRUE(queue.prepare(makeEvent(), recipients(1), senderKey, deduplicator, Uuid::random(), kNow));
    EXPECT_EQ(jobFiles(), 512u);
    expectTaskPushError(
        [&] {
            // Another kind keeps the event from counting as a repeat, so the refusal can only come
            // from the cap.
            queue.prepare(makeEvent(kNow, TaskPushKind::error), recipients(1), senderKey, deduplicator, Uuid::random(),
                          kNow);
        },
        TaskPushErrorCase::unavailable, "512 files");
}

TEST_F(CloudTaskDeliveryQueueTest, ThirtyTwoRecipientsFitTheFile) {
    // 32 is the largest accepted list. The file limit leaves 262144 / 32 = 8192 bytes for each
    // delivery, of which a ciphertext at its 4096-byte limit takes 5464 as Base64.
    auto job = queue.prepare(makeEvent(), recipients(32), senderKey, deduplicator, Uuid::random(), kNow);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->deliveries.size(), 32u);
}

TEST_F(CloudTaskDeliveryQueueTest, StoredFileChecks) {
    TaskPushEvent event = makeEvent();
    auto job = queue.prepare(event, recipients(), senderKey, deduplicator, Uuid::random(), kNow);
    ASSERT_TRUE(job);
    const std::string name = CloudTaskDeliveryJob::fileName(event.id);
    // Replaces the job file with the given text. The old file is removed first, and the new one
    // gets mode 0600, which gives access to its owner alone, whatever the umask.
    auto rewrite = [&](const std::string& content) {
        std::filesystem::remove(dir / "notifications" / name);
        tovrelin::testing::writeFile(dir / "notifications" / name, content);
        ::chmod((dir / "notifications" / name).c_str(), 0600);
    };

    // The event is checked before the file is looked at.
    TaskPushEvent old = event;
    // The id is unchanged, so the valid job file is still there under this event's name; the
    // refusal comes from the date alone.
    old.createdAt = kNow - 301;
    expectTaskPushError([&] { queue.prepare(old, recipients(), senderKey, deduplicator, std::nullopt, kNow); },
                        TaskPushErrorCase::invalid, "old event with a job file");

    // A job of another event under this name.
    CloudTaskDeliveryJob other = *job;
    // The altered job passes validate(), because no rule there ties the id to anything else.
    // Comparing it with the requested event is what catches it.
    other.eventID = Uuid::random();
    rewrite(writeJson(other.toJson()));
    expectTaskPushError([&] { queue.prepare(event, recipients(), senderKey, deduplicator, std::nullopt, kNow); },
                        TaskPushErrorCase::invalid, "other event");

    // A stored job that breaks an invariant.
    CloudTaskDeliveryJob broken = *job;
    // A 63-byte signature is still good Base64, so the file decodes and the refusal is left to
    // validate().
    broken.deliveries[0].envelope.signature.pop_back();
    rewrite(writeJson(broken.toJson()));
    expectTaskPushError([&] { queue.prepare(event, recipients(), senderKey, deduplicator, std::nullopt, kNow); },
                        TaskPushErrorCase::invalid, "broken job");

    // Over 262144 bytes cannot be read.
    rewrite(std::string(262145, ' '));
    // The file is one byte over the limit.
    expectTaskPushError([&] { queue.prepare(event, recipients(), senderKey, deduplicator, std::nullopt, kNow); },
                        TaskPushErrorCase::invalid, "oversized file");

    // Not JSON of a job: the decoder's error.
    rewrite(R"({"eventID":"x"})");
    // The decoder's exception passes through prepare() unchanged, so a caller has to expect
    // JsonError besides TaskPushError.
    EXPECT_THROW(queue.prepare(event, recipients(), senderKey, deduplicator, std::nullopt, kNow), JsonError);
}

TEST(CloudTaskDeliveryJob, ValidateRules) {
    // The byte fields are filler of the right length. validate() compares ids and sizes but opens
    // nothing, so no real keys or signatures are needed.
    auto envelopeFor = [](const CloudTaskRegistration& r, const Uuid& record) {
        CloudTaskEnvelope e;
        e.recipientID = r.recipientID;
        e.recordID = record;
        e.ephemeralKey = Bytes(32, 1);
        e.ciphertext = Bytes(10, 2);
        e.signature = Bytes(64, 3);
        return e;
    };
    // One more than the limit, so that the case with 33 deliveries can be built.
    std::vector<TestDevice> devices(33);
    auto jobOf = [&](std::size_t count, bool channel) {
        CloudTaskDeliveryJob job;
        job.eventID = Uuid::random();
        job.createdAt = kNow;
        if (channel) job.channelID = Uuid::random();
        Uuid shared = Uuid::random();
        for (std::size_t i = 0; i < count; ++i) {
            CloudTaskRegistration r = devices[i].registration(kMac, Action::enable, kNow);
            // With a channel the deliveries get the shared id, without one a new id each, which is
            // the form validate() expects.
            job.deliveries.push_back({r, envelopeFor(r, channel ? shared : Uuid::random()), false});
        }
        return job;
    };
    struct Case {
        const char* label;
        std::function<void(CloudTaskDeliveryJob&)> change;
        bool valid;
    };
    // Cases come in pairs around a limit where there is one, such as 4096 and 4097 bytes of
    // ciphertext. The device case copies only deviceID, so recipientID still matches the envelope
    // and the repeated device is the only broken rule.
    const std::vector<Case> cases = {
        {"as built", [](auto&) {}, true},
        {"no deliveries", [&](CloudTaskDeliveryJob& j) { j = jobOf(0, true); }, false},
        {"33 deliveries", [&](CloudTaskDeliveryJob& j) { j = jobOf(33, true); }, false},
        {"infinite date", [](CloudTaskDeliveryJob& j) { j.createdAt = INFINITY; }, false},
        {"channel job with two records",
         [](CloudTaskDeliveryJob& j) { j.deliveries[1].envelope.recordID = Uuid::random(); }, false},
        {"channel-less job sharing a record",
         [&](CloudTaskDeliveryJob& j) {
             // Two deliveries with one distinct record id, where a job without a channel needs
             // two.
             j = jobOf(2, false);
             j.deliveries[1].envelope.recordID = j.deliveries[0].envelope.recordID;
         },
         false},
        {"channel-less job", [&](CloudTaskDeliveryJob& j) { j = jobOf(3, false); }, true},
        {"envelope version 2", [](CloudTaskDeliveryJob& j) { j.deliveries[0].envelope.version = 2; }, false},
        {"31-byte ephemeral key", [](CloudTaskDeliveryJob& j) { j.deliveries[0].envelope.ephemeralKey.pop_back(); },
         false},
        {"63-byte signature", [](CloudTaskDeliveryJob& j) { j.deliveries[0].envelope.signature.pop_back(); }, false},
        {"4097-byte ciphertext", [](CloudTaskDeliveryJob& j) { j.deliveries[0].envelope.ciphertext.resize(4097); },
         false},
        {"4096-byte ciphertext", [](CloudTaskDeliveryJob& j) { j.deliveries[0].envelope.ciphertext.resize(4096); },
         true},
        {"empty ciphertext", [](CloudTaskDeliveryJob& j) { j.deliveries[0].envelope.ciphertext.clear(); }, true},
        {"envelope for another recipient",
         [](CloudTaskDeliveryJob& j) { j.deliveries[0].envelope.recipientID = Uuid::random(); }, false},
        {"recipient not enabled", [](CloudTaskDeliveryJob& j) { j.deliveries[2].recipient.action = Action::disable; },
         false},
        {"device twice",
         [](CloudTaskDeliveryJob& j) { j.deliveries[2].recipient.deviceID = j.deliveries[0].recipient.deviceID; },
         false},
    };
    for (const Case& c : cases) {
        // Each case starts from a new valid job, so its change cannot affect the next one.
        CloudTaskDeliveryJob job = jobOf(3, true);
        c.change(job);
        if (c.valid) {
            EXPECT_NO_THROW(job.validate()) << c.label;
        } else {
            expectTaskPushError([&] { job.validate(); }, TaskPushErrorCase::invalid, c.label);
        }
    }
}

}  // namespace
}  // namespace tovrelin::terminal
