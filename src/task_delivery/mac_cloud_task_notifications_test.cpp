#include "task_delivery/mac_cloud_task_notifications.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/expect.h"
#include "cloud_sync/testing/held_cloud_call.h"
#include "language/text_lookup.h"
#include "platform/cloud/testing/cloud_database_testing.h"
#include "platform/cloud/testing/fake_cloud_database.h"
#include "task_delivery/testing/cloud_task_device.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::task_delivery {
namespace {

namespace fsys = std::filesystem;
using cloud::CloudErrorCode;
using cloud::FakeCloudDatabase;
using language::AppLanguage;
using terminal::CloudTaskDeliveryJob;
using terminal::CloudTaskMacStore;
using terminal::CloudTaskRegistration;
using terminal::InMemoryCloudTaskSigningKeys;
using terminal::TaskPushEvent;
using terminal::TaskPushKind;
using terminal::TaskPushStore;
using terminal::testing::kNow;
using terminal::testing::kSession;
using terminal::testing::TestDevice;
using Call = FakeCloudDatabase::Call;
using Action = CloudTaskRegistration::Action;
using cloud_sync::testing::HeldCloudCall;

class MacCloudTaskNotificationsTest : public ::testing::Test {
protected:
    // The folders, the clock and the database outlive any pass the deliverer let finish.
    ~MacCloudTaskNotificationsTest() override {
        if (!deliverer) return;
        std::shared_future<void> finished = deliverer->finished();
        deliverer.reset();
        finished.wait();
    }

    std::unique_ptr<MacCloudTaskNotifications> make() {
        MacCloudTaskEnvironment environment;
        environment.clock = &clock;
        environment.cloudEnabled = [this] { return cloudEnabled; };
        environment.language = [this] { return language; };
        environment.notificationRoot = notificationRoot;
        environment.registryRoot = registryRoot;
        environment.taskRoot = taskRoot;
        environment.signingKeys = keys;
        environment.wait = [this](std::chrono::milliseconds delay, std::function<void()> next) {
            std::lock_guard lock(waitsMutex);
            waits.push_back({delay, std::move(next)});
        };
        return std::make_unique<MacCloudTaskNotifications>(loop, database, environment);
    }

    // The waits between passes that the loop asked for, oldest first; a test ends one by hand.
    struct Wait {
        std::chrono::milliseconds delay;
        std::function<void()> next;
    };
    std::size_t waitCount() {
        std::lock_guard lock(waitsMutex);
        return waits.size();
    }
    void endWait(std::size_t index) {
        std::function<void()> next;
        {
            std::lock_guard lock(waitsMutex);
            next = waits.at(index).next;
        }
        next();
    }

    // Pairs `count` devices with full rights and stores the registration each made a minute ago.
    void pair(std::size_t count) {
        store.prepareIdentity();
        devices.resize(count);
        writeRegistry();
        for (const TestDevice& device : devices) {
            store.registerDevice(device.registration(macID, Action::enable, now() - 60), now());
        }
    }
    void writeRegistry(std::optional<std::size_t> without = std::nullopt) {
        std::vector<const TestDevice*> paired;
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (i != without) paired.push_back(&devices[i]);
        terminal::testing::writeRegistry(registryRoot, macID, paired);
    }

    double now() const { return clock.wallSinceReference(); }
    TaskPushEvent queueEvent(std::optional<std::string> turn = std::string("turn-1"),
                             TaskPushKind kind = TaskPushKind::completed) {
        TaskPushEvent event(kSession, kind, std::move(turn), now() - 1, Uuid::random());
        tasks.write(event, eventName(event));
        return event;
    }
    static std::string eventName(const TaskPushEvent& event) { return "cloud-event-" + event.id.string() + ".json"; }
    static std::string plainName(const TaskPushEvent& event) { return "event-" + event.id.string() + ".json"; }
    static std::string jobName(const TaskPushEvent& event) { return CloudTaskDeliveryJob::fileName(event.id); }
    std::optional<CloudTaskDeliveryJob> job(const TaskPushEvent& event) const {
        return jobs().readIfPresent<CloudTaskDeliveryJob>(jobName(event));
    }
    const TaskPushStore& jobs() const { return deliverer->queue().files(); }
    std::optional<bool> cloudStatus() const {
        auto status = tasks.readIfPresent<std::map<std::string, bool>>("cloud-status.json");
        if (!status) return std::nullopt;
        return status->at("enabled");
    }
    std::string shown(std::string_view text) const { return language::L(text, language); }

    // The device's view of the one record of `event`'s job.
    testing::OpenedNotification open(const TaskPushEvent& event, std::size_t device) {
        auto stored = job(event);
        EXPECT_TRUE(stored);
        if (!stored) throw std::runtime_error("no job");
        auto record = database.stored(stored->deliveries.front().envelope.recordID.string());
        EXPECT_TRUE(record);
        if (!record) throw std::runtime_error("no record");
        return testing::openBatchRecord(*record, store.channelID(), devices[device].recipientID,
                                        devices[device].recipientKey, store.senderPublicKey());
    }

    // The pass was refused at the gate or failed: the failure text and a delay from now.
    void expectFailedPass(const std::string& label) {
        EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kFailedText)) << label;
        EXPECT_EQ(deliverer->retryDeadline(), clock.continuous() + 30) << label;
    }

    std::mutex waitsMutex;
    std::vector<Wait> waits;
    tovrelin::testing::TempDir dir;
    std::string notificationRoot = (dir / "CloudTaskNotifications").string();
    std::string registryRoot = (dir / "Direct").string();
    std::string taskRoot = (dir / "TaskPush").string();
    ManualClock clock{date1970FromReference(kNow)};
    FakeCloudDatabase database;
    MainLoop loop;
    std::shared_ptr<InMemoryCloudTaskSigningKeys> keys = std::make_shared<InMemoryCloudTaskSigningKeys>();
    bool cloudEnabled = true;
    AppLanguage language = AppLanguage::english;
    LogCapture logs;
    Uuid macID = Uuid::random();
    std::vector<TestDevice> devices;
    CloudTaskMacStore store{notificationRoot, registryRoot, keys};
    TaskPushStore tasks{taskRoot};
    std::unique_ptr<MacCloudTaskNotifications> deliverer = make();
};

