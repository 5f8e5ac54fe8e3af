#pragma once
// A record database opened in the background. The embedded store's file may be held by another
// process when the application starts (its write lock), and the start must not wait for it, nor
// go without the store for its whole life. Until the database is open every call fails with
// serviceUnavailable, which the loops retry as any passing failure; the opening is tried again
// after a pause that doubles up to a limit, until it opens or fails for another reason. Once it
// is open, the account-change subscribers hear of it, so that the loops start over at once.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/main_loop.h"
#include "platform/cloud/cloud_database.h"

namespace tovrelin::cloud {

// The pause before the second attempt, doubled after each further one up to `limit`.
struct StoreOpeningBackOff {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds limit{60000};
};

class DeferredCloudDatabase final : public CloudDatabase {
public:
    enum class State { waiting, open, failed };

    // Makes the database; may wait for the file, and ends that wait once `stop` is true. An error
    // of serviceUnavailable (the file is held) is tried again; any other ends the attempts.
    using Opener = std::function<std::shared_ptr<CloudDatabase>(const std::atomic<bool>& stop)>;

    using BackOff = StoreOpeningBackOff;

    // Starts the first attempt on a queue of its own and returns at once.
    explicit DeferredCloudDatabase(Opener open, BackOff backOff = {});
    // Ends the attempts (one in progress ends with its wait) and joins the queue.
    ~DeferredCloudDatabase() override;
    DeferredCloudDatabase(const DeferredCloudDatabase&) = delete;
    DeferredCloudDatabase& operator=(const DeferredCloudDatabase&) = delete;

    State state() const;
    // Why the last attempt failed (the file held, or what ended the attempts); empty once open.
    std::string failure() const;
    // `changed` runs on the opening queue after each change of state(), for as long as the
    // returned subscription lives.
    [[nodiscard]] Subscription onStateChanged(std::function<void()> changed);

    CloudAccountStatus accountStatus() override;
    std::string userRecordID() override;
    CloudRecord fetch(const std::string& recordName) override;
    std::vector<std::pair<std::string, CloudResult<CloudRecord>>> fetchMany(
        const std::vector<std::string>& recordNames,
        const std::optional<std::vector<std::string>>& desiredKeys = std::nullopt) override;
    CloudRecord save(const CloudRecord& record) override;
    void remove(const std::string& recordName) override;
    CloudModifyResult modify(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes,
                             CloudSavePolicy policy, bool atomic) override;
    Subscription onAccountChanged(std::function<void()> changed) override;
    // Also ends the attempts: calls then fail with operationCancelled.
    void cancelCalls() override;

private:
    void attempt();
    // The open database, or the error a call fails with meanwhile.
    std::shared_ptr<CloudDatabase> opened() const;

    Opener open_;
    BackOff backOff_;
    mutable std::mutex mutex_;
    std::shared_ptr<CloudDatabase> database_;
    State state_ = State::waiting;
    std::string failure_;
    std::atomic<bool> stop_{false};
    AccountSubscribers accountSubscribers_;
    AccountSubscribers stateSubscribers_;
    Subscription forwarded_;  // the open database's account changes, handed on
    // The queue's: the pause before the next attempt, and whether one waited for the file already.
    std::chrono::milliseconds pause_;
    bool waited_ = false;
    DelayedCall retry_;
    SerialQueue queue_;  // last: ended first, before what its work uses
};

// The embedded store's file at `path` (a SqliteCloudDatabase), opened in the background.
std::shared_ptr<DeferredCloudDatabase> openRecordFileInBackground(std::string path,
                                                                  DeferredCloudDatabase::BackOff backOff = {});

}  // namespace tovrelin::cloud
