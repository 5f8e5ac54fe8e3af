#include "cloud_sync/mac_cloud_punch_requests.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "terminal/cloud_task_configuration.h"

namespace tovrelin::cloud_sync {

using cloud::CloudError;
using cloud::CloudErrorCode;
using cloud::CloudRecord;
using cloud::CloudValue;
using direct::DirectPunchOffer;
using direct::DirectPunchRequest;
using terminal::CloudTaskConfiguration;

struct MacCloudPunchRequests::Pass {
    Uuid macID;
    std::vector<DirectPunchRequest> requests;
    std::size_t next = 0;
    std::function<void()> done;
};

struct MacCloudPunchRequests::Loop {
    DelayedCall sleep;
};

namespace {

std::string typeNameOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return errorTypeName(error);
    } catch (...) {
        return "unknown";
    }
}

}  // namespace

MacCloudPunchRequests::MacCloudPunchRequests(MainLoop& loop, MacCloudHost& service, cloud::CloudDatabase& database,
                                             MacCloudEnvironment environment)
    : loop_(loop), service_(service), database_(database), environment_(environment.resolved()) {}

MacCloudPunchRequests::~MacCloudPunchRequests() { cancel(); }

void MacCloudPunchRequests::start() {
    if (task_) return;
    if (!environment_.cloudEnabled()) return;
    task_ = std::make_shared<Loop>();
    std::weak_ptr<Loop> loop = task_;
    loop_.post([this, loop] {
        if (auto running = loop.lock()) runLoop(running);
    });
}

void MacCloudPunchRequests::cancel() {
    if (!task_) return;
    task_->sleep.cancel();
    task_.reset();
}

void MacCloudPunchRequests::runLoop(std::shared_ptr<Loop> loop) {
    std::weak_ptr<Loop> weak = loop;
    poll([this, weak] {
        // A cancelled loop is gone: the pass that just ended was its last.
        auto running = weak.lock();
        if (!running) return;
        running->sleep = DelayedCall(loop_.context(), kInterval, [this, weak] {
            if (auto again = weak.lock()) runLoop(again);
        });
    });
}

void MacCloudPunchRequests::backOff(const std::exception& error) {
    const auto* cloudError = dynamic_cast<const CloudError*>(&error);
    if (!cloudError) return;  // not the database's failure: no pause, no line
    if (cloudError->code() == CloudErrorCode::unknownItem || cloudError->code() == CloudErrorCode::partialFailure)
        return;
    double delay = kDefaultRetryDelay;
    if (const auto hint = cloudError->retryAfterSeconds(); hint && std::isfinite(*hint)) delay = *hint;
    retryAfter_ = environment_.clock->continuous() + std::max(kMinimumRetryDelay, delay);
    log.debug("punch poll failed code=" + std::to_string(cloudError->numericCode()));
}

void MacCloudPunchRequests::poll(std::function<void()> done) {
    const auto bound = [this] {
        if (answered_.size() > kMaximumAnswered) answered_.clear();
    };
    if (!service_.punchAvailable()) return done();
    if (environment_.clock->continuous() < retryAfter_) return done();
    const auto macID = service_.macID();
    if (!macID) return done();
    const auto devices = service_.punchDeviceIDs();
    if (devices.empty()) return done();

    std::vector<std::string> names;
    for (const Uuid& device : devices) names.push_back(DirectPunchRequest::recordName(*macID, device));
    std::vector<std::pair<std::string, cloud::CloudResult<CloudRecord>>> results;
    try {
        results = database_.fetchMany(names, std::vector<std::string>{std::string(CloudTaskConfiguration::recipientIDField),
                                                                       std::string(CloudTaskConfiguration::envelopeField)});
    } catch (const std::exception& error) {
        backOff(error);
        bound();
        return done();
    }

    auto pass = std::make_shared<Pass>();
    pass->macID = *macID;
    pass->done = std::move(done);
    for (const auto& result : results) {
        const auto* record = std::get_if<CloudRecord>(&result.second);
        if (!record || record->recordType != CloudTaskConfiguration::recordType) continue;
        const std::string* category = record->text(CloudTaskConfiguration::recipientIDField);
        if (!category || *category != kRequestCategory) continue;
        const Bytes* envelope = record->bytes(CloudTaskConfiguration::envelopeField);
        if (!envelope || envelope->size() > kMaximumEnvelope) continue;
        DirectPunchRequest request;
        try {
            request = DirectPunchRequest::fromJson(parseJson(*envelope));
        } catch (const std::exception&) {
            continue;
        }
        // The record's name is not checked against the request: the host verifies the request
        // against the key of the device it names, and the offer goes to that device's record.
        pass->requests.push_back(std::move(request));
    }
    answerNext(pass);
}

void MacCloudPunchRequests::answerNext(const std::shared_ptr<Pass>& pass) {
    while (pass->next < pass->requests.size()) {
        const DirectPunchRequest& request = pass->requests[pass->next++];
        if (!(request.expiresAt > environment_.clock->wallSinceReference())) continue;
        if (!answered_.insert(request.requestID).second) continue;
        std::weak_ptr<int> alive = alive_;
        answer(request, pass->macID, [this, alive, pass] {
            if (!alive.expired()) answerNext(pass);
        });
        return;
    }
    if (answered_.size() > kMaximumAnswered) answered_.clear();
    auto done = std::move(pass->done);
    done();
}

void MacCloudPunchRequests::answer(const DirectPunchRequest& request, const Uuid& macID, std::function<void()> next) {
    std::weak_ptr<int> alive = alive_;
    const Uuid deviceID = request.deviceID;
    service_.answerPunchRequest(
        request, environment_.clock->wallSinceReference(),
        [this, alive, macID, deviceID, next = std::move(next)](MacCloudPunchAnswer answer) {
            if (alive.expired()) return;
            if (auto* failure = std::get_if<std::exception_ptr>(&answer)) {
                log.debug("punch answer failed " + typeNameOf(*failure));
                return next();
            }
            const DirectPunchOffer& offer = std::get<DirectPunchOffer>(answer);
            try {
                CloudRecord record(std::string(CloudTaskConfiguration::recordType),
                                   DirectPunchOffer::recordName(macID, deviceID));
                record.set(std::string(CloudTaskConfiguration::recipientIDField),
                           CloudValue::text(std::string(kOfferCategory)));
                record.set(std::string(CloudTaskConfiguration::envelopeField),
                           CloudValue::bytes(writeJsonBytes(offer.toJson())));
                const auto result = database_.modify({record}, {}, cloud::CloudSavePolicy::allKeys, true);
                // Only the record's own result says whether the offer is where the device looks.
                std::optional<CloudError> failed =
                    CloudError(CloudErrorCode::internalError, "no result for the offer record");
                for (const auto& [name, saved] : result.saved) {
                    if (name != record.recordName) continue;
                    if (const auto* error = std::get_if<CloudError>(&saved))
                        failed = *error;
                    else
                        failed.reset();
                }
                if (failed) throw *failed;
                log.debug("punch answered");
            } catch (const std::exception& error) {
                log.debug("punch answer failed " + errorTypeName(error));
                backOff(error);
            }
            next();
        });
}

}  // namespace tovrelin::cloud_sync