TEST_F(MacCloudTaskNotificationsTest, WithoutDevicesOrJobsAPassOnlySaysSo) {
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kWaitingText));
    queueEvent();
    deliverer->deliver();
    EXPECT_EQ(*deliverer->recipientCount, 0);
    EXPECT_EQ(cloudStatus(), false);
    EXPECT_TRUE(database.calls().empty());
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kWaitingText));
    EXPECT_EQ(tasks.names("cloud-event-").size(), 1u) << "no event is read without a device";
}

TEST_F(MacCloudTaskNotificationsTest, AnEventBecomesOneBatchRecordThatEveryDeviceOpens) {
    pair(2);
    const TaskPushEvent event = queueEvent();
    deliverer->deliver();

    EXPECT_EQ(*deliverer->recipientCount, 2);
    EXPECT_EQ(cloudStatus(), true);
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(event))) << "the delivered event's file is removed";
    auto stored = job(event);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->channelID, store.channelID());
    for (const auto& delivery : stored->deliveries) EXPECT_TRUE(delivery.delivered);
    ASSERT_EQ(database.recordNames(), std::vector<std::string>{stored->deliveries[0].envelope.recordID.string()});
    for (std::size_t device = 0; device < 2; ++device) {
        const auto opened = open(event, device);
        EXPECT_EQ(opened.macID, macID);
        EXPECT_EQ(TaskPushEvent::fromJson(opened.event), event);
        EXPECT_EQ(opened.expiresAt, event.createdAt + 86400);
    }
    EXPECT_EQ(database.count(Call::save), 1u);

    // Nothing left to do: the next pass makes no cloud call, also when the event file of the
    // delivered job is still there (its removal failed after the save).
    database.clearCalls();
    tasks.write(event, eventName(event));
    clock.advance(2);
    deliverer->deliver();
    EXPECT_TRUE(database.calls().empty());
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(event)));
}

TEST_F(MacCloudTaskNotificationsTest, AnOlderJobWithoutAChannelGetsARecordPerDevice) {
    pair(2);
    const TaskPushEvent event = queueEvent();
    terminal::TaskPushDeduplicator elsewhere;
    auto stored = deliverer->queue().prepare(
        event, store.recipients(now()), [&] { return store.senderKey(); }, elsewhere, std::nullopt, now());
    ASSERT_TRUE(stored && !stored->channelID);
    deliverer->deliver();
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(event)));
    ASSERT_EQ(database.recordNames().size(), 2u);
    // The deliveries follow the registrations' file names, so match them by device.
    auto deliveryOf = [&](std::size_t device) {
        for (const auto& delivery : stored->deliveries)
            if (delivery.recipient.deviceID == devices[device].id) return delivery;
        throw std::runtime_error("no delivery for the device");
    };
    for (std::size_t device = 0; device < 2; ++device) {
        const auto delivery = deliveryOf(device);
        auto record = database.stored(delivery.envelope.recordID.string());
        ASSERT_TRUE(record);
        EXPECT_EQ(*record->text("recipientID"), devices[device].recipientID.string());
        auto envelope = terminal::CloudTaskEnvelope::fromJson(parseJson(*record->bytes("envelope")));
        EXPECT_EQ(envelope
                      .open(devices[device].recipientID, delivery.envelope.recordID, devices[device].recipientKey,
                            store.senderPublicKey(), macID, now())
                      .event,
                  event);
    }
    const auto marked = job(event);
    for (const auto& delivery : marked->deliveries) EXPECT_TRUE(delivery.delivered);

    // A revoked device's record goes and the job keeps the other; after a day the rest goes.
    writeRegistry(1);
    clock.advance(2);
    deliverer->deliver();
    EXPECT_EQ(database.recordNames(), std::vector<std::string>{deliveryOf(0).envelope.recordID.string()});
    ASSERT_EQ(job(event)->deliveries.size(), 1u);
    EXPECT_EQ(job(event)->deliveries[0].recipient.deviceID, devices[0].id);
    clock.advance(86400);
    deliverer->deliver();
    EXPECT_TRUE(database.recordNames().empty());
    EXPECT_FALSE(job(event));
}

TEST_F(MacCloudTaskNotificationsTest, WhoReceivesAnEvent) {
    pair(2);
    // The second device registered anew after the event was made.
    const TaskPushEvent early = queueEvent();
    clock.advance(5);
    store.registerDevice(devices[1].registration(macID, Action::enable, now()), now());
    deliverer->deliver();
    auto stored = job(early);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->deliveries.size(), 1u);
    EXPECT_EQ(stored->deliveries[0].recipient.deviceID, devices[0].id);

    // With only devices that registered later, the event is dropped without a job.
    clock.advance(2);
    writeRegistry(0);
    const TaskPushEvent event(kSession, TaskPushKind::error, std::nullopt, now() - 10, Uuid::random());
    tasks.write(event, eventName(event));
    database.clearCalls();
    deliverer->deliver();
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(event)));
    EXPECT_FALSE(job(event));
    EXPECT_EQ(database.count(Call::save), 0u);

    // An event too old for its check is dropped without a word.
    const TaskPushEvent stale(kSession, TaskPushKind::error, std::nullopt, now() - 301, Uuid::random());
    tasks.write(stale, eventName(stale));
    deliverer->deliver();
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(stale)));
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
}

