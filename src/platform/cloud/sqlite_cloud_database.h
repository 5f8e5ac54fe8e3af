#pragma once
// The embedded cloud record database: one SQLite file (WAL mode) in a private folder. Several
// processes may open the same file at once (the device-side test peers play the phone's side
// through it); every write is one transaction that has committed before it is reported done.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cloud/cloud_database.h"

struct sqlite3;

namespace tovrelin::cloud {

namespace detail {
class SqliteStatements;
}

class SqliteCloudDatabase final : public CloudDatabase {
public:
    static constexpr std::string_view kFileName = "cloud-records.sqlite";
    // How long a call waits for another process's write before it fails with serviceUnavailable.
    static constexpr int kBusyTimeoutMilliseconds = 5000;

    // The busy handler every connection of the store installs (sqlite3_busy_handler), for plain
    // connections that are to wait for the file the same way. Its context, when not null, is a
    // std::atomic<bool> that ends the wait once it is true.
    static int waitForLock(void* stop, int attempt);

    // "cloud-records.sqlite" in the host folder.
    static std::string defaultPath();

    // Creates the folder (0700, with missing parents) and the file (0600) when they are missing.
    // Refuses a file that is not a regular file of this user or that others may read. Throws
    // CloudError (internalError) or fs::FsError; serviceUnavailable when another process holds
    // the file's write lock for the whole busy time, or until `stopWaiting` (when given) is true.
    explicit SqliteCloudDatabase(std::string path, const std::atomic<bool>* stopWaiting = nullptr);
    ~SqliteCloudDatabase() override;
    SqliteCloudDatabase(const SqliteCloudDatabase&) = delete;
    SqliteCloudDatabase& operator=(const SqliteCloudDatabase&) = delete;

    const std::string& path() const { return path_; }

    // Starts over with a fresh user id and no records, as when another account signs in; the
    // subscribers of every process hear of it at their next account question.
    void resetAccount();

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
    // Ends a wait for another process's write lock and interrupts a statement that runs.
    void cancelCalls() override;

private:
    class Transaction;
    // Runs one call; once calls are cancelled, whatever it fails with is the cancellation.
    template <class F>
    auto guarded(F&& body);
    std::string readUser();
    void noticeUser(const std::string& user);

    std::string path_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<detail::SqliteStatements> statements_;  // compiled once, kept with the connection
    // One statement sequence at a time on the connection, which is opened without SQLite's own
    // lock for that reason.
    std::mutex mutex_;
    std::atomic<bool> cancelled_{false};

    AccountSubscribers subscribers_;
    std::mutex userMutex_;
    std::string lastUser_;  // the account the subscribers last heard of
};

}  // namespace tovrelin::cloud
