#include "cloud_sync/mac_cloud_endpoint_updates.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "language/text_lookup.h"
#include "terminal/cloud_task_configuration.h"

namespace tovrelin::cloud_sync {

using cloud::CloudError;
using cloud::CloudErrorCode;
using cloud::CloudRecord;
using cloud::CloudValue;
using direct::DirectEndpointUpdate;
using terminal::CloudTaskConfiguration;

namespace {

// Signals that a pass stops without reporting anything: the account, the generation or the
// endpoint changed under it.
struct Abandoned {};

// The account status is not a cloud error when it is merely not "available".
class AccountUnavailable : public Error {
public:
    AccountUnavailable() : Error("the cloud account is not available") {}
};

}  // namespace

MacCloudEndpointUpdates::MacCloudEndpointUpdates(MainLoop& loop, MacCloudHost& service,
                                                 cloud::CloudDatabase& database, MacCloudEnvironment environment)
    : loop_(loop),
      service_(service),
      database_(database),
      environment_(environment.resolved()),
      generation_(Uuid::random()) {
    status.set(language::L(kWaitingText, environment_.language()));
}

MacCloudEndpointUpdates::~MacCloudEndpointUpdates() {
    accountObserver_.reset();
    task_.reset();
}

void MacCloudEndpointUpdates::setTexts(std::string_view text, bool asWarning) {
    std::string shown = language::L(text, environment_.language());
    status.set(shown);
    warning.set(asWarning ? std::optional<std::string>(shown) : std::nullopt);
}

void MacCloudEndpointUpdates::start() {
    if (task_) return;
    if (!environment_.cloudEnabled()) {
        setTexts(kUnavailableText, true);
        return;
    }
    std::weak_ptr<int> alive = alive_;
    accountObserver_ = database_.onAccountChanged([this, alive] {
        // Handled at once when the change is noticed inside a pass on the loop, so that the pass
        // sees the new generation at its next check; otherwise handed to the loop.
        if (loop_.isCurrent()) {
            if (!alive.expired()) accountChanged();
            return;
        }
        loop_.post([this, alive] {
            if (!alive.expired()) accountChanged();
        });
    });
    task_.emplace(loop_.context(), kInterval, [this] { publishIfNeeded(); });
}

void MacCloudEndpointUpdates::stop() {
    generation_ = Uuid::random();
    if (task_) task_->cancel();
    task_.reset();
    accountObserver_.reset();
}

void MacCloudEndpointUpdates::accountChanged() {
    generation_ = Uuid::random();
    published_.reset();
    retryAfter_ = -std::numeric_limits<double>::infinity();
}

std::string MacCloudEndpointUpdates::wanEndpoint(const Uuid& macID) const {
    const MacCloudMapping mapping = service_.mappingStatus();
    if (service_.sharing() && mapping.mapped && mapping.externalAddress && mapping.externalPort)
        return macID.string() + ":" + *mapping.externalAddress + ":" + std::to_string(*mapping.externalPort);
    return macID.string() + ":off";
}

std::optional<std::string> MacCloudEndpointUpdates::endpoint() const {
    const auto macID = service_.macID();
    if (!macID) return std::nullopt;
    std::string lan;
    if (service_.sharing()) lan = service_.localAddress().value_or("");
    return wanEndpoint(*macID) + "|" + lan;
}

void MacCloudEndpointUpdates::publishIfNeeded() {
    // The records carry the wall-clock date; every delay is measured on the continuous clock, so a
    // clock set back neither stretches a retry nor the refresh interval.
    const double now = environment_.clock->wallSinceReference();
    const double tick = environment_.clock->continuous();
    const Uuid generation = generation_;
    if (tick < retryAfter_) return;
    const auto text = endpoint();
    if (!text) return;
    if (published_ == text && tick < nextRefresh_) return;

    const auto checkA = [&] {
        if (generation_ != generation || endpoint() != text) throw Abandoned{};
    };
    const auto checkUser = [&](const std::string& user) {
        if (database_.userRecordID() != user || generation_ != generation) throw Abandoned{};
    };

    try {
        if (database_.accountStatus() != cloud::CloudAccountStatus::available) throw AccountUnavailable();
        const std::string user = database_.userRecordID();
        checkA();
        const DirectEndpointUpdate outside = service_.endpointUpdate(false, now);
        const DirectEndpointUpdate lan = service_.endpointUpdate(true, now);
        struct Target {
            std::string name;
            std::string_view category;
            const DirectEndpointUpdate& update;
        };
        const Target targets[] = {
            {DirectEndpointUpdate::recordName(outside.macID), DirectEndpointUpdate::category, outside},
            {DirectEndpointUpdate::lanRecordName(outside.macID), DirectEndpointUpdate::lanCategory, lan},
        };
        for (const Target& target : targets) {
            CloudRecord record;
            try {
                record = database_.fetch(target.name);
            } catch (const CloudError& error) {
                if (error.code() != CloudErrorCode::unknownItem) throw;
                record = CloudRecord(std::string(CloudTaskConfiguration::recordType), target.name);
            }
            checkA();
            checkUser(user);
            record.set(std::string(CloudTaskConfiguration::recipientIDField), CloudValue::text(std::string(target.category)));
            record.set(std::string(CloudTaskConfiguration::envelopeField),
                       CloudValue::bytes(writeJsonBytes(target.update.toJson())));
            database_.save(record);
            checkA();
            checkUser(user);
        }
        published_ = text;
        nextRefresh_ = tick + kRefreshInterval;
        log.debug(std::string("endpoint published available=") + (outside.available() ? "true" : "false") +
                  " revision=" + std::to_string(lan.revision) + " lan=" + (lan.lanHost ? "true" : "false"));
        setTexts(kPublishedText, false);
    } catch (const Abandoned&) {
    } catch (const std::exception& error) {
        if (generation_ != generation) return;
        double delay = kDefaultRetryDelay;
        long code = -1;
        if (const auto* cloudError = dynamic_cast<const CloudError*>(&error)) {
            const auto hint = cloudError->retryAfterSeconds();
            if (hint && std::isfinite(*hint)) delay = *hint;
            code = cloudError->numericCode();
        }
        retryAfter_ = environment_.clock->continuous() + std::max(delay, kMinimumRetryDelay);
        log.debug("endpoint publish failed code=" + std::to_string(code));
        setTexts(kFailedText, true);
    }
}

}  // namespace tovrelin::cloud_sync