TEST_F(MacCloudTaskNotificationsTest, RevokingADeviceDeletesRecordAndJobOnTheNextPass) {
    pair(1);
    const TaskPushEvent event = queueEvent();
    deliverer->deliver();
    ASSERT_EQ(database.recordNames().size(), 1u);

    writeRegistry(0);  // unpaired
    clock.advance(2);
    deliverer->deliver();
    EXPECT_TRUE(database.recordNames().empty());
    EXPECT_FALSE(job(event));
    EXPECT_EQ(*deliverer->recipientCount, 0);
    EXPECT_EQ(cloudStatus(), false);
    EXPECT_EQ(database.count(Call::remove), 1u);
}

TEST_F(MacCloudTaskNotificationsTest, JobsAreSweptAfterADayAndAMissingRecordCountsAsDeleted) {
    pair(1);
    const TaskPushEvent event = queueEvent();
    deliverer->deliver();
    ASSERT_TRUE(job(event));
    const std::string record = database.recordNames().at(0);

    clock.advance(86400);  // exactly a day old: kept
    deliverer->deliver();
    EXPECT_TRUE(job(event));
    EXPECT_TRUE(database.stored(record));

    clock.advance(0.5);
    database.failRecord(record, {.code = CloudErrorCode::unknownItem});
    deliverer->deliver();
    EXPECT_FALSE(job(event));
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText)) << "a sweep sets no text";
}

TEST_F(MacCloudTaskNotificationsTest, ARecordAlreadyStoredWithTheSameBytesCountsAsSent) {
    pair(1);
    const TaskPushEvent event = queueEvent();
    // The save takes effect but its answer is lost.
    database.failNext(Call::save, {.code = CloudErrorCode::networkFailure, .afterWrite = true});
    deliverer->deliver();
    expectFailedPass("lost answer");
    ASSERT_EQ(database.recordNames().size(), 1u);
    EXPECT_TRUE(tasks.readJsonIfPresent(eventName(event))) << "the event waits for the next attempt";

    clock.advance(30);
    database.clearCalls();
    deliverer->deliver();
    EXPECT_EQ(database.calls(), (std::vector<Call>{Call::save, Call::fetch}));
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
    EXPECT_TRUE(job(event)->deliveries[0].delivered);
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(event)));
    EXPECT_EQ(TaskPushEvent::fromJson(open(event, 0).event), event);
}

TEST_F(MacCloudTaskNotificationsTest, FailuresGiveTheFailureTextAndNoCloudCallFor30Seconds) {
    struct Case {
        std::string label;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"save refused", [&] { database.failNext(Call::save, {.code = CloudErrorCode::quotaExceeded}); }},
        {"not a cloud error", [&] { database.failNext(Call::save, {.notCloudError = true}); }},
        {"conflict that cannot be fetched",
         [&] {
             database.failNext(Call::save, {.code = CloudErrorCode::serverRecordChanged});
             database.failNext(Call::fetch, {.code = CloudErrorCode::networkUnavailable});
         }},
        {"another record under the name",
         [&] {
             database.beforeEachCall([&](Call call) {
                 if (call != Call::save) return;
                 for (const std::string& name : jobs().names("job-")) {
                     auto stored = jobs().read<CloudTaskDeliveryJob>(name);
                     if (!stored.deliveries[0].delivered)
                         database.put(cloud::testing::makeRecord(stored.deliveries[0].envelope.recordID.string(),
                                                                 stored.channelID->string()));
                 }
             });
         }},
    };
    pair(1);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        clock.advance(60);
        const TaskPushEvent event = queueEvent(Uuid::random().string());
        test.arrange();
        deliverer->deliver();
        database.beforeEachCall(nullptr);
        expectFailedPass(test.label);
        EXPECT_TRUE(tasks.readJsonIfPresent(eventName(event)));
        EXPECT_TRUE(job(event)) << "the sealed job is kept for the next attempt";

        // Until the delay is over a pass only counts devices and writes the status file.
        database.clearCalls();
        ::unlink((fsys::path(taskRoot) / "cloud-status.json").c_str());
        clock.advance(29.5);
        deliverer->deliver();
        EXPECT_TRUE(database.calls().empty());
        EXPECT_EQ(cloudStatus(), true);
        EXPECT_EQ(*deliverer->recipientCount, 1);

        // "another record" keeps failing; a record the pass did not write is never overwritten.
        if (test.label == "another record under the name") {
            clock.advance(0.5);
            deliverer->deliver();
            expectFailedPass("again");
            EXPECT_EQ(*database.stored(job(event)->deliveries[0].envelope.recordID.string())->bytes("envelope"),
                      Bytes({'{', '}'}));
            continue;
        }
        clock.advance(0.5);
        deliverer->deliver();
        EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
        EXPECT_FALSE(tasks.readJsonIfPresent(eventName(event)));
    }
}

TEST_F(MacCloudTaskNotificationsTest, AFailedSweepDeleteDelaysWithoutAText) {
    pair(1);
    const TaskPushEvent event = queueEvent();
    deliverer->deliver();
    writeRegistry(0);
    database.failNext(Call::remove, {.code = CloudErrorCode::serviceUnavailable});
    clock.advance(2);
    deliverer->deliver();
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
    EXPECT_EQ(deliverer->retryDeadline(), clock.continuous() + 30);
    EXPECT_TRUE(job(event)) << "the job stays for the next sweep";

    clock.advance(30);
    deliverer->deliver();
    EXPECT_FALSE(job(event));
    EXPECT_TRUE(database.recordNames().empty());
}

