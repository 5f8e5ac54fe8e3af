/*
 * Runs the Mac's side of the punch mailbox as a chain of callbacks. A pass starts in poll(), which
 * fetches the request records on the queue of calls_; answerNext() then picks one request at a
 * time, answer() has the host sign an offer and saves it, and the save's callback returns to
 * answerNext() until finish() ends the pass. The shared Pass object carries the chain's state, and
 * its run number, compared with run_, tells a callback that the loop was cancelled meanwhile.
 * Database failures set retryAfter_, which the next poll() respects.
 */
#include "cloud_sync/mac_cloud_punch_requests.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/loop_check.h"
#include "terminal/cloud_task_configuration.h"

namespace tovrelin::cloud_sync {

using cloud::CloudError;
using cloud::CloudErrorCode;
using cloud::CloudRecord;
using cloud::CloudValue;
using signed_records::DirectPunchOffer;
using signed_records::DirectPunchRequest;
using terminal::CloudTaskConfiguration;

// State of one pass, kept alive by the callbacks that hold it. Its Mac id is the one the fetch was
// made with, so the offers go under the same id even if the host's answer changes during the pass.
struct MacCloudPunchRequests::Pass {
    std::uint64_t run = 0;
    Uuid macID;
    std::vector<DirectPunchRequest> requests;
    // Index of the request to look at next; it moves on before a request is handed over, so
    // returning to answerNext() never repeats one.
    std::size_t next = 0;
    std::function<void()> done;
};

namespace {

// Rethrowing is how the type behind the pointer becomes visible. The pointer must not be null;
// anything not derived from std::exception is named "unknown".
std::string typeNameOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return errorTypeName(error);
    } catch (...) {
        return "unknown";
    }
}

// The requests among the fetched records, in the order fetched; everything else is skipped.
std::vector<DirectPunchRequest> requestsIn(
    const std::vector<std::pair<std::string, cloud::CloudResult<CloudRecord>>>& results) {
    std::vector<DirectPunchRequest> requests;
    for (const auto& result : results) {
        const auto* record = std::get_if<CloudRecord>(&result.second);
        if (!record || record->recordType != CloudTaskConfiguration::recordType) continue;
        const std::string* category = record->text(CloudTaskConfiguration::recipientIDField);
        if (!category || *category != MacCloudPunchRequests::kRequestCategory) continue;
        const Bytes* envelope = record->bytes(CloudTaskConfiguration::envelopeField);
        // The size is tested before parsing, so an oversized envelope costs no parse: 4096 bytes
        // pass, 4097 do not.
        if (!envelope || envelope->size() > MacCloudPunchRequests::kMaximumEnvelope) continue;
        try {
            requests.push_back(DirectPunchRequest::fromJson(parseJson(*envelope)));
        } catch (const std::exception&) {
            // A malformed envelope drops that record alone; the other devices' requests are still
            // answered.
            continue;
        }
        // The record's name is not checked against the request: the host verifies the request
        // against the key of the device it names, and the offer goes to that device's record.
    }
    return requests;
}

}  // namespace

MacCloudPunchRequests::MacCloudPunchRequests(MainLoop& loop, MacCloudHost& service, cloud::CloudDatabase& database,
                                             MacCloudEnvironment environment)
    : loop_(loop),
      service_(service),
      environment_(environment.resolved()),
      calls_(loop, database, "dev.tovrelin.cloud-punch") {}

MacCloudPunchRequests::~MacCloudPunchRequests() { cancel(); }

void MacCloudPunchRequests::start() {
    TOVRELIN_ASSERT_ON_LOOP(loop_);
    if (task_) return;
    // The switch is asked here and not in poll(), so turning it off later does not stop a loop
    // that already runs.
    if (!environment_.cloudEnabled()) return;
    task_.emplace(loop_, kInterval, [this](std::function<void()> done) { poll(std::move(done)); });
}

void MacCloudPunchRequests::cancel() {
    TOVRELIN_ASSERT_ON_LOOP(loop_);
    if (!task_) return;
    // A pass on its way sees the new number when it comes back and ends there. Until then passing_
    // stays true, so a loop started again at once skips its passes rather than running two
    // together.
    ++run_;
    task_.reset();
}

void MacCloudPunchRequests::backOff(const std::exception& error) {
    const auto* cloudError = dynamic_cast<const CloudError*>(&error);
    if (!cloudError) return;  // not the database's failure: no pause, no line
    if (cloudError->code() == CloudErrorCode::unknownItem || cloudError->code() == CloudErrorCode::partialFailure)
        return;
    // Example: no hint waits 10 s, a hint of 60 waits 60 s, and a hint of 2 is raised to 5 s. A
    // hint that is not finite counts as none, as an infinite one would stop the polling for good.
    double delay = kDefaultRetryDelay;
    if (const auto hint = cloudError->retryAfterSeconds(); hint && std::isfinite(*hint)) delay = *hint;
    retryAfter_ = environment_.clock->continuous() + std::max(kMinimumRetryDelay, delay);
    log.debug("punch poll failed code=" + std::to_string(cloudError->numericCode()));
}

