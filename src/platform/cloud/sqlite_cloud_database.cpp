#include "platform/cloud/sqlite_cloud_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <cstring>
#include <set>
#include <unordered_map>

#include "base/fs.h"
#include "base/paths.h"
#include "platform/cloud/cloud_record_fields.h"
#include "platform/cloud/cloud_record_rules.h"

namespace tovrelin::cloud {

namespace {

CloudError sqliteError(sqlite3* db, int rc, std::string_view doing) {
    std::string message = std::string(doing) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            // Another process holds the file longer than we wait; the caller comes back later.
            return CloudError(CloudErrorCode::serviceUnavailable, message, 1.0);
        case SQLITE_FULL: return CloudError(CloudErrorCode::quotaExceeded, message);
        default: return CloudError(CloudErrorCode::internalError, message);
    }
}

// A borrowed statement from the connection's cache: reset and unbound when the borrow ends, so
// that no finished read keeps a transaction open. Values are bound without a copy, so what is
// bound must outlive the borrow; every borrow here lives inside one call.
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::string_view sql) : db_(db), stmt_(stmt), sql_(sql) {}
    ~Statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text) {
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
        return *this;
    }
    Statement& bind(int index, ByteView bytes) {
        check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC));
        return *this;
    }
    Statement& bind(int index, double value) {
        check(sqlite3_bind_double(stmt_, index, value));
        return *this;
    }
    // True while a row is there.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw sqliteError(db_, rc, sql_);
    }
    void run() {
        while (step()) {
        }
    }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::string text(int column) const {
        const auto* data = sqlite3_column_text(stmt_, column);
        return data ? std::string(reinterpret_cast<const char*>(data), sqlite3_column_bytes(stmt_, column))
                    : std::string();
    }
    // Valid until the next step or reset.
    ByteView blob(int column) const {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
        return data ? ByteView(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : ByteView();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw sqliteError(db_, rc, "bind");
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    std::string_view sql_;
};

void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        CloudError mapped = sqliteError(nullptr, rc, sql);
        throw CloudError(mapped.code(), std::string(sql) + ": " + text, mapped.retryAfterSeconds());
    }
}

CloudRecord decodeRow(const Statement& row, const std::optional<std::vector<std::string>>& desiredKeys) {
    CloudRecord record(row.text(1), row.text(0));
    record.changeTag = row.text(3);
    try {
        record.fields = detail::decodeFields(row.blob(2));
    } catch (const detail::DamagedFields& error) {
        throw CloudError(CloudErrorCode::internalError,
                         "record " + record.recordName + " is stored damaged: " + error.what());
    }
    if (desiredKeys)
        std::erase_if(record.fields, [&](const auto& field) {
            return std::find(desiredKeys->begin(), desiredKeys->end(), field.first) == desiredKeys->end();
        });
    return record;
}

constexpr std::string_view kSelect = "SELECT name, type, fields, change_tag FROM records WHERE name = ?1";
constexpr std::string_view kSelectHeader = "SELECT type, change_tag FROM records WHERE name = ?1";
constexpr std::string_view kStore =
    "INSERT OR REPLACE INTO records (name, type, fields, change_tag, modified) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kDelete = "DELETE FROM records WHERE name = ?1";
constexpr std::string_view kSelectUser = "SELECT value FROM meta WHERE key = 'user'";

}  // namespace

namespace detail {

// Each statement is compiled once per connection and kept: compiling costs more than running
// one of these lookups. SQLite recompiles a kept statement by itself when the schema changes.
class SqliteStatements {
public:
    explicit SqliteStatements(sqlite3* db) : db_(db) {}
    ~SqliteStatements() {
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    }
    SqliteStatements(const SqliteStatements&) = delete;
    SqliteStatements& operator=(const SqliteStatements&) = delete;

    sqlite3* db() const { return db_; }

    // Runs a statement that gives no rows.
    void run(std::string_view sql) { Statement(db_, get(sql), sql).run(); }

    Statement operator()(std::string_view sql) { return Statement(db_, get(sql), sql); }

private:
    sqlite3_stmt* get(std::string_view sql) {
        auto found = cache_.find(sql);
        if (found != cache_.end()) {
            // A statement stepped and not yet reset is borrowed further up the stack.
            if (sqlite3_stmt_busy(found->second))
                throw CloudError(CloudErrorCode::internalError, "statement already in use: " + std::string(sql));
            return found->second;
        }
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
        if (rc != SQLITE_OK) throw sqliteError(db_, rc, "prepare " + std::string(sql));
        cache_.emplace(sql, stmt);
        return stmt;
    }