TEST_F(MacCloudTaskNotificationsTest, ABackwardWallClockStepDoesNotStrandTheRetry) {
    pair(1);
    clock.advance(4000);  // the registration stays older than any date below
    const TaskPushEvent event = queueEvent();
    database.failNext(Call::save, {.code = CloudErrorCode::networkFailure});
    deliverer->deliver();
    expectFailedPass("first attempt");

    // The wall clock is set back an hour; 30 s later by the machine's own count the retry runs.
    clock.setWall(clock.wallSince1970() - 3600);
    clock.advance(30);
    const TaskPushEvent later = queueEvent("turn-2");
    deliverer->deliver();
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(later)));
    // The first event now lies an hour in the future for the wall clock and fails its check.
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(event)));
}

TEST_F(MacCloudTaskNotificationsTest, ADamagedJobFileIsMovedAsideAndTheSweepGoesOn) {
    struct Case {
        std::string label;
        std::function<void(const fsys::path&)> make;
    };
    const std::vector<Case> cases = {
        {"not JSON", [](const fsys::path& p) { tovrelin::testing::writeFile(p, "{\"eventID\":"); }},
        {"not a job", [](const fsys::path& p) { tovrelin::testing::writeFile(p, "{}"); }},
        {"fails its check",
         [](const fsys::path& p) {
             tovrelin::testing::writeFile(p, R"({"eventID":"11111111-2222-4333-8444-555555555555","createdAt":1,)"
                                             R"("deliveries":[]})");
         }},
        {"shared with others",
         [](const fsys::path& p) {
             tovrelin::testing::writeFile(p, "{}");
             ::chmod(p.c_str(), 0644);
         }},
        {"a link", [](const fsys::path& p) { fsys::create_symlink("/etc/hostname", p); }},
        {"a folder", [](const fsys::path& p) { fsys::create_directory(p); }},
    };
    pair(1);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        clock.advance(60);
        // A delivered job whose device is then revoked sorts after the damaged one.
        const TaskPushEvent delivered = queueEvent(Uuid::random().string());
        deliverer->deliver();
        ASSERT_TRUE(job(delivered));
        const std::string damaged = "job-00000000-0000-4000-8000-000000000000.json";
        const fsys::path path = fsys::path(notificationRoot) / damaged;
        test.make(path);
        if (fsys::is_regular_file(fsys::symlink_status(path)) && test.label != "shared with others")
            ::chmod(path.c_str(), 0600);
        writeRegistry(0);
        logs.clear();

        clock.advance(2);
        deliverer->deliver();
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(path)));
        EXPECT_TRUE(
            fsys::exists(fsys::symlink_status(fsys::path(notificationRoot) / ("." + damaged + ".quarantined"))));
        EXPECT_EQ(jobs().names("job-"), std::vector<std::string>{}) << "the job behind it was swept";
        EXPECT_TRUE(database.recordNames().empty());
        EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
        EXPECT_EQ(deliverer->retryDeadline(), -std::numeric_limits<double>::infinity());
        EXPECT_TRUE(logs.contains("moved aside the damaged job " + damaged));
        writeRegistry();
        fsys::remove_all(fsys::path(notificationRoot) / ("." + damaged + ".quarantined"));
    }
}

// Jobs whose files have not changed are not read again, so a file changed since (here once the
// passes had stopped reading it) must be: one damaged in its place is moved aside, one replaced by
// a copy older than a day is swept with its record.
TEST_F(MacCloudTaskNotificationsTest, AJobFileChangedSinceItWasLastReadIsReadAgain) {
    pair(1);
    const TaskPushEvent damagedEvent = queueEvent("turn-1");
    const TaskPushEvent agedEvent = queueEvent("turn-2");
    deliverer->deliver();
    ASSERT_EQ(database.recordNames().size(), 2u);
    const std::string agedRecord = job(agedEvent)->deliveries.front().envelope.recordID.string();
    const std::string keptRecord = job(damagedEvent)->deliveries.front().envelope.recordID.string();
    // Old enough for their state to be known again, then read by an idle pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    clock.advance(2);
    deliverer->deliver();
    ASSERT_TRUE(job(damagedEvent) && job(agedEvent));

    const fsys::path damaged = fsys::path(notificationRoot) / jobName(damagedEvent);
    tovrelin::testing::writeFile(damaged, "{\"eventID\":");
    ::chmod(damaged.c_str(), 0600);
    CloudTaskDeliveryJob aged = *job(agedEvent);
    aged.createdAt = now() - 2 * 86400;
    jobs().write(aged, jobName(agedEvent));
    clock.advance(2);
    deliverer->deliver();
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(damaged)));
    EXPECT_TRUE(logs.contains("moved aside the damaged job " + jobName(damagedEvent)));
    EXPECT_FALSE(job(agedEvent));
    EXPECT_EQ(database.recordNames(), std::vector<std::string>{keptRecord}) << agedRecord;
}

TEST_F(MacCloudTaskNotificationsTest, AJobFileGoneSinceTheListingStillFailsThePass) {
    pair(1);
    const TaskPushEvent first = queueEvent("first");
    const TaskPushEvent second = queueEvent("second");
    deliverer->deliver();
    ASSERT_TRUE(job(first) && job(second));
    writeRegistry(0);
    // While the first job's record is deleted, the second job's file goes away.
    const std::string later = std::max(jobName(first), jobName(second));
    database.beforeEachCall([&](Call call) {
        if (call == Call::remove) ::unlink((fsys::path(notificationRoot) / later).c_str());
    });
    clock.advance(2);
    deliverer->deliver();
    database.beforeEachCall(nullptr);
    expectFailedPass("vanished job");
    EXPECT_FALSE(fsys::exists(fsys::path(notificationRoot) / ("." + later + ".quarantined")));
}

