#include "task_delivery/mac_cloud_task_notifications.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/app_info.h"
#include "base/json.h"
#include "base/loop_check.h"
#include "language/text_lookup.h"
#include "task_delivery/data_protection_cloud_task_signing_keys.h"
#include "terminal/cloud_task_configuration.h"
#include "terminal/cloud_task_notification_batch.h"

namespace tovrelin::task_delivery {

using cloud::CloudError;
using cloud::CloudErrorCode;
using cloud::CloudRecord;
using cloud::CloudValue;
using terminal::CloudTaskConfiguration;
using terminal::CloudTaskDeliveryJob;
using terminal::CloudTaskDeliveryQueue;
using terminal::CloudTaskNotificationBatch;
using terminal::CloudTaskRegistration;
using terminal::TaskPushError;
using terminal::TaskPushErrorCase;
using terminal::TaskPushEvent;
using terminal::TaskPushFileState;
using terminal::TaskPushStore;

MacCloudTaskEnvironment MacCloudTaskEnvironment::resolved() const {
    MacCloudTaskEnvironment result = *this;
    if (!result.clock) result.clock = &Clock::system();
    if (!result.cloudEnabled) result.cloudEnabled = [] { return AppInfo::main().boolean(kCloudSwitchKey); };
    if (!result.language) result.language = [] { return language::AppLanguage::current(); };
    if (!result.signingKeys) {
        // Without the key in the bundle the group is empty, which the storage always refuses.
        result.signingKeys = std::make_shared<DataProtectionCloudTaskSigningKeys>(
            AppInfo::main().string(kKeychainGroupKey).value_or(""));
    }
    return result;
}

namespace {

// How a pass ends early. None derives from std::exception, so the wrappers below that turn every
// error into one of them never wrap them a second time.
struct PassFailed {  // the failure text, and no cloud call before the delay is over
    std::string why;
};
struct RetryLater {  // the delay alone: the sweep could not finish, nothing was sent
    std::string why;
};
struct QueueFull {};  // the cap text; the next pass tries again without delay
struct Stopped {};    // the deliverer is stopping: the pass ends where it stands, as after a crash

template <class F>
auto orFail(std::string_view what, F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::exception& error) {
        throw PassFailed{std::string(what) + ": " + error.what()};
    }
}

// A file that fails the same way on every read, as opposed to one that merely could not be read
// this time (gone since the listing) or a folder that cannot be used: those fail the pass.
bool isDamaged(const std::exception& error, const TaskPushStore& store, std::string_view name) {
    if (dynamic_cast<const JsonError*>(&error)) return true;  // read whole, content unusable
    const auto* taskError = dynamic_cast<const TaskPushError*>(&error);
    if (!taskError) return false;
    try {
        // A link, folder, pipe or shared file in the entry's place; the folder itself is fine.
        if (store.holdsForeignEntry(name)) return true;
    } catch (const std::exception&) {
        return false;
    }
    // A private file that breaks a rule: too large, or a job that fails its check.
    return taskError->errorCase() == TaskPushErrorCase::invalid;
}

}  // namespace

// What the passes use, owned by the deliverer, whose end joins the queues below before the rest
// goes; work on the delivery queue refers to it plainly.
struct MacCloudTaskNotifications::Core {
    // First: fulfilled last, once the delivery queue below has been joined.
    struct EndSignal {
        std::promise<void> promise;
        ~EndSignal() { promise.set_value(); }
    } ended;

    Core(MainLoop& loop, std::shared_ptr<cloud::CloudDatabase> database, const MacCloudTaskEnvironment& environment)
        : loop(&loop),
          database(std::move(database)),
          environment(environment.resolved()),
          cloud(this->environment.notificationRoot, this->environment.registryRoot, this->environment.signingKeys),
          events(this->environment.taskRoot, terminal::CloudTaskMacStore::kMaximumFileBytes),
          queue(this->environment.notificationRoot) {}

    // Hands `work` to the main loop, or drops it once the deliverer is gone: the loop may be too.
    void post(std::function<void()> work) {
        std::lock_guard lock(loopMutex);
        if (loop) loop->post(std::move(work));
    }
    void leaveLoop() {
        std::lock_guard lock(loopMutex);
        loop = nullptr;
    }

