/*
 * Answers the CloudDatabase interface from maps held in memory, one map of records per user id.
 * Except for onAccountChanged, a call first goes through begin(), which logs it, runs the hook and
 * takes the oldest fault queued for that kind of call. The method then takes the lock again and
 * works on the records of whoever is signed in by that time. A fault for a single record is taken
 * later, when the call reaches that record. One mutex guards the shared state; the hook and the
 * account callbacks run outside it, so they may call back into the object.
 */
#pragma once
// An in-memory cloud record database for tests, with fault injection: any call can fail with a
// chosen code and retry-after hint, a single record can fail inside a request that handles
// several, and a write can take effect and then lose its answer. A hook that runs before every
// call lets a test change the account in the middle of a caller's pass.

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/cloud/cloud_database.h"
#include "platform/cloud/cloud_record_rules.h"

namespace tovrelin::cloud {

class FakeCloudDatabase final : public CloudDatabase {
public:
    enum class Call { accountStatus, userRecordID, fetch, fetchMany, save, remove, modify };

    // The fetching and account calls ignore afterWrite and fail at once, as they write nothing.
    // With notCloudError set, the code and the retry hint go unused wherever the fault is thrown.
    struct Fault {
        CloudErrorCode code = CloudErrorCode::networkFailure;
        std::optional<double> retryAfterSeconds;
        // The write takes effect, then the answer is lost: the caller gets this error.
        bool afterWrite = false;
        // Thrown as a plain tovrelin::Error, which callers must not take for a cloud error.
        bool notCloudError = false;
    };

    explicit FakeCloudDatabase(std::string userRecordID = "_user-a") : user_(std::move(userRecordID)) {}

    // --- fault injection and inspection ---

    // The next `times` calls of `call` fail with `fault`.
    void failNext(Call call, Fault fault, int times = 1) {
        std::lock_guard lock(mutex_);
        // Faults queue up behind those already waiting: two of A and then one of B make the first
        // two calls fail with A and the third with B. A count of zero or less adds nothing.
        for (int i = 0; i < times; ++i) callFaults_[call].push_back(fault);
    }
    // The next `times` uses of `recordName` (in any call) fail with `fault`; in a request that
    // handles several records only that record's entry fails.
    void failRecord(const std::string& recordName, Fault fault, int times = 1) {
        std::lock_guard lock(mutex_);
        // Keyed by name alone, so a queued fault survives a switch of account. A call that fails
        // as a whole before it reaches the record leaves the fault waiting for the next use.
        for (int i = 0; i < times; ++i) recordFaults_[recordName].push_back(fault);
    }
    void clearFaults() {
        std::lock_guard lock(mutex_);
        callFaults_.clear();
        recordFaults_.clear();
    }
    // Runs before every call, without the database's lock held.
    void beforeEachCall(std::function<void(Call)> hook) {
        std::lock_guard lock(mutex_);
        // Replaces the previous hook; an empty function turns it off, since begin() tests it
        // before the call.
        beforeCall_ = std::move(hook);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(Call call) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    void setAccountStatus(CloudAccountStatus status) {
        std::lock_guard lock(mutex_);
        // Subscribers hear nothing of this; a test that wants them told calls fireAccountChanged()
        // as well. Of the calls here, accountStatus() reports the status and userRecordID()
        // refuses unless it is available; the record calls do not look at it.
        status_ = status;
    }
    // Signs in another user (whose records are kept apart) and tells the subscribers.
    void switchAccount(std::string userRecordID) {
        {
            // The inner scope gives up the lock before the subscribers are told:
            // fireAccountChanged() locks the same mutex, which is not recursive.
            std::lock_guard lock(mutex_);
            user_ = std::move(userRecordID);
        }
        fireAccountChanged();
    }
    void fireAccountChanged() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            // Callbacks are copied so that they can run unlocked and may subscribe, unsubscribe or
            // query the database. One that is unsubscribed by an earlier callback of the same
            // round still runs, from the copy.
            for (const auto& [id, callback] : subscribers_) callbacks.push_back(callback);
        }
        for (const auto& callback : callbacks) callback();
    }
    std::size_t subscriberCount() const {
        std::lock_guard lock(mutex_);
        return subscribers_.size();
    }