TEST_F(MacCloudTaskNotificationsTest, ADamagedEventFileIsDroppedAndTheEventsBehindItGoOut) {
    struct Case {
        std::string label;
        std::function<void(const fsys::path&)> make;
    };
    const std::vector<Case> cases = {
        {"not JSON", [](const fsys::path& p) { tovrelin::testing::writeFile(p, "{\"id\""); }},
        {"wrong types", [](const fsys::path& p) { tovrelin::testing::writeFile(p, R"({"id":5,"kind":"completed"})"); }},
        {"unknown kind",
         [](const fsys::path& p) {
             tovrelin::testing::writeFile(
                 p, R"({"id":"11111111-2222-4333-8444-555555555555","sessionID":"x","kind":"done","createdAt":1})");
         }},
        {"shared with others", [](const fsys::path& p) { tovrelin::testing::writeFile(p, "{}"); }},
        {"a link", [](const fsys::path& p) { fsys::create_symlink("/etc/hostname", p); }},
        {"a folder", [](const fsys::path& p) { fsys::create_directory(p); }},
    };
    pair(1);
    tasks.prepare();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        clock.advance(60);
        const fsys::path path = fsys::path(taskRoot) / "cloud-event-00000000-0000-4000-8000-000000000000.json";
        test.make(path);
        if (fsys::is_regular_file(fsys::symlink_status(path)))
            ::chmod(path.c_str(), test.label == "shared with others" ? 0644 : 0600);
        const TaskPushEvent event = queueEvent(Uuid::random().string());
        ASSERT_EQ(tasks.names("cloud-event-").front(), path.filename().string());

        deliverer->deliver();
        EXPECT_EQ(tasks.names("cloud-event-"), std::vector<std::string>{});
        EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
        EXPECT_EQ(deliverer->retryDeadline(), -std::numeric_limits<double>::infinity());
        EXPECT_TRUE(job(event) && job(event)->deliveries[0].delivered);
        std::error_code ignored;
        fsys::remove_all(fsys::path(taskRoot) / ("." + path.filename().string() + ".quarantined"), ignored);
    }
}

TEST_F(MacCloudTaskNotificationsTest, AnEventFileGoneSinceTheListingStillFailsThePass) {
    pair(1);
    const TaskPushEvent first = queueEvent("first");
    const TaskPushEvent second = queueEvent("second");
    const std::string later = std::max(eventName(first), eventName(second));
    database.beforeEachCall([&](Call call) {
        if (call == Call::save) ::unlink((fsys::path(taskRoot) / later).c_str());
    });
    deliverer->deliver();
    database.beforeEachCall(nullptr);
    expectFailedPass("vanished event");
    EXPECT_EQ(database.count(Call::save), 1u);
}

TEST_F(MacCloudTaskNotificationsTest, ATaskFolderThatCannotBeUsedFailsThePassAndDropsNothing) {
    pair(1);
    const TaskPushEvent event = queueEvent();
    // Another user's folder is refused before any of its files is read.
    ASSERT_EQ(::chown(taskRoot.c_str(), 65534, 65534), 0);
    deliverer->deliver();
    expectFailedPass("foreign folder");
    EXPECT_TRUE(fsys::exists(fsys::path(taskRoot) / eventName(event)));
    EXPECT_TRUE(jobs().names("job-").empty());
}

TEST_F(MacCloudTaskNotificationsTest, AnEventWhoseJobWasDroppedStillReachesTheRemainingDevices) {
    pair(2);
    // A turn id gives the longest repeat window, 300 s.
    const TaskPushEvent event = queueEvent("turn-7", TaskPushKind::approval);
    // The second device is unpaired while the batch is on its way.
    database.beforeEachCall([&](Call call) {
        if (call == Call::save) writeRegistry(1);
    });
    deliverer->deliver();
    database.beforeEachCall(nullptr);
    EXPECT_TRUE(database.recordNames().empty()) << "the record is taken back";
    ASSERT_TRUE(tasks.readJsonIfPresent(eventName(event)));
    ASSERT_EQ(job(event)->deliveries.size(), 2u);

    // The next pass sweeps the job and makes a new one for the device that remains.
    clock.advance(2);
    deliverer->deliver();
    ASSERT_TRUE(job(event));
    ASSERT_EQ(job(event)->deliveries.size(), 1u);
    EXPECT_EQ(job(event)->deliveries[0].recipient.deviceID, devices[0].id);
    EXPECT_TRUE(job(event)->deliveries[0].delivered);
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(event)));
    EXPECT_EQ(TaskPushEvent::fromJson(open(event, 0).event), event);
    EXPECT_ANY_THROW(open(event, 1));

    // Another event of the same turn is still a repeat.
    const TaskPushEvent repeat(kSession, TaskPushKind::approval, std::string("turn-7"), now(), Uuid::random());
    tasks.write(repeat, eventName(repeat));
    deliverer->deliver();
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(repeat)));
    EXPECT_FALSE(job(repeat));
}