    // Tells the bridge tool whether to queue events, for run `run`: a write of an older run than
    // the last one written is dropped, so a pass that outlived its run cannot undo a stop.
    void writeCloudStatus(bool enabled, std::uint64_t run);
    // On the delivery queue.
    void runPass(const Publish& publish, std::uint64_t run);
    // Removes the plain event copies older than a job lives, and those that no longer read as an
    // event; by then no job of theirs can be waiting. Local files only, so also during a delay.
    void sweepPlainEvents(double date, std::uint64_t run);
    void loopPass(std::uint64_t run, const Publish& publish);
    void scheduleNext(std::uint64_t run, const Publish& publish);
    // A failure delays the next cloud call, unless its run has ended: a run stopped while its
    // pass waited for the database, and the run started since, must not wait for that answer.
    void delayRetry(std::uint64_t run, double moment, std::string_view what, const std::string& why) {
        if (run != epoch.load()) {
            log.debug(std::string(what) + " after its run ended: " + why);
            return;
        }
        retryDeadline = moment + kRetryDelay;
        log.error(std::string(what) + ", next attempt in 30 s: " + why);
    }
    void endLoop() {
        plainEventsSwept.reset();
        loopEpoch = 0;
        next.reset();
    }

    std::mutex loopMutex;
    MainLoop* loop;
    std::mutex statusMutex;
    std::uint64_t statusRun = 0;
    const std::shared_ptr<cloud::CloudDatabase> database;
    const MacCloudTaskEnvironment environment;
    terminal::CloudTaskMacStore cloud;
    terminal::TaskPushStore events;
    terminal::CloudTaskDeliveryQueue queue;
    // The current run: every start and stop moves it on, and a pass of an older run ends at its
    // next safe point.
    std::atomic<std::uint64_t> epoch{0};
    // Delivery queue: the run whose passes may go on, the wait before the next pass, and the
    // state the passes share.
    std::uint64_t loopEpoch = 0;
    std::optional<DelayedCall> next;
    terminal::TaskPushDeduplicator deduplicator;
    double retryDeadline = -std::numeric_limits<double>::infinity();
    // When the plain event copies were last swept, on the continuous clock; none: at the next pass.
    std::optional<double> plainEventsSwept;
    // Each stored job as last read and checked, with the state of its file once that state is
    // settled: an idle pass looks at every job every 2 s for a day, and one system call tells
    // that a file is as it was instead of a read and parse of 32 sealed deliveries. A job is
    // written by a rename, so a change gives another inode and change time, and a removed file's
    // entry goes at the next sweep.
    struct KnownJob {
        terminal::TaskPushFileState state;
        std::shared_ptr<const CloudTaskDeliveryJob> job;
    };
    std::map<std::string, KnownJob, std::less<>> knownJobs;
    // For waits that end after the core may be gone.
    std::weak_ptr<Core> self;
    // Last: destroyed first, so their threads are joined before anything they use goes. A stop's
    // word to the bridge tool goes through a queue of its own, so that it never waits behind a
    // pass that waits for the database.
    mutable SerialQueue statusWriter{"dev.tovrelin.cloud-task-status"};
    mutable SerialQueue worker{"dev.tovrelin.cloud-task-delivery"};
};

// The work of one delivery pass, with the dates and lists it took at its start.
struct MacCloudTaskNotifications::Pass {
    Core& owner;
    const Publish& publish;
    const std::uint64_t run;
    const std::vector<CloudTaskRegistration>& recipients;
    const double date;
    const TaskPushStore& jobs = owner.queue.files();
    const TaskPushStore& events = owner.events;

    // Authorization is read from the files at every check, with a fresh date, so that a device
    // revoked while the pass runs is seen at its next check.
    bool authorized(const CloudTaskRegistration& registration) const {
        return owner.cloud.isAuthorized(registration, owner.environment.clock->wallSinceReference());
    }
    bool allAuthorized(const CloudTaskDeliveryJob& job) const {
        return std::all_of(job.deliveries.begin(), job.deliveries.end(),
                           [&](const auto& delivery) { return authorized(delivery.recipient); });
    }
    // Between whole jobs, events and records every file is as a later pass expects it.
    void safePoint() const {
        if (owner.epoch.load() != run) throw Stopped{};
    }