    // The current user's stored record, read without counting as a call.
    std::optional<CloudRecord> stored(const std::string& recordName) const {
        std::lock_guard lock(mutex_);
        const auto& records = userRecords();
        auto found = records.find(recordName);
        if (found == records.end()) return std::nullopt;
        return found->second;
    }
    // Stores a record as another device would, whatever is there; returns it with its new tag.
    CloudRecord put(CloudRecord record) {
        std::lock_guard lock(mutex_);
        // Whatever tag the caller passed is replaced, and applySave is bypassed, so this write
        // cannot fail with a conflict.
        record.changeTag = detail::newChangeTag();
        userRecords()[record.recordName] = record;
        return record;
    }
    std::vector<std::string> recordNames() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        // The names come out in sorted order, that of the map's keys, not in the order of saving.
        for (const auto& entry : userRecords()) names.push_back(entry.first);
        return names;
    }

    // --- CloudDatabase ---

    CloudAccountStatus accountStatus() override {
        auto fault = begin(Call::accountStatus);
        if (fault) throwFault(*fault);
        std::lock_guard lock(mutex_);
        return status_;
    }

    std::string userRecordID() override {
        auto fault = begin(Call::userRecordID);
        if (fault) throwFault(*fault);
        std::lock_guard lock(mutex_);
        // Checked after begin(), so a hook that signs the user out makes this very call fail.
        if (status_ != CloudAccountStatus::available)
            throw CloudError(CloudErrorCode::notAuthenticated, "no account is signed in");
        return user_;
    }

    CloudRecord fetch(const std::string& recordName) override {
        auto fault = begin(Call::fetch);
        if (fault) throwFault(*fault);
        std::lock_guard lock(mutex_);
        // Comes before the lookup: a fault queued for a name that is not stored gives the fault's
        // code, not unknownItem.
        if (auto recordFault = takeRecordFault(recordName)) throwFault(*recordFault);
        const auto& records = userRecords();
        auto found = records.find(recordName);
        if (found == records.end()) throw CloudError(CloudErrorCode::unknownItem, "no record " + recordName);
        return found->second;
    }

    std::vector<std::pair<std::string, CloudResult<CloudRecord>>> fetchMany(
        const std::vector<std::string>& recordNames,
        const std::optional<std::vector<std::string>>& desiredKeys = std::nullopt) override {
        auto fault = begin(Call::fetchMany);
        if (fault) throwFault(*fault);
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, CloudResult<CloudRecord>>> results;
        std::set<std::string> seen;
        const auto& records = userRecords();
        for (const auto& name : recordNames) {
            // A repeated name is answered once, at its first place: a, b, a gives two results, and
            // takes at most one fault queued for a.
            if (!seen.insert(name).second) continue;
            if (auto recordFault = takeRecordFault(name)) {
                results.emplace_back(name, asError(*recordFault));
                continue;
            }
            auto found = records.find(name);
            if (found == records.end()) {
                results.emplace_back(name, CloudError(CloudErrorCode::unknownItem, "no record " + name));
                continue;
            }
            CloudRecord record = found->second;
            if (desiredKeys) {
                // Trims the copy, so the stored record keeps all its fields. A list that is
                // present but empty removes every field; no list at all keeps them.
                std::erase_if(record.fields, [&](const auto& field) {
                    return std::find(desiredKeys->begin(), desiredKeys->end(), field.first) == desiredKeys->end();
                });
            }
            results.emplace_back(name, std::move(record));
        }
        return results;
    }

    CloudRecord save(const CloudRecord& record) override {
        auto fault = begin(Call::save);
        // An afterWrite fault is held back until the write is done. If the save itself is refused,
        // that error is thrown instead and the held fault is used up.
        if (fault && !fault->afterWrite) throwFault(*fault);
        CloudRecord result;
        {
            std::lock_guard lock(mutex_);
            auto recordFault = takeRecordFault(record.recordName);
            if (recordFault && !recordFault->afterWrite) throwFault(*recordFault);
            auto& records = userRecords();
            auto found = records.find(record.recordName);
            // A null pointer stands for "nothing stored under this name".
            auto outcome = detail::applySave(record, found == records.end() ? nullptr : &found->second,
                                             CloudSavePolicy::ifServerRecordUnchanged, detail::newChangeTag());
            if (auto* error = std::get_if<CloudError>(&outcome)) throw *error;
            result = std::get<CloudRecord>(outcome);
            records[record.recordName] = result;
            // Thrown after the map has changed, so the record stays stored with its new tag
            // although the caller sees a failure. It goes ahead of a held fault of the whole call.
            if (recordFault) throwFault(*recordFault);
        }
        if (fault) throwFault(*fault);
        return result;
    }

    void remove(const std::string& recordName) override {
        auto fault = begin(Call::remove);
        if (fault && !fault->afterWrite) throwFault(*fault);
        {
            std::lock_guard lock(mutex_);
            auto recordFault = takeRecordFault(recordName);
            if (recordFault && !recordFault->afterWrite) throwFault(*recordFault);
            // A missing name gives unknownItem even when an afterWrite fault was taken. So if a
            // first remove loses its answer, the retry ends here, because the record is already
            // gone.
            if (userRecords().erase(recordName) == 0)
                throw CloudError(CloudErrorCode::unknownItem, "no record " + recordName);
            if (recordFault) throwFault(*recordFault);
        }
        if (fault) throwFault(*fault);
    }

    CloudModifyResult modify(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes,
                             CloudSavePolicy policy, bool atomic) override {
        auto fault = begin(Call::modify);
        if (fault && !fault->afterWrite) throwFault(*fault);
        CloudModifyResult result;
        {
            std::lock_guard lock(mutex_);
            auto& records = userRecords();
            // All entries are applied to a copy, so a failed atomic request can simply drop it.
            // Later entries see earlier ones: a name saved twice meets its own first save, and a
            // delete can remove what the same request has just saved.
            auto working = records;
            // Entries whose write took effect but whose answer is lost report this error.
            std::map<std::size_t, CloudError> lostSaves, lostDeletes;
            for (std::size_t i = 0; i < saves.size(); ++i) {
                const CloudRecord& record = saves[i];
                auto recordFault = takeRecordFault(record.recordName);
                if (recordFault && !recordFault->afterWrite) {
                    result.saved.emplace_back(record.recordName, asError(*recordFault));
                    continue;
                }
                auto found = working.find(record.recordName);
                auto outcome = detail::applySave(record, found == working.end() ? nullptr : &found->second, policy,
                                                 detail::newChangeTag());
                // Copied into the working map before the outcome is moved into the result below.
                if (auto* stored = std::get_if<CloudRecord>(&outcome)) working[record.recordName] = *stored;
                // The error is only noted here, and the entry counts as a success for now;
                // otherwise an atomic request would be undone although the write is meant to take
                // effect. The index fits result.saved because each pass of the loop adds exactly
                // one entry.
                if (recordFault && std::holds_alternative<CloudRecord>(outcome))
                    lostSaves.emplace(i, asError(*recordFault));
                result.saved.emplace_back(record.recordName, std::move(outcome));
            }
            for (std::size_t i = 0; i < deletes.size(); ++i) {
                const std::string& name = deletes[i];
                auto recordFault = takeRecordFault(name);
                if (recordFault && !recordFault->afterWrite) {
                    result.deleted.emplace_back(name, asError(*recordFault));
                    continue;
                }
                if (working.erase(name) == 0) {
                    result.deleted.emplace_back(name, CloudError(CloudErrorCode::unknownItem, "no record " + name));
                    continue;
                }
                if (recordFault) lostDeletes.emplace(i, asError(*recordFault));
                result.deleted.emplace_back(name, std::monostate{});
            }
            // With saves a and b and a plain fault on b, an atomic request leaves both unwritten;
            // without atomic, a is stored and only b reports its error.
            if (atomic && !result.allSucceeded()) {
                detail::failWholeBatch(result);  // nothing is written
            } else {
                // Writes first, then puts the lost answers over the successes, so those entries
                // report an error while their changes remain.
                records = std::move(working);
                for (auto& [index, error] : lostSaves) result.saved[index].second = error;
                for (auto& [index, error] : lostDeletes) result.deleted[index].second = error;
            }
        }
        // Thrown whatever the entries came to: after a failed atomic request the caller gets this
        // error though nothing was written.
        if (fault) throwFault(*fault);
        return result;
    }

    Subscription onAccountChanged(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        // Ids are not reused, so a late unsubscribe cannot remove someone else's callback.
        const std::uint64_t id = nextSubscriber_++;
        subscribers_.emplace(id, std::move(changed));
        // The subscription may outlive the database in a test; it only holds a weak handle.
        std::weak_ptr<int> alive = alive_;
        // The weak handle is tested before anything is reached through `this`, which dangles once
        // the database is destroyed.
        return Subscription([this, id, alive] {
            if (alive.expired()) return;
            std::lock_guard lock(mutex_);
            subscribers_.erase(id);
        });
    }