TEST_F(MacCloudTaskNotificationsTest, AFullJobFolderHoldsNewEventsWithoutDelay) {
    pair(1);
    const TaskPushEvent first = queueEvent();
    deliverer->deliver();
    // 511 more copies of a job that is neither due nor waiting fill the folder to 512.
    const std::string text = writeJson(job(first)->toJson());
    for (int i = 0; i < 511; ++i) {
        const fsys::path path = fsys::path(notificationRoot) / CloudTaskDeliveryJob::fileName(Uuid::random());
        tovrelin::testing::writeFile(path, text);
        ::chmod(path.c_str(), 0600);
    }
    clock.advance(2);
    const TaskPushEvent held = queueEvent("held");
    deliverer->deliver();
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kQueueFullText));
    EXPECT_EQ(deliverer->retryDeadline(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(tasks.readJsonIfPresent(eventName(held)));
}

// A key storage that refuses everything, as a locked keyring does.
class RefusingKeys final : public terminal::CloudTaskSigningKeyStorage {
public:
    mutable int reads = 0;
    std::optional<Bytes> read(std::string_view) const override {
        ++reads;
        throw terminal::TaskPushError::unavailable("locked");
    }
    void write(ByteView, std::string_view) const override { throw terminal::TaskPushError::unavailable("locked"); }
};

TEST_F(MacCloudTaskNotificationsTest, StartAndStop) {
    for (AppLanguage shownIn : {AppLanguage::english, AppLanguage::korean}) {
        SCOPED_TRACE(std::string(shownIn.rawValue()));
        language = shownIn;
        fsys::remove_all(taskRoot);

        // Switched off: nothing starts and nothing is written; stop still says "off".
        cloudEnabled = false;
        deliverer = make();
        deliverer->start();
        EXPECT_FALSE(deliverer->running());
        EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kWaitingText));
        EXPECT_FALSE(fsys::exists(taskRoot));
        deliverer->stop();
        deliverer->drain();
        EXPECT_EQ(cloudStatus(), false);

        // The key cannot be prepared: the key text, no loop; a later start tries again.
        cloudEnabled = true;
        auto refusing = std::make_shared<RefusingKeys>();
        auto saved = keys;
        MacCloudTaskEnvironment environment;
        environment.clock = &clock;
        environment.cloudEnabled = [] { return true; };
        environment.language = [this] { return language; };
        environment.notificationRoot = (dir / ("locked-" + std::string(shownIn.rawValue()))).string();
        environment.registryRoot = registryRoot;
        environment.taskRoot = taskRoot;
        environment.signingKeys = refusing;
        MacCloudTaskNotifications locked(loop, database, environment);
        locked.start();
        EXPECT_TRUE(loop.runUntil([&] { return !locked.running(); }));
        EXPECT_EQ(*locked.status, shown(MacCloudTaskNotifications::kKeyFailedText));
        locked.start();
        EXPECT_TRUE(loop.runUntil([&] { return !locked.running(); }));
        EXPECT_EQ(refusing->reads, 2);
    }

    // Started twice, one loop; its first pass runs at once.
    pair(1);
    deliverer = make();
    const TaskPushEvent event = queueEvent();
    deliverer->start();
    deliverer->start();
    EXPECT_TRUE(deliverer->running());
    EXPECT_TRUE(loop.runUntil([&] { return waitCount() == 1; }));
    loop.poll();
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
    EXPECT_EQ(database.count(Call::save), 1u);
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(event)));
    EXPECT_EQ(cloudStatus(), true);

    deliverer->stop();
    deliverer->drain();
    EXPECT_FALSE(deliverer->running());
    EXPECT_EQ(cloudStatus(), false);
    endWait(0);            // the wait of the stopped loop runs out
    deliverer->deliver();  // a pass queued behind it would have run before this one
    EXPECT_EQ(waitCount(), 1u) << "no pass after stop";
    ::unlink((fsys::path(taskRoot) / "cloud-status.json").c_str());
    deliverer->stop();
    deliverer->drain();
    EXPECT_EQ(cloudStatus(), false);
}

// The application's main loop serves logins and pairing: a pass, with its file work, checks and
// database calls, must never run there, and a pass must not start again before 2 s after the
// last one ended.
TEST_F(MacCloudTaskNotificationsTest, PassesRunOffTheMainLoopTwoSecondsApart) {
    pair(1);
    const TaskPushEvent first = queueEvent("first");
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<bool> onMainLoop{false};
    std::promise<void> saving;
    std::promise<void> releaser;
    std::shared_future<void> release = releaser.get_future().share();
    std::atomic<int> saves{0};
    database.beforeEachCall([&](Call call) {
        if (call != Call::save) return;
        if (std::this_thread::get_id() == mainThread) onMainLoop = true;
        if (++saves == 1) {
            saving.set_value();
            // Bounded, so that a pass on the main loop fails the test instead of hanging it.
            release.wait_for(std::chrono::seconds(5));
        }
    });

    deliverer->start();
    // While the pass waits for the database, the main loop goes on serving.
    bool served = false;
    loop.post([&] { served = true; });
    EXPECT_TRUE(loop.runUntil([&] { return served; }));
    EXPECT_FALSE(onMainLoop);
    EXPECT_EQ(saving.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waitCount(), 0u) << "no wait begins while the pass runs";
    releaser.set_value();

    EXPECT_TRUE(loop.runUntil([&] { return *deliverer->status == shown(MacCloudTaskNotifications::kSentText); }));
    EXPECT_EQ(*deliverer->recipientCount, 1);
    EXPECT_TRUE(loop.runUntil([&] { return waitCount() == 1; }));
    {
        std::lock_guard lock(waitsMutex);
        EXPECT_EQ(waits.at(0).delay, std::chrono::milliseconds(2000));
    }

    // The next pass comes only when the wait is over.
    const TaskPushEvent second = queueEvent("second");
    EXPECT_TRUE(tasks.readJsonIfPresent(eventName(second)));
    endWait(0);
    EXPECT_TRUE(loop.runUntil([&] { return waitCount() == 2; }));
    EXPECT_EQ(saves.load(), 2);
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(second)));
    EXPECT_FALSE(onMainLoop);
    deliverer->stop();
    database.beforeEachCall(nullptr);
}

// A stop while a record is on its way returns at once and tells the bridge tool "off" without
// waiting for it. The pass ends after that record, what it says late is not shown, and the
// events behind it go out at the next start.
TEST_F(MacCloudTaskNotificationsTest, AStopReturnsWhileARecordIsOnItsWayAndThePassEndsAtItsNextSafePoint) {
    pair(1);
    for (int i = 0; i < 5; ++i) queueEvent("turn-" + std::to_string(i));
    deliverer->start();
    {
        HeldCloudCall held(database, Call::save);
        ASSERT_TRUE(held.awaitOn(loop));
        deliverer->stop();
        EXPECT_TRUE(held.holding()) << "stop() waited for the record on its way";
        EXPECT_FALSE(deliverer->running());
        EXPECT_TRUE(tovrelin::testing::eventually([&] { return cloudStatus() == false; }));
        EXPECT_TRUE(held.holding());
        held.release();
        deliverer->drain();
        loop.poll();
    }
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kWaitingText)) << "a stopped pass shows nothing";
    EXPECT_EQ(database.count(Call::save), 1u);
    EXPECT_EQ(tasks.names("cloud-event-").size(), 4u);
    EXPECT_EQ(jobs().names("job-").size(), 1u);
    EXPECT_EQ(cloudStatus(), false);
    EXPECT_EQ(waitCount(), 0u);

    deliverer->start();
    EXPECT_TRUE(loop.runUntil([&] { return waitCount() == 1; }));
    EXPECT_TRUE(tasks.names("cloud-event-").empty());
    EXPECT_EQ(database.recordNames().size(), 5u);
    deliverer->stop();
}