    // --- sweep ---

    void sweep(const std::vector<std::string>& names) {
        std::erase_if(owner.knownJobs,
                      [&](const auto& entry) { return !std::binary_search(names.begin(), names.end(), entry.first); });
        const std::size_t count = std::min(names.size(), kJobsPerPass);
        for (std::size_t index = 0; index < count; ++index) {
            safePoint();
            const std::string& name = names[index];
            std::shared_ptr<const CloudTaskDeliveryJob> known = readJob(name);
            if (!known) continue;
            const CloudTaskDeliveryJob* job = known.get();
            // Exactly a day old is still kept.
            const bool expired = job->createdAt < date - kJobLifetime;
            if (job->channelID) {
                if (!expired && allAuthorized(*job)) continue;
                deleteRecordOrRetry(job->deliveries.front().envelope.recordID.string());
                try {
                    jobs.remove(name);
                } catch (const std::exception& error) {
                    // Its record is gone; the next sweep finds the job due again and finishes.
                    log.error("cannot remove the swept job " + name + ": " + error.what());
                    continue;
                }
                removePlainCopy(job->eventID);
                continue;
            }
            std::optional<CloudTaskDeliveryJob> changed;  // a copy, once a delivery goes
            for (std::size_t at = job->deliveries.size(); at-- > 0;) {
                const CloudTaskDeliveryJob::Delivery& delivery = job->deliveries[at];
                if (!expired && authorized(delivery.recipient)) continue;
                deleteRecordOrRetry(delivery.envelope.recordID.string());
                if (!changed) changed = *job;
                changed->deliveries.erase(changed->deliveries.begin() + static_cast<std::ptrdiff_t>(at));
            }
            if (!changed) continue;
            try {
                if (changed->deliveries.empty()) {
                    jobs.remove(name);
                    removePlainCopy(changed->eventID);
                } else {
                    jobs.write(*changed, name);
                }
            } catch (const std::exception& error) {
                throw RetryLater{"cannot store the swept job " + name + ": " + error.what()};
            }
        }
    }

    // The job, or nothing when the file was damaged and has been moved aside: one such file must
    // not end every later pass at the same place.
    // A job whose file is in the settled state it was last read in is that read's job.
    std::shared_ptr<const CloudTaskDeliveryJob> readJob(const std::string& name) const {
        auto known = owner.knownJobs.find(name);
        if (known != owner.knownJobs.end()) {
            const std::optional<TaskPushFileState> current = jobs.fileState(name);
            if (current && *current == known->second.state) return known->second.job;
            owner.knownJobs.erase(known);
        }
        try {
            TaskPushFileState state;
            std::optional<std::string> bytes = jobs.readBytesIfPresent(name, state);
            if (!bytes) throw TaskPushError::unavailable("missing file " + name);
            auto job = std::make_shared<const CloudTaskDeliveryJob>(CloudTaskDeliveryJob::fromJson(parseJson(*bytes)));
            job->validate();
            if (state.settledNow()) owner.knownJobs.insert_or_assign(name, Core::KnownJob{state, job});
            return job;
        } catch (const std::exception& error) {
            if (!isDamaged(error, jobs, name)) throw PassFailed{"cannot read the job " + name + ": " + error.what()};
            try {
                jobs.quarantine(name);
            } catch (const std::exception& moveError) {
                throw PassFailed{"cannot move aside the damaged job " + name + ": " + moveError.what()};
            }
            // Its record, if it has one, can no longer be named; it stays until the user's
            // database drops it.
            log.error("moved aside the damaged job " + name + " as " + TaskPushStore::quarantineName(name) + ": " +
                      error.what());
            return nullptr;
        }
    }