    sqlite3* db_;
    // Keyed by the text of constants that live as long as the program.
    std::unordered_map<std::string_view, sqlite3_stmt*> cache_;
};

}  // namespace detail

namespace {

using Statements = detail::SqliteStatements;

std::optional<CloudRecord> selectRecord(Statements& statements, const std::string& name,
                                        const std::optional<std::vector<std::string>>& desiredKeys = std::nullopt) {
    Statement select = statements(kSelect);
    select.bind(1, name);
    if (!select.step()) return std::nullopt;
    return decodeRow(select, desiredKeys);
}

// The stored record's type and change tag, without reading its fields: enough for every save
// policy but the one that merges, so a damaged record can still be overwritten.
std::optional<CloudRecord> selectHeader(Statements& statements, const std::string& name) {
    Statement select = statements(kSelectHeader);
    select.bind(1, name);
    if (!select.step()) return std::nullopt;
    CloudRecord record(select.text(0), name);
    record.changeTag = select.text(1);
    return record;
}

void storeRecord(Statements& statements, const CloudRecord& record, const Bytes& fields, double now) {
    Statement insert = statements(kStore);
    insert.bind(1, record.recordName)
        .bind(2, record.recordType)
        .bind(3, ByteView(fields))
        .bind(4, *record.changeTag)
        .bind(5, now);
    insert.run();
}

bool deleteRecord(Statements& statements, const std::string& name) {
    statements(kDelete).bind(1, name).run();
    return sqlite3_changes(statements.db()) > 0;
}

double nowSince1970() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Makes the file with its final mode before SQLite sees it, and refuses one that is not ours.
void preparePrivateFile(const std::string& path) {
    std::string folder = path.substr(0, path.find_last_of('/'));
    if (!folder.empty() && folder != path) fs::createDirectories(folder, 0700);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::FsError("cannot open " + path + ": " + std::strerror(errno), errno);
    fs::UniqueFd owned(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw fs::FsError("cannot inspect " + path, errno);
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        throw fs::FsError(path + " is not a private file of this user");
}

}  // namespace

// BEGIN IMMEDIATE for writers, so that two processes never both read and then fight over the
// upgrade to a write lock; rolled back unless committed.
class SqliteCloudDatabase::Transaction {
public:
    Transaction(detail::SqliteStatements& statements, bool write) : statements_(statements) {
        statements_.run(write ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    ~Transaction() {
        if (!open_) return;
        try {
            statements_.run("ROLLBACK");
        } catch (const CloudError&) {
            // Nothing more to undo: a failed rollback leaves SQLite to roll back on its own.
        }
    }
    // Only a COMMIT that returned OK has taken effect; anything else is thrown.
    void commit() {
        statements_.run("COMMIT");
        open_ = false;
    }

private:
    detail::SqliteStatements& statements_;
    bool open_ = true;
};

// While another process writes, look again every few hundred microseconds (with jitter, so two
// waiters do not move in step) for up to the busy time-out. SQLite's own waits grow to 100 ms, by
// which time a busy writer has taken the lock again many times and the waiter starves.
int SqliteCloudDatabase::waitForLock(void* stop, int attempt) {
    using namespace std::chrono;
    if (stop && static_cast<const std::atomic<bool>*>(stop)->load()) return 0;
    thread_local steady_clock::time_point started;
    if (attempt == 0) started = steady_clock::now();
    if (steady_clock::now() - started > milliseconds(kBusyTimeoutMilliseconds)) return 0;
    thread_local std::minstd_rand jitter(static_cast<unsigned>(steady_clock::now().time_since_epoch().count()));
    std::this_thread::sleep_for(microseconds(100 + jitter() % 400));
    return 1;
}

std::string SqliteCloudDatabase::defaultPath() { return fs::joinPath(paths::directDirectory(), kFileName); }

SqliteCloudDatabase::SqliteCloudDatabase(std::string path, const std::atomic<bool>* stopWaiting)
    : path_(std::move(path)) {
    preparePrivateFile(path_);
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        CloudError error = sqliteError(db_, rc, "open " + path_);
        sqlite3_close(db_);
        db_ = nullptr;
        throw error;
    }
    try {
        sqlite3_extended_result_codes(db_, 1);
        // The opening's own waits end with the caller's flag; the calls' with cancelCalls().
        sqlite3_busy_handler(db_, &waitForLock,
                             const_cast<std::atomic<bool>*>(stopWaiting ? stopWaiting : &cancelled_));
        // WAL lets readers and one writer of several processes work at once; FULL makes a
        // committed write survive a power cut too, so "saved" always means saved.
        exec(db_, "PRAGMA journal_mode=WAL");
        exec(db_, "PRAGMA synchronous=FULL");
        statements_ = std::make_unique<detail::SqliteStatements>(db_);
        Transaction schema(*statements_, true);
        exec(db_,
             "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
             "CREATE TABLE IF NOT EXISTS records (name TEXT PRIMARY KEY, type TEXT NOT NULL,"
             " fields BLOB NOT NULL, change_tag TEXT NOT NULL, modified REAL NOT NULL) WITHOUT ROWID;"
             "INSERT OR IGNORE INTO meta VALUES ('format', '1');"
             "INSERT OR IGNORE INTO meta VALUES ('user', '_' || lower(hex(randomblob(16))));");
        schema.commit();
        lastUser_ = readUser();
        sqlite3_busy_handler(db_, &waitForLock, &cancelled_);
    } catch (...) {
        statements_.reset();
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteCloudDatabase::~SqliteCloudDatabase() {
    statements_.reset();  // every statement goes before the connection
    if (db_) sqlite3_close(db_);
}

template <class F>
auto SqliteCloudDatabase::guarded(F&& body) {
    const auto cancelled = [] { return CloudError(CloudErrorCode::operationCancelled, "cloud record call cancelled"); };
    if (cancelled_) throw cancelled();
    try {
        return body();
    } catch (const CloudError&) {
        if (cancelled_) throw cancelled();
        throw;
    }
}

void SqliteCloudDatabase::cancelCalls() {
    cancelled_ = true;
    // Safe from any thread while the connection is open; a statement that is not running yet
    // ends in the busy handler or at the check before the call.
    sqlite3_interrupt(db_);
}

std::string SqliteCloudDatabase::readUser() {
    Statement select = (*statements_)(kSelectUser);
    if (!select.step()) throw CloudError(CloudErrorCode::notAuthenticated, "no user in " + path_);
    return select.text(0);
}

void SqliteCloudDatabase::noticeUser(const std::string& user) {
    {
        std::lock_guard lock(userMutex_);
        if (lastUser_ == user) return;
        lastUser_ = user;
    }
    subscribers_.notify();
}

void SqliteCloudDatabase::resetAccount() {
    const std::string user = guarded([&] {
        std::lock_guard lock(mutex_);
        Transaction transaction(*statements_, true);
        exec(db_,
             "DELETE FROM records;"
             "UPDATE meta SET value = '_' || lower(hex(randomblob(16))) WHERE key = 'user';");
        std::string read = readUser();
        transaction.commit();
        return read;
    });
    noticeUser(user);
}

CloudAccountStatus SqliteCloudDatabase::accountStatus() {
    std::string user;
    try {
        std::lock_guard lock(mutex_);
        user = readUser();
    } catch (const CloudError& error) {
        if (error.code() == CloudErrorCode::notAuthenticated) return CloudAccountStatus::noAccount;
        if (error.code() == CloudErrorCode::serviceUnavailable) return CloudAccountStatus::temporarilyUnavailable;
        return CloudAccountStatus::couldNotDetermine;
    }
    noticeUser(user);
    return CloudAccountStatus::available;
}

std::string SqliteCloudDatabase::userRecordID() {
    const std::string user = guarded([&] {
        std::lock_guard lock(mutex_);
        return readUser();
    });
    noticeUser(user);
    return user;
}

CloudRecord SqliteCloudDatabase::fetch(const std::string& recordName) {
    return guarded([&] {
        std::lock_guard lock(mutex_);
        auto record = selectRecord(*statements_, recordName);
        if (!record) throw CloudError(CloudErrorCode::unknownItem, "no record " + recordName);
        return std::move(*record);
    });
}

std::vector<std::pair<std::string, CloudResult<CloudRecord>>> SqliteCloudDatabase::fetchMany(
    const std::vector<std::string>& recordNames, const std::optional<std::vector<std::string>>& desiredKeys) {
    return guarded([&] {
        std::lock_guard lock(mutex_);
        // One read transaction, so the records come from one moment.
        Transaction transaction(*statements_, false);
        std::vector<std::pair<std::string, CloudResult<CloudRecord>>> results;
        std::set<std::string> seen;
        Statement select = (*statements_)(kSelect);
        for (const auto& name : recordNames) {
            if (!seen.insert(name).second) continue;
            select.reset();
            select.bind(1, name);
            if (!select.step()) {
                results.emplace_back(name, CloudError(CloudErrorCode::unknownItem, "no record " + name));
                continue;
            }
            try {
                results.emplace_back(name, decodeRow(select, desiredKeys));
            } catch (const CloudError& error) {
                results.emplace_back(name, error);
            }
        }
        transaction.commit();
        return results;
    });
}

CloudRecord SqliteCloudDatabase::save(const CloudRecord& record) {
    return guarded([&] {
        std::lock_guard lock(mutex_);
        const Bytes fields = detail::encodeFields(record.fields);
        Transaction transaction(*statements_, true);
        auto stored = selectHeader(*statements_, record.recordName);
        auto outcome = detail::applySave(record, stored ? &*stored : nullptr, CloudSavePolicy::ifServerRecordUnchanged,
                                         detail::newChangeTag());
        if (auto* error = std::get_if<CloudError>(&outcome)) throw *error;
        auto& result = std::get<CloudRecord>(outcome);
        storeRecord(*statements_, result, fields, nowSince1970());
        transaction.commit();
        return result;
    });
}

void SqliteCloudDatabase::remove(const std::string& recordName) {
    guarded([&] {
        std::lock_guard lock(mutex_);
        Transaction transaction(*statements_, true);
        if (!deleteRecord(*statements_, recordName))
            throw CloudError(CloudErrorCode::unknownItem, "no record " + recordName);
        transaction.commit();
    });
}

CloudModifyResult SqliteCloudDatabase::modify(const std::vector<CloudRecord>& saves,
                                              const std::vector<std::string>& deletes, CloudSavePolicy policy,
                                              bool atomic) {
    return guarded([&] {
        std::lock_guard lock(mutex_);
        CloudModifyResult result;
        Transaction transaction(*statements_, true);
        const double now = nowSince1970();
        // Each record in its own savepoint: a record that fails leaves the others' writes alone.
        auto attempt = [&](const std::function<void()>& write) -> std::optional<CloudError> {
            statements_->run("SAVEPOINT one");
            try {
                write();
                statements_->run("RELEASE one");
                return std::nullopt;
            } catch (const CloudError& error) {
                statements_->run("ROLLBACK TO one");
                statements_->run("RELEASE one");
                return error;
            }
        };
        for (const auto& record : saves) {
            CloudResult<CloudRecord> entry = CloudError(CloudErrorCode::internalError, "not attempted");
            auto failure = attempt([&] {
                auto stored = policy == CloudSavePolicy::changedKeys ? selectRecord(*statements_, record.recordName)
                                                                     : selectHeader(*statements_, record.recordName);
                entry = detail::applySave(record, stored ? &*stored : nullptr, policy, detail::newChangeTag());
                if (auto* result = std::get_if<CloudRecord>(&entry))
                    storeRecord(*statements_, *result, detail::encodeFields(result->fields), now);
            });
            if (failure) entry = *failure;
            result.saved.emplace_back(record.recordName, std::move(entry));
        }
        for (const auto& name : deletes) {
            bool found = false;
            auto failure = attempt([&] { found = deleteRecord(*statements_, name); });
            if (failure)
                result.deleted.emplace_back(name, *failure);
            else if (!found)
                result.deleted.emplace_back(name, CloudError(CloudErrorCode::unknownItem, "no record " + name));
            else
                result.deleted.emplace_back(name, std::monostate{});
        }
        if (atomic && !result.allSucceeded()) {
            // Nothing was written: a batch that failed because the calls were cancelled says so.
            if (cancelled_) throw CloudError(CloudErrorCode::operationCancelled, "cloud record call cancelled");
            // The transaction is rolled back when it goes out of scope: nothing was written.
            detail::failWholeBatch(result);
            return result;
        }
        // A failed commit throws: the caller hears that the request failed as a whole, and no entry
        // claims a write that did not happen.
        transaction.commit();
        return result;
    });
}

Subscription SqliteCloudDatabase::onAccountChanged(std::function<void()> changed) {
    return subscribers_.add(std::move(changed));
}

}  // namespace tovrelin::cloud