// A record on its way when its run ends, answered late with a failure or a success.
class MacCloudTaskLateAnswerTest : public MacCloudTaskNotificationsTest, public ::testing::WithParamInterface<bool> {
protected:
    bool saved() const { return GetParam(); }
    // Lets the held save through, failing unless it is to succeed.
    void answer(HeldCloudCall& held) {
        if (!saved()) database.failNext(Call::save, {.code = CloudErrorCode::networkFailure});
        held.release();
    }
    // Each event reached the database once, and the device opens it.
    void expectEveryEventOnce(const std::vector<TaskPushEvent>& queued) {
        EXPECT_TRUE(tasks.names("cloud-event-").empty());
        EXPECT_EQ(database.recordNames().size(), queued.size());
        for (const TaskPushEvent& event : queued) EXPECT_NO_THROW(open(event, 0));
    }
};

// The deliverer's end (as at quit) waits for the record on its way, which has a time limit of its
// own, and leaves no thread behind that could run on while the process ends.
TEST_P(MacCloudTaskLateAnswerTest, TheEndOfTheDelivererWaitsForTheRecordOnItsWayAndLeavesNoThread) {
    pair(1);
    const std::vector<TaskPushEvent> queued = {queueEvent("turn-1"), queueEvent("turn-2")};
    deliverer->start();
    std::shared_future<void> finished = deliverer->finished();
    {
        HeldCloudCall held(database, Call::save);
        ASSERT_TRUE(held.awaitOn(loop));
        std::thread answering([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            answer(held);
        });
        deliverer.reset();
        EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the delivery queue outlived the deliverer";
        answering.join();
    }
    // What the pass posted before the end finds the deliverer gone.
    loop.poll();
    EXPECT_EQ(database.count(Call::save), 1u);
    EXPECT_EQ(database.recordNames().size(), saved() ? 1u : 0u);
    EXPECT_EQ(tasks.names("cloud-event-").size(), saved() ? 1u : 2u) << "the pass ends at the next safe point";

    deliverer = make();
    deliverer->start();
    EXPECT_TRUE(loop.runUntil([&] { return waitCount() == 1; }));
    expectEveryEventOnce(queued);
    deliverer->stop();
}

// The answer of a run stopped while its record was on its way belongs to no run: the run started
// since is neither delayed by a late failure nor shown it.
TEST_P(MacCloudTaskLateAnswerTest, AStoppedRunsLateAnswerDoesNotTouchTheNextRun) {
    pair(1);
    const std::vector<TaskPushEvent> queued = {queueEvent("turn-1"), queueEvent("turn-2")};
    deliverer->start();
    {
        HeldCloudCall held(database, Call::save);
        ASSERT_TRUE(held.awaitOn(loop));
        deliverer->stop();
        deliverer->start();
        answer(held);
        EXPECT_TRUE(loop.runUntil([&] { return waitCount() == 1; }));
    }
    loop.poll();
    EXPECT_EQ(deliverer->retryDeadline(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(*deliverer->status, shown(MacCloudTaskNotifications::kSentText));
    expectEveryEventOnce(queued);
    deliverer->stop();
}

INSTANTIATE_TEST_SUITE_P(Answers, MacCloudTaskLateAnswerTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "LateSuccess" : "LateFailure"); });

// Quits at any moment of a pass, also right after a stop: the end never returns before the
// delivery queue has ended, and nothing is lost or sent twice.
TEST_F(MacCloudTaskNotificationsTest, QuitsAtRandomMomentsOfAPass) {
    pair(2);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::size_t queued = 0;
    for (int round = 0; round < 25; ++round) {
        for (int i = 0; i < 3; ++i, ++queued) queueEvent(Uuid::random().string());
        deliverer = make();
        std::shared_future<void> finished = deliverer->finished();
        deliverer->start();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        if (random() % 2 == 0) deliverer->stop();
        deliverer.reset();
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "round " << round;
        loop.poll();
    }
    deliverer = make();
    for (int pass = 0; pass < 10 && !tasks.names("cloud-event-").empty(); ++pass) {
        clock.advance(2);
        deliverer->deliver();
    }
    EXPECT_TRUE(tasks.names("cloud-event-").empty());
    EXPECT_EQ(database.recordNames().size(), queued);
    EXPECT_EQ(jobs().names("job-").size(), queued);
}