    void deleteRecordOrRetry(const std::string& recordName) const {
        try {
            owner.database->remove(recordName);
        } catch (const CloudError& error) {
            if (error.code() == CloudErrorCode::unknownItem) return;
            throw RetryLater{"cannot delete the record " + recordName + ": code " +
                             std::to_string(error.numericCode())};
        } catch (const std::exception& error) {
            throw RetryLater{"cannot delete the record " + recordName + ": " + error.what()};
        }
    }

    // --- intake ---

    void intake() {
        const std::vector<std::string> names = events.names(kEventPrefix);
        const std::size_t count = std::min(names.size(), kEventsPerPass);
        for (std::size_t index = 0; index < count; ++index) {
            safePoint();
            take(names[index]);
        }
    }

    void take(const std::string& eventName) {
        std::optional<TaskPushEvent> event = readEvent(eventName);
        if (!event) return;
        try {
            event->validate(date);
        } catch (const std::exception&) {
            removeQuietly(eventName);
            return;
        }
        const std::string jobName = CloudTaskDeliveryJob::fileName(event->id);

        // A device that registered after the event was made does not receive it.
        std::vector<CloudTaskRegistration> selected;
        for (const CloudTaskRegistration& recipient : recipients) {
            if (recipient.createdAt <= event->createdAt && authorized(recipient)) selected.push_back(recipient);
        }

        auto stored =
            orFail("cannot read the job " + jobName, [&] { return jobs.readIfPresent<CloudTaskDeliveryJob>(jobName); });
        if (!stored) {
            if (selected.empty()) {
                removeOrFail(eventName);
                return;
            }
            if (jobs.names(kJobPrefix).size() >= CloudTaskDeliveryQueue::kMaximumJobFiles) throw QueueFull{};
        }

        const Uuid channel = orFail("cannot read the channel", [&] { return owner.cloud.channelID(); });
        std::optional<CloudTaskDeliveryJob> job = orFail("cannot prepare the job " + jobName, [&] {
            return owner.queue.prepare(
                *event, selected, [&] { return owner.cloud.senderKey(); }, owner.deduplicator, channel, date);
        });
        if (!job) {
            removeOrFail(eventName);  // a repeat
            return;
        }
        if (job->channelID) {
            deliverBatch(*job, eventName, jobName);
        } else {
            deliverEach(*job, eventName, jobName);
        }
    }

    // The event, or nothing when its file was damaged and has been dropped like an invalid event,
    // so that the events queued behind it still go out.
    std::optional<TaskPushEvent> readEvent(const std::string& name) const {
        try {
            return events.read<TaskPushEvent>(name);
        } catch (const std::exception& error) {
            if (!isDamaged(error, events, name)) {
                throw PassFailed{"cannot read the event " + name + ": " + error.what()};
            }
            log.error("dropped the damaged queued event " + name + ": " + error.what());
            try {
                events.remove(name);
            } catch (const std::exception&) {
                // Something that cannot be unlinked (a folder) is moved out of the listing instead.
                try {
                    events.quarantine(name);
                } catch (const std::exception&) {
                }
            }
            return std::nullopt;
        }
    }

    void removeQuietly(const std::string& eventName) const {
        try {
            events.remove(eventName);
        } catch (const std::exception&) {
        }
    }
    void removeOrFail(const std::string& eventName) const {
        orFail("cannot remove the event " + eventName, [&] { events.remove(eventName); });
    }
    // Once the event's job is done with; one left behind goes with the age sweep.
    void removePlainCopy(const Uuid& eventID) const {
        const std::string name = std::string(kPlainEventPrefix) + eventID.string() + ".json";
        try {
            events.remove(name);
        } catch (const std::exception& error) {
            log.error("cannot remove the event copy " + name + ": " + error.what());
        }
    }