// The early exits call `done` before poll() returns. passing_ is tested first, so an overlapping
// call ends without asking the host anything.
void MacCloudPunchRequests::poll(std::function<void()> done) {
    TOVRELIN_ASSERT_ON_LOOP(loop_);
    if (passing_) return done();
    if (!service_.punchAvailable()) return done();
    if (environment_.clock->continuous() < retryAfter_) return done();
    const auto macID = service_.macID();
    if (!macID) return done();
    const auto devices = service_.punchDeviceIDs();
    if (devices.empty()) return done();

    std::vector<std::string> names;
    for (const Uuid& device : devices) names.push_back(DirectPunchRequest::recordName(*macID, device));
    auto pass = std::make_shared<Pass>();
    pass->run = run_;
    pass->macID = *macID;
    pass->done = std::move(done);
    passing_ = true;
    // The first function runs off the main loop and therefore works on its own copy of the names;
    // the second runs back on the loop and may use the members.
    calls_.run(
        [names](cloud::CloudDatabase& database) {
            return requestsIn(database.fetchMany(
                names, std::vector<std::string>{std::string(CloudTaskConfiguration::recipientIDField),
                                                std::string(CloudTaskConfiguration::envelopeField)}));
        },
        [this, pass](MacCloudCallResult<std::vector<DirectPunchRequest>>& requests) {
            try {
                pass->requests = std::move(requests.get());
            } catch (const std::exception& error) {
                // backOff() decides by type whether to pause; the pass ends either way.
                backOff(error);
                return finish(pass);
            }
            answerNext(pass);
        });
}

void MacCloudPunchRequests::answerNext(const std::shared_ptr<Pass>& pass) {
    while (pass->run == run_ && pass->next < pass->requests.size()) {
        const DirectPunchRequest& request = pass->requests[pass->next++];
        // A request that expires exactly now is already skipped, and it is not remembered either.
        if (!(request.expiresAt > environment_.clock->wallSinceReference())) continue;
        // Remembered before the host is asked, so a request whose answer fails is not handed on
        // again by the next pass, which finds the same record.
        if (!answered_.insert(request.requestID).second) continue;
        answer(pass, request);
        return;
    }
    finish(pass);
}

// The memory is emptied between passes and not within one: 256 ids are kept, 257 clear the set.
// passing_ is reset before `done` runs, so `done` may start another pass.
void MacCloudPunchRequests::finish(const std::shared_ptr<Pass>& pass) {
    if (answered_.size() > kMaximumAnswered) answered_.clear();
    passing_ = false;
    auto done = std::move(pass->done);
    if (done) done();
}

void MacCloudPunchRequests::answer(const std::shared_ptr<Pass>& pass, const DirectPunchRequest& request) {
    // The host may answer after this object is gone. The weak pointer expires with alive_, so the
    // callback can find that out before it touches a member.
    std::weak_ptr<int> alive = alive_;
    const Uuid deviceID = request.deviceID;
    service_.answerPunchRequest(
        request, environment_.clock->wallSinceReference(), [this, alive, pass, deviceID](MacCloudPunchAnswer answer) {
            if (alive.expired()) return;
            if (pass->run != run_) return finish(pass);  // cancelled meanwhile: the offer is not saved
            if (auto* failure = std::get_if<std::exception_ptr>(&answer)) {
                // A refusal by the host sets no pause, since the database did not fail; the pass
                // goes on with the next request.
                log.debug("punch answer failed " + typeNameOf(*failure));
                return answerNext(pass);
            }
            CloudRecord record(std::string(CloudTaskConfiguration::recordType),
                               DirectPunchOffer::recordName(pass->macID, deviceID));
            try {
                record.set(std::string(CloudTaskConfiguration::recipientIDField),
                           CloudValue::text(std::string(kOfferCategory)));
                record.set(std::string(CloudTaskConfiguration::envelopeField),
                           CloudValue::bytes(writeJsonBytes(std::get<DirectPunchOffer>(answer).toJson())));
            } catch (const std::exception& error) {
                log.debug("punch answer failed " + errorTypeName(error));
                return answerNext(pass);
            }
            calls_.run(
                [record](cloud::CloudDatabase& database) {
                    return database.modify({record}, {}, cloud::CloudSavePolicy::allKeys, true);
                },
                [this, pass, name = record.recordName](MacCloudCallResult<cloud::CloudModifyResult>& result) {
                    try {
                        // Only the record's own result says whether the offer is where the device looks.
                        std::optional<CloudError> failed =
                            CloudError(CloudErrorCode::internalError, "no result for the offer record");
                        for (const auto& [saved, outcome] : result.get().saved) {
                            if (saved != name) continue;
                            if (const auto* error = std::get_if<CloudError>(&outcome))
                                failed = *error;
                            else
                                failed.reset();
                        }
                        if (failed) throw *failed;
                        log.debug("punch answered");
                    } catch (const std::exception& error) {
                        log.debug("punch answer failed " + errorTypeName(error));
                        // The pause holds back the next poll(), not this pass: requests already
                        // fetched are still handed on below.
                        backOff(error);
                    }
                    answerNext(pass);
                });
        });
}

}  // namespace tovrelin::cloud_sync