// The bridge tool's plain copy of an event goes with the event's job, once delivered or swept;
// the first pass of a run removes the copies older than a job lives and the damaged ones.
TEST_F(MacCloudTaskNotificationsTest, PlainEventCopiesGoWithTheirJobsAndWhenOld) {
    pair(1);
    auto withCopy = [&](const TaskPushEvent& event) {
        tasks.write(event, plainName(event));
        return event;
    };
    auto copyOnly = [&](double age) {
        return withCopy(
            TaskPushEvent(kSession, TaskPushKind::completed, Uuid::random().string(), now() - age, Uuid::random()));
    };
    const TaskPushEvent delivered = withCopy(queueEvent("turn-1"));
    const TaskPushEvent older = copyOnly(86400.5);
    const TaskPushEvent dayOld = copyOnly(86400);
    const TaskPushEvent recent = copyOnly(5);
    tovrelin::testing::writeFile(fsys::path(taskRoot) / "event-damaged.json", "{");
    ::chmod((fsys::path(taskRoot) / "event-damaged.json").c_str(), 0600);
    fsys::create_directory(fsys::path(taskRoot) / "event-folder.json");

    deliverer->deliver();
    std::vector<std::string> kept = {plainName(dayOld), "event-folder.json", plainName(recent)};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(tasks.names("event-"), kept) << "a folder in the way is nobody's to remove";

    // A job that could not be saved waits; its copy goes when the sweep drops the job.
    clock.advance(2);
    const TaskPushEvent revoked = withCopy(queueEvent("turn-2"));
    database.failNext(Call::save, {.code = CloudErrorCode::networkFailure});
    deliverer->deliver();
    ASSERT_TRUE(job(revoked));
    EXPECT_TRUE(tasks.readJsonIfPresent(plainName(revoked)));
    writeRegistry(0);
    clock.advance(30);
    deliverer->deliver();
    EXPECT_FALSE(job(revoked));
    EXPECT_FALSE(tasks.readJsonIfPresent(plainName(revoked)));
}

// A repeat of an event delivered before the loop was stopped is still a repeat after it starts
// again: the filter lives as long as the deliverer.
TEST_F(MacCloudTaskNotificationsTest, TheRepeatFilterOutlivesStopAndStart) {
    pair(1);
    const TaskPushEvent event = queueEvent("turn-9", TaskPushKind::approval);
    deliverer->start();
    EXPECT_TRUE(loop.runUntil([&] { return waitCount() == 1; }));
    EXPECT_TRUE(job(event));
    deliverer->stop();

    clock.advance(2);
    const TaskPushEvent repeat(kSession, TaskPushKind::approval, std::string("turn-9"), now(), Uuid::random());
    tasks.write(repeat, eventName(repeat));
    deliverer->start();
    EXPECT_TRUE(loop.runUntil([&] { return waitCount() == 2; }));
    EXPECT_FALSE(tasks.readJsonIfPresent(eventName(repeat)));
    EXPECT_FALSE(job(repeat));
    EXPECT_EQ(database.count(Call::save), 1u);
    deliverer->stop();
}

TEST_F(MacCloudTaskNotificationsTest, APassTakesTwentyEventsAndWaitsForTheRest) {
    pair(1);
    for (int i = 0; i < 25; ++i) queueEvent("turn-" + std::to_string(i));
    const std::vector<std::string> names = tasks.names("cloud-event-");
    deliverer->deliver();
    EXPECT_EQ(database.count(Call::save), 20u);
    EXPECT_EQ(tasks.names("cloud-event-"), std::vector<std::string>(names.begin() + 20, names.end()))
        << "the first 20 names in order go out";
    clock.advance(2);
    deliverer->deliver();
    EXPECT_TRUE(tasks.names("cloud-event-").empty());
    EXPECT_EQ(database.count(Call::save), 25u);
}

TEST_F(MacCloudTaskNotificationsTest, ASweepExaminesTheFirst512JobsAndLeavesTheRestToTheNextPass) {
    pair(1);
    const TaskPushEvent first = queueEvent();
    deliverer->deliver();
    const std::string text = writeJson(job(first)->toJson());
    ::unlink((fsys::path(notificationRoot) / jobName(first)).c_str());
    for (int i = 0; i < 600; ++i) {
        const fsys::path path = fsys::path(notificationRoot) / CloudTaskDeliveryJob::fileName(Uuid::random());
        tovrelin::testing::writeFile(path, text);
        ::chmod(path.c_str(), 0600);
    }
    const std::vector<std::string> names = jobs().names("job-");
    writeRegistry(0);  // every job is due
    database.clearCalls();
    clock.advance(2);
    deliverer->deliver();
    EXPECT_EQ(database.count(Call::remove), 512u);
    EXPECT_EQ(jobs().names("job-"), std::vector<std::string>(names.begin() + 512, names.end()));
    clock.advance(2);
    deliverer->deliver();
    EXPECT_TRUE(jobs().names("job-").empty());
}

// The checks of a device's signature are remembered between passes; whatever takes the device's
// rights away must still count at the very next pass.
TEST_F(MacCloudTaskNotificationsTest, ARevokedDeviceStopsCountingAtTheNextPassDespiteRememberedChecks) {
    struct Case {
        std::string label;
        std::function<void()> revoke;
    };
    const std::vector<Case> cases = {
        {"unpaired", [&] { writeRegistry(1); }},
        {"downgraded",
         [&] {
             devices[1].access = "view";
             writeRegistry();
         }},
        {"registration replaced by a disable",
         [&] {
             clock.advance(1);
             store.registerDevice(devices[1].registration(macID, Action::disable, now()), now());
         }},
        {"registration file removed",
         [&] {
             ::unlink((fsys::path(notificationRoot) / CloudTaskMacStore::registrationName(devices[1].id)).c_str());
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        devices.clear();
        pair(2);
        clock.advance(60);
        const TaskPushEvent event = queueEvent(Uuid::random().string());
        deliverer->deliver();
        clock.advance(2);
        deliverer->deliver();  // every check of both devices made twice
        ASSERT_EQ(*deliverer->recipientCount, 2);
        ASSERT_EQ(database.recordNames().size(), 1u);

        test.revoke();
        clock.advance(2);
        deliverer->deliver();
        EXPECT_EQ(*deliverer->recipientCount, 1);
        EXPECT_TRUE(database.recordNames().empty()) << "the batch that named the device is deleted";
        EXPECT_FALSE(job(event));
    }
}

}  // namespace
}  // namespace tovrelin::task_delivery