    void deliverBatch(CloudTaskDeliveryJob& job, const std::string& eventName, const std::string& jobName) {
        const bool pending = std::any_of(job.deliveries.begin(), job.deliveries.end(),
                                         [](const auto& delivery) { return !delivery.delivered; });
        // A revoked device leaves the job to the next sweep, which deletes it with its record.
        if (!pending || !allAuthorized(job)) {
            removeOrFail(eventName);
            if (!pending) removePlainCopy(job.eventID);
            return;
        }
        const std::string recordName = job.deliveries.front().envelope.recordID.string();
        const Bytes encoded = orFail("cannot build the batch of " + jobName, [&] {
            std::vector<terminal::CloudTaskEnvelope> envelopes;
            for (const auto& delivery : job.deliveries) envelopes.push_back(delivery.envelope);
            CloudTaskNotificationBatch batch(*job.channelID, job.deliveries.front().envelope.recordID,
                                             std::move(envelopes));
            batch.validate();
            return writeJsonBytes(batch.toJson(), JsonWriteOptions{.sortedKeys = true});
        });
        save(recordName, job.channelID->string(), encoded);
        if (!allAuthorized(job)) {
            // Revoked while the record was on its way: take it back; job and event wait for the sweep.
            try {
                owner.database->remove(recordName);
            } catch (const std::exception&) {
            }
            return;
        }
        for (auto& delivery : job.deliveries) delivery.delivered = true;
        orFail("cannot store the job " + jobName, [&] { jobs.write(job, jobName); });
        publish({.status = kSentText});
        removeOrFail(eventName);
        removePlainCopy(job.eventID);
    }

    // Jobs stored by earlier builds without a channel: one record per device.
    void deliverEach(CloudTaskDeliveryJob& job, const std::string& eventName, const std::string& jobName) {
        for (auto& delivery : job.deliveries) {
            safePoint();
            if (delivery.delivered || !authorized(delivery.recipient)) continue;
            const Bytes encoded = orFail("cannot encode an envelope of " + jobName,
                                         [&] { return writeJsonBytes(delivery.envelope.toJson()); });
            const std::string recordName = delivery.envelope.recordID.string();
            save(recordName, delivery.recipient.recipientID.string(), encoded);
            if (!authorized(delivery.recipient)) {
                try {
                    owner.database->remove(recordName);
                } catch (const std::exception&) {
                }
                continue;
            }
            delivery.delivered = true;
            // At once, so that a later failure loses no progress.
            orFail("cannot store the job " + jobName, [&] { jobs.write(job, jobName); });
            publish({.status = kSentText});
        }
        const bool waiting = std::any_of(job.deliveries.begin(), job.deliveries.end(), [&](const auto& delivery) {
            return !delivery.delivered && authorized(delivery.recipient);
        });
        if (waiting) return;
        removeOrFail(eventName);
        removePlainCopy(job.eventID);
    }

    // Saves a new record; one already stored under the name counts as saved only when it holds
    // exactly these bytes, as after an earlier save whose answer was lost.
    void save(const std::string& recordName, const std::string& recipient, const Bytes& envelope) const {
        CloudRecord record(std::string(CloudTaskConfiguration::recordType), recordName);
        record.set(std::string(CloudTaskConfiguration::recipientIDField), CloudValue::text(recipient));
        record.set(std::string(CloudTaskConfiguration::envelopeField), CloudValue::bytes(envelope));
        try {
            owner.database->save(record);
            return;
        } catch (const CloudError& error) {
            if (error.code() != CloudErrorCode::serverRecordChanged) {
                throw PassFailed{"cannot save the record " + recordName + ": code " +
                                 std::to_string(error.numericCode())};
            }
        } catch (const std::exception& error) {
            throw PassFailed{"cannot save the record " + recordName + ": " + error.what()};
        }
        const CloudRecord existing =
            orFail("cannot fetch the record " + recordName, [&] { return owner.database->fetch(recordName); });
        const Bytes* storedEnvelope = existing.bytes(CloudTaskConfiguration::envelopeField);
        const std::string* storedRecipient = existing.text(CloudTaskConfiguration::recipientIDField);
        if (!storedEnvelope || !storedRecipient || *storedEnvelope != envelope || *storedRecipient != recipient) {
            throw PassFailed{"another record is stored under " + recordName};
        }
    }
};

MacCloudTaskNotifications::MacCloudTaskNotifications(MainLoop& loop, std::shared_ptr<cloud::CloudDatabase> database,
                                                     MacCloudTaskEnvironment environment)
    : loop_(loop), core_(std::make_shared<Core>(loop, std::move(database), environment)) {
    core_->self = core_;
    finished_ = core_->ended.promise.get_future().share();
    setStatus(kWaitingText);
}

