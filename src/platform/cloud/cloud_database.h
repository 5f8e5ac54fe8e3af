#pragma once
// The user's private cloud record database, as the endpoint publisher, the punch-request answerer
// and the task-notification delivery use it: records named in one default zone, each with a type,
// typed fields and a change tag that the database assigns on every write.
//
// Every call is synchronous and may block: a local file with its syncs, or an HTTPS request of up
// to its time limit. Callers make them from a worker queue, never the main loop. Implementations
// are safe to call from any thread.
// Failures are thrown as CloudError with the database's numeric code; anything else thrown (a
// tovrelin::Error of another type) is "not a cloud error", which callers treat apart.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/published.h"

namespace tovrelin::cloud {

// The database's error codes. Only some are told apart by callers (partial failure, unknown item,
// server record changed); the others exist so that a failure says what happened.
enum class CloudErrorCode : int {
    internalError = 1,
    partialFailure = 2,
    networkUnavailable = 3,
    networkFailure = 4,
    serviceUnavailable = 6,
    requestRateLimited = 7,
    notAuthenticated = 9,
    permissionFailure = 10,
    unknownItem = 11,
    invalidArguments = 12,
    serverRecordChanged = 14,
    serverRejectedRequest = 15,
    operationCancelled = 20,  // the call was ended before its answer: the caller is going away
    batchRequestFailed = 22,
    quotaExceeded = 25,
    limitExceeded = 27,
};

class CloudError : public CaseError<CloudErrorCode> {
public:
    CloudError(CloudErrorCode code, std::string message, std::optional<double> retryAfterSeconds = std::nullopt)
        : CaseError(code, std::move(message)), retryAfter_(retryAfterSeconds) {}
    CloudErrorCode code() const noexcept { return errorCase(); }
    int numericCode() const noexcept { return static_cast<int>(errorCase()); }
    // The delay the database suggests before the next attempt, when it suggests one.
    std::optional<double> retryAfterSeconds() const noexcept { return retryAfter_; }

private:
    std::optional<double> retryAfter_;
};

// The numeric values are the ones the account status has always had: only `available` (1) lets a
// caller go on.
enum class CloudAccountStatus : int {
    couldNotDetermine = 0,
    available = 1,
    restricted = 2,
    noAccount = 3,
    temporarilyUnavailable = 4,
};

// One field value: text, bytes, a signed integer, a double, a date (seconds since 2001-01-01 UTC)
// or a list of values.
class CloudValue {
public:
    enum class Kind { text, bytes, integer, real, date, list };

    static CloudValue text(std::string value);
    static CloudValue bytes(Bytes value);
    static CloudValue integer(std::int64_t value);
    static CloudValue real(double value);
    static CloudValue date(double secondsSinceReference);
    static CloudValue list(std::vector<CloudValue> values);

    Kind kind() const { return kind_; }
    // Each gives nullptr / nullopt when the value is of another kind.
    const std::string* asText() const { return kind_ == Kind::text ? &text_ : nullptr; }
    const Bytes* asBytes() const { return kind_ == Kind::bytes ? &bytes_ : nullptr; }
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;
    std::optional<double> asDate() const;
    const std::vector<CloudValue>* asList() const { return kind_ == Kind::list ? &list_ : nullptr; }

    bool operator==(const CloudValue&) const = default;

private:
    Kind kind_ = Kind::text;
    std::string text_;
    Bytes bytes_;
    std::int64_t integer_ = 0;
    double number_ = 0;  // real or date
    std::vector<CloudValue> list_;
};

struct CloudRecord {
    std::string recordType;
    std::string recordName;
    std::map<std::string, CloudValue, std::less<>> fields;
    // Set by the database on every write; absent on a record made by the caller. A save under the
    // default policy succeeds only when it equals the stored record's tag (or nothing is stored
    // and the record has none).
    std::optional<std::string> changeTag;

    CloudRecord() = default;
    CloudRecord(std::string type, std::string name) : recordType(std::move(type)), recordName(std::move(name)) {}

    const CloudValue* field(std::string_view key) const;
    // nullptr when the field is missing or of another kind.
    const std::string* text(std::string_view key) const;
    const Bytes* bytes(std::string_view key) const;
    void set(std::string key, CloudValue value) { fields.insert_or_assign(std::move(key), std::move(value)); }

    bool operator==(const CloudRecord&) const = default;
};

enum class CloudSavePolicy {
    ifServerRecordUnchanged,  // the default: a stale or missing change tag fails with serverRecordChanged
    changedKeys,              // writes the record's fields over the stored ones, whatever its tag
    allKeys,                  // replaces the stored record, whatever its tag
};

// The outcome for one record name of a request that handles several.
template <class T>
using CloudResult = std::variant<T, CloudError>;

struct CloudModifyResult {
    // One entry per record to save (the stored record with its new tag, or its error) and one per
    // name to delete, in the order asked. A failed entry means that write did not take effect.
    std::vector<std::pair<std::string, CloudResult<CloudRecord>>> saved;
    std::vector<std::pair<std::string, CloudResult<std::monostate>>> deleted;
    bool allSucceeded() const;
};

class CloudDatabase {
public:
    virtual ~CloudDatabase() = default;

    virtual CloudAccountStatus accountStatus() = 0;
    // The record name of the signed-in user; throws CloudError.
    virtual std::string userRecordID() = 0;

    // Throws CloudError: unknownItem when no record has that name.
    virtual CloudRecord fetch(const std::string& recordName) = 0;
    // One result per name, in the order asked; a name given twice is fetched once. With
    // `desiredKeys`, only those fields come back. Throws CloudError when the request as a whole fails.
    virtual std::vector<std::pair<std::string, CloudResult<CloudRecord>>> fetchMany(
        const std::vector<std::string>& recordNames,
        const std::optional<std::vector<std::string>>& desiredKeys = std::nullopt) = 0;

    // Saves under the default policy and returns the stored record with its new change tag.
    // Throws CloudError (serverRecordChanged when the stored record is not the one the caller read).
    virtual CloudRecord save(const CloudRecord& record) = 0;
    // Throws CloudError: unknownItem when nothing has that name.
    virtual void remove(const std::string& recordName) = 0;

    // Saves and deletes in one request, with a result per record. `atomic` asks that either every
    // write take effect or none (then every entry carries an error); the embedded stores (SQLite,
    // the in-memory one) honour it, CloudKit Web Services does not: its records live in the
    // default zone, where the service ignores the flag, so there each write stands or fails alone
    // and only its own entry tells. A caller that needs all-or-nothing saves one record. Throws
    // CloudError only when the request as a whole fails, in which case nothing was written.
    virtual CloudModifyResult modify(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes,
                                     CloudSavePolicy policy, bool atomic) = 0;

    // `changed` runs (on any thread) when the signed-in account changes, for as long as the
    // returned subscription lives.
    [[nodiscard]] virtual Subscription onAccountChanged(std::function<void()> changed) = 0;

    // For quitting, when nobody waits for an answer any more: a call on its way ends as soon as
    // it can, and every later one at once, each with operationCancelled; there is no way back.
    // From any thread. A store whose calls never wait leaves this as it is.
    virtual void cancelCalls() {}
};

// The account-change subscribers of a database: added and removed from any thread, told outside
// the lock so that a callback may subscribe or cancel. A subscription outliving the database ends
// quietly.
class AccountSubscribers {
public:
    AccountSubscribers();
    [[nodiscard]] Subscription add(std::function<void()> changed);
    void notify();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tovrelin::cloud