private:
    std::optional<Fault> begin(Call call) {
        std::function<void(Call)> hook;
        {
            std::lock_guard lock(mutex_);
            // Logged before any fault is taken, so calls that fail are counted too.
            calls_.push_back(call);
            hook = beforeCall_;
        }
        // Faults are looked up after the hook, so it can queue one for the call in progress. A
        // hook that itself makes a logged call is run again for that call and has to end the
        // recursion itself.
        if (hook) hook(call);
        std::lock_guard lock(mutex_);
        auto& pending = callFaults_[call];
        if (pending.empty()) return std::nullopt;
        Fault fault = pending.front();
        pending.pop_front();
        return fault;
    }

    // Takes no lock: the caller must hold mutex_. A name whose queue has run empty counts as
    // having no fault.
    std::optional<Fault> takeRecordFault(const std::string& name) {
        auto found = recordFaults_.find(name);
        if (found == recordFaults_.end() || found->second.empty()) return std::nullopt;
        Fault fault = found->second.front();
        found->second.pop_front();
        return fault;
    }

    // Leaves notCloudError aside, so an entry inside a fetchMany or modify result is a CloudError
    // in any case.
    static CloudError asError(const Fault& fault) {
        return CloudError(fault.code, "injected fault", fault.retryAfterSeconds);
    }

    [[noreturn]] static void throwFault(const Fault& fault) {
        if (fault.notCloudError) throw Error("injected failure that is not a cloud error");
        throw asError(fault);
    }

    // Needs mutex_ held. Creates an empty map on the first use for a user; the const form must not
    // insert, so it hands out a shared empty map instead.
    std::map<std::string, CloudRecord>& userRecords() { return records_[user_]; }
    const std::map<std::string, CloudRecord>& userRecords() const {
        static const std::map<std::string, CloudRecord> none;
        auto found = records_.find(user_);
        return found == records_.end() ? none : found->second;
    }

    // Mutable so that the const inspection methods can lock it.
    mutable std::mutex mutex_;
    std::string user_;
    CloudAccountStatus status_ = CloudAccountStatus::available;
    std::map<std::string, std::map<std::string, CloudRecord>> records_;  // per user
    std::map<Call, std::deque<Fault>> callFaults_;
    std::map<std::string, std::deque<Fault>> recordFaults_;
    std::function<void(Call)> beforeCall_;
    std::vector<Call> calls_;
    std::map<std::uint64_t, std::function<void()>> subscribers_;
    std::uint64_t nextSubscriber_ = 1;
    // The value is of no interest, only the lifetime: it expires with the database, which tells
    // leftover subscriptions to do nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovrelin::cloud