MacCloudTaskNotifications::MacCloudTaskNotifications(MainLoop& loop, cloud::CloudDatabase& database,
                                                     MacCloudTaskEnvironment environment)
    : MacCloudTaskNotifications(loop, std::shared_ptr<cloud::CloudDatabase>(&database, [](cloud::CloudDatabase*) {}),
                                std::move(environment)) {}

MacCloudTaskNotifications::~MacCloudTaskNotifications() {
    ++core_->epoch;
    core_->leaveLoop();
    Core* core = core_.get();
    core->worker.async([core] { core->endLoop(); });
    // Joins both queues: the last stop's status write, and the pass in progress, which ends at its
    // next safe point or, inside a database call, when that call returns within its own time
    // limit. Nothing of the deliverer runs on once it is gone, so no pass can outlive the
    // process's own end (the logger, the signature cache and the crypto library go then).
    core_.reset();
}

const terminal::CloudTaskMacStore& MacCloudTaskNotifications::cloud() const { return core_->cloud; }
const terminal::TaskPushStore& MacCloudTaskNotifications::events() const { return core_->events; }
const terminal::CloudTaskDeliveryQueue& MacCloudTaskNotifications::queue() const { return core_->queue; }

void MacCloudTaskNotifications::setStatus(std::string_view text) {
    status.set(language::L(text, core_->environment.language()));
}

void MacCloudTaskNotifications::apply(const Publication& publication) {
    if (publication.count) recipientCount.set(*publication.count);
    if (!publication.status.empty()) setStatus(publication.status);
}

MacCloudTaskNotifications::Publish MacCloudTaskNotifications::postToLoop(std::uint64_t epoch) {
    std::weak_ptr<char> life = life_;
    Core* core = core_.get();
    return [this, core, life, epoch](const Publication& publication) {
        core->post([this, life, epoch, publication] {
            // A pass that outlived its run has nothing more to say.
            if (!life.expired() && epoch == core_->epoch.load()) apply(publication);
        });
    };
}

void MacCloudTaskNotifications::Core::writeCloudStatus(bool enabled, std::uint64_t run) {
    std::lock_guard lock(statusMutex);
    if (run < statusRun) return;
    statusRun = run;
    try {
        events.write(std::map<std::string, bool>{{"enabled", enabled}}, kStatusFile);
    } catch (const std::exception& error) {
        // The bridge tool then goes on with what the file said before; the pass does not depend on it.
        log.error(std::string("cannot write ") + std::string(kStatusFile) + ": " + error.what());
    }
}

void MacCloudTaskNotifications::start() {
    TOVRELIN_ASSERT_ON_LOOP(loop_);
    if (running_) return;
    if (!core_->environment.cloudEnabled()) return;
    running_ = true;
    const std::uint64_t epoch = ++core_->epoch;
    std::weak_ptr<char> life = life_;
    Core* core = core_.get();
    // The identity may sit behind the Secret Service, whose answer can take a while.
    core->worker.async([this, core, epoch, life, publish = postToLoop(epoch)] {
        if (epoch != core->epoch.load()) return;  // stopped before it began
        try {
            core->cloud.prepareIdentity();
        } catch (const std::exception& error) {
            log.error(std::string("cannot prepare the notification identity: ") + error.what());
            core->post([this, epoch, life] {
                if (life.expired() || epoch != core_->epoch.load()) return;
                running_ = false;
                setStatus(kKeyFailedText);
            });
            return;
        }
        core->loopEpoch = epoch;
        core->loopPass(epoch, publish);
    });
}

void MacCloudTaskNotifications::stop() {
    TOVRELIN_ASSERT_ON_LOOP(loop_);
    const std::uint64_t run = ++core_->epoch;
    running_ = false;
    Core* core = core_.get();
    core->worker.async([core] { core->endLoop(); });
    // At once rather than behind the pass in progress (which may wait for the database); a pass
    // that writes later belongs to an older run and is dropped.
    auto written = std::make_shared<std::promise<void>>();
    statusWritten_ = written->get_future().share();
    core->statusWriter.async([core, run, written] {
        core->writeCloudStatus(false, run);
        written->set_value();
    });
}

