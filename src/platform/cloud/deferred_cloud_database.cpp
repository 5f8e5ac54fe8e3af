/*
 * Opens a record database on a serial queue of its own and passes calls on to it once it is there.
 * attempt() either publishes the database under mutex_ or stores the reason it failed, and books
 * its own next run while the failure is a passing one. The record calls reach the database through
 * opened(), which throws the error that fits the moment when there is none. stop_ is set by the
 * destructor or cancelCalls() and not cleared again.
 */
#include "platform/cloud/deferred_cloud_database.h"

#include <algorithm>

#include "base/log.h"
#include "platform/cloud/sqlite_cloud_database.h"

namespace tovrelin::cloud {

DeferredCloudDatabase::DeferredCloudDatabase(Opener open, BackOff backOff)
    : open_(std::move(open)), backOff_(backOff), pause_(backOff.first), queue_("cloud-store-open") {
    // queue_ is declared last, so every other member is built before this attempt can run, which
    // may be before the constructor returns.
    queue_.async([this] { attempt(); });
}

DeferredCloudDatabase::~DeferredCloudDatabase() {
    // An attempt that waits for the file sees the flag; the pause's timer is the queue's.
    stop_ = true;
    // Run on the queue because attempt() assigns retry_ there: an attempt in progress finishes
    // first, and a retry it has just booked is cancelled too.
    queue_.sync([this] { retry_.cancel(); });
}

// The queue's: one attempt, and the next one after a pause on the queue's timer when the file is
// held.
void DeferredCloudDatabase::attempt() {
    if (stop_) return;
    Logger log("dev.tovrelin.cloud", "store");
    std::shared_ptr<CloudDatabase> database;
    std::string why;
    bool lasting = false;
    try {
        database = open_(stop_);
    } catch (const CloudError& error) {
        why = error.what();
        // Only serviceUnavailable leads to another attempt; an exception that is not a CloudError
        // ends them as well.
        lasting = error.code() != CloudErrorCode::serviceUnavailable;
    } catch (const std::exception& error) {
        why = error.what();
        lasting = true;
    }
    // A stop during the opening drops the new database and tells no subscriber.
    if (stop_) return;
    if (database) {
        // Handed on before anyone hears it is open, so that no change of the account is missed.
        auto forwarded = database->onAccountChanged([this] { accountSubscribers_.notify(); });
        {
            std::lock_guard lock(mutex_);
            database_ = std::move(database);
            forwarded_ = std::move(forwarded);
            state_ = State::open;
            failure_.clear();
        }
        if (waited_) log.notice("cloud record store open after waiting for its file");
        // Notified after mutex_ is released, as a subscriber may call state() or a record call,
        // which lock it again.
        stateSubscribers_.notify();
        // The loops treat this as a new account: they drop their waits and start over.
        accountSubscribers_.notify();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        failure_ = why;
        // While the file is held the state stays waiting and only failure_ changes.
        if (lasting) state_ = State::failed;
    }
    if (lasting) {
        log.error("cloud record store unavailable: " + why);
    } else if (!waited_) {
        log.notice("cloud record store waits for its file, which another process holds; trying again: " + why);
    }
    waited_ = true;
    stateSubscribers_.notify();
    if (lasting || stop_) return;
    retry_ = DelayedCall(queue_.context(), pause_, [this] { attempt(); });
    // With the default back-off the pauses are 1, 2, 4, 8, 16, 32 and then 60 seconds each time,
    // since 64 is cut to the limit.
    pause_ = std::min(pause_ * 2, backOff_.limit);
}

DeferredCloudDatabase::State DeferredCloudDatabase::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string DeferredCloudDatabase::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// A held attempt notifies too, though state() stays waiting: eight held attempts and an opening
// make nine calls.
Subscription DeferredCloudDatabase::onStateChanged(std::function<void()> changed) {
    return stateSubscribers_.add(std::move(changed));
}

std::shared_ptr<CloudDatabase> DeferredCloudDatabase::opened() const {
    std::lock_guard lock(mutex_);
    if (database_) return database_;
    // Checked before the failed state, so after a cancel calls report operationCancelled even if
    // the opening had failed for good.
    if (stop_) throw CloudError(CloudErrorCode::operationCancelled, "cloud record call cancelled");
    if (state_ == State::failed)
        throw CloudError(CloudErrorCode::internalError, "cloud record store unavailable: " + failure_);
    throw CloudError(CloudErrorCode::serviceUnavailable, "the cloud record store is not open yet: " +
                                                             (failure_.empty() ? std::string("opening") : failure_));
}

CloudAccountStatus DeferredCloudDatabase::accountStatus() {
    std::shared_ptr<CloudDatabase> database;
    {
        std::lock_guard lock(mutex_);
        database = database_;
    }
    // Not open yet: no account to speak of for now, which the callers wait past.
    return database ? database->accountStatus() : CloudAccountStatus::temporarilyUnavailable;
}

std::string DeferredCloudDatabase::userRecordID() { return opened()->userRecordID(); }

CloudRecord DeferredCloudDatabase::fetch(const std::string& recordName) { return opened()->fetch(recordName); }

std::vector<std::pair<std::string, CloudResult<CloudRecord>>> DeferredCloudDatabase::fetchMany(
    const std::vector<std::string>& recordNames, const std::optional<std::vector<std::string>>& desiredKeys) {
    return opened()->fetchMany(recordNames, desiredKeys);
}

CloudRecord DeferredCloudDatabase::save(const CloudRecord& record) { return opened()->save(record); }

void DeferredCloudDatabase::remove(const std::string& recordName) { opened()->remove(recordName); }

CloudModifyResult DeferredCloudDatabase::modify(const std::vector<CloudRecord>& saves,
                                                const std::vector<std::string>& deletes, CloudSavePolicy policy,
                                                bool atomic) {
    return opened()->modify(saves, deletes, policy, atomic);
}

Subscription DeferredCloudDatabase::onAccountChanged(std::function<void()> changed) {
    return accountSubscribers_.add(std::move(changed));
}

void DeferredCloudDatabase::cancelCalls() {
    std::shared_ptr<CloudDatabase> database;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        database = database_;
    }
    // Queued rather than awaited, so the caller is not held up by an attempt in progress.
    queue_.async([this] { retry_.cancel(); });
    if (database) database->cancelCalls();
}

std::shared_ptr<DeferredCloudDatabase> openRecordFileInBackground(std::string path,
                                                                  DeferredCloudDatabase::BackOff backOff) {
    return std::make_shared<DeferredCloudDatabase>(
        [path = std::move(path)](const std::atomic<bool>& stop) -> std::shared_ptr<CloudDatabase> {
            // The constructor waits on this flag only while opening, then switches to the
            // database's own, which is why cancelCalls() must be passed on.
            return std::make_shared<SqliteCloudDatabase>(path, &stop);
        },
        backOff);
}

}  // namespace tovrelin::cloud