void MacCloudTaskNotifications::Core::loopPass(std::uint64_t run, const Publish& publish) {
    if (run != loopEpoch) return;
    runPass(publish, run);
    // The wait begins when the pass ends, so passes never overlap however long one takes.
    if (run == loopEpoch && run == epoch.load()) scheduleNext(run, publish);
}

void MacCloudTaskNotifications::Core::scheduleNext(std::uint64_t run, const Publish& publish) {
    auto pass = [this, run, publish] { loopPass(run, publish); };
    if (environment.wait) {
        environment.wait(kInterval, [weak = self, pass] {
            if (auto core = weak.lock()) core->worker.async(pass);
        });
    } else {
        next.emplace(worker.context(), kInterval, pass);
    }
}

double MacCloudTaskNotifications::retryDeadline() const {
    const Core* core = core_.get();
    return core->worker.sync([core] { return core->retryDeadline; });
}

void MacCloudTaskNotifications::drain() const {
    core_->worker.sync([] {});
    if (statusWritten_.valid()) statusWritten_.wait();
}

void MacCloudTaskNotifications::deliver() {
    TOVRELIN_ASSERT_ON_LOOP(loop_);
    std::vector<Publication> published;
    Core* core = core_.get();
    core->worker.sync([&] {
        core->runPass([&](const Publication& publication) { published.push_back(publication); }, core->epoch.load());
    });
    for (const Publication& publication : published) apply(publication);
}

void MacCloudTaskNotifications::Core::sweepPlainEvents(double date, std::uint64_t run) {
    for (const std::string& name : events.names(kPlainEventPrefix)) {
        if (epoch.load() != run) return;  // stopping: the next run sweeps again
        try {
            try {
                // Exactly a day old is still kept, as a job is.
                if (!(events.read<TaskPushEvent>(name).createdAt < date - kJobLifetime)) continue;
            } catch (const std::exception& error) {
                if (!isDamaged(error, events, name) || events.holdsForeignEntry(name)) continue;
            }
            events.remove(name);
        } catch (const std::exception& error) {
            log.error("cannot sweep the event copy " + name + ": " + error.what());
        }
    }
}

void MacCloudTaskNotifications::Core::runPass(const Publish& publish, std::uint64_t run) {
    const Clock& clock = *environment.clock;
    try {
        const std::vector<CloudTaskRegistration> recipients = cloud.recipients(clock.wallSinceReference());
        const double date = clock.wallSinceReference();
        const double moment = clock.continuous();
        publish({.count = static_cast<int>(recipients.size())});
        writeCloudStatus(!recipients.empty(), run);
        if (!plainEventsSwept || moment >= *plainEventsSwept + kJobLifetime) {
            plainEventsSwept = moment;
            sweepPlainEvents(date, run);
        }

        if (moment < retryDeadline) return;
        const std::vector<std::string> jobNames = queue.files().names(kJobPrefix);
        if (recipients.empty() && jobNames.empty()) return;

        Pass pass{*this, publish, run, recipients, date};
        try {
            // With no recipients the sweep still runs, so revoked devices' records go.
            pass.sweep(jobNames);
            if (!recipients.empty()) pass.intake();
        } catch (const Stopped&) {
            log.debug("delivery pass ended early: the deliverer stops");
        } catch (const QueueFull&) {
            publish({.status = kQueueFullText});
        } catch (const RetryLater& retry) {
            delayRetry(run, moment, "sweep stopped", retry.why);
        } catch (const PassFailed& failure) {
            publish({.status = kFailedText});
            delayRetry(run, moment, "delivery failed", failure.why);
        }
    } catch (const std::exception& error) {
        // Nothing above is expected to get here; still, the loop must go on.
        publish({.status = kFailedText});
        delayRetry(run, clock.continuous(), "delivery failed", error.what());
    }
}

}  // namespace tovrelin::task_delivery
