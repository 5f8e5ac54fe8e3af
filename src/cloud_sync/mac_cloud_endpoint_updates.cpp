#include "cloud_sync/mac_cloud_endpoint_updates.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/loop_check.h"
#include "language/text_lookup.h"
#include "terminal/cloud_task_configuration.h"

namespace tovrelin::cloud_sync {

using cloud::CloudError;
using cloud::CloudErrorCode;
using cloud::CloudRecord;
using cloud::CloudValue;
using signed_records::DirectEndpointUpdate;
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

struct MacCloudEndpointUpdates::Pass {
    struct Target {
        std::string name;
        std::string_view category;
        DirectEndpointUpdate update;
    };
    Uuid generation;
    double now = 0;   // wall clock, for the records
    double tick = 0;  // continuous clock, for the refresh time
    std::string text;
    std::string user;
    std::vector<Target> targets;
    std::size_t next = 0;
    std::function<void()> done;
};

MacCloudEndpointUpdates::MacCloudEndpointUpdates(MainLoop& loop, MacCloudHost& service, cloud::CloudDatabase& database,
                                                 MacCloudEnvironment environment)
    : loop_(loop),
      service_(service),
      database_(database),
      environment_(environment.resolved()),
      generation_(Uuid::random()),
      calls_(loop, database, "dev.tovrelin.cloud-endpoint") {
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
    TOVRELIN_ASSERT_ON_LOOP(loop_);
    if (task_) return;
    if (!environment_.cloudEnabled()) {
        setTexts(kUnavailableText, true);
        return;
    }
    std::weak_ptr<int> alive = alive_;
    // Heard on whichever thread made the call that noticed the change, possibly after this
    // publisher is gone: the handler touches only the loop until it is back there.
    accountObserver_ = database_.onAccountChanged([this, &loop = loop_, alive] {
        if (loop.isCurrent()) {
            if (!alive.expired()) accountChanged();
            return;
        }
        loop.post([this, alive] {
            if (!alive.expired()) accountChanged();
        });
    });
    task_.emplace(loop_, kInterval, [this](std::function<void()> done) { publishIfNeeded(std::move(done)); });
}

void MacCloudEndpointUpdates::stop() {
    TOVRELIN_ASSERT_ON_LOOP(loop_);
    // A pass on its way sees the new generation when its database call answers, and ends there.
    generation_ = Uuid::random();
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

void MacCloudEndpointUpdates::publishIfNeeded(std::function<void()> done) {
    TOVRELIN_ASSERT_ON_LOOP(loop_);
    if (passing_) return done();
    // The records carry the wall-clock date; every delay is measured on the continuous clock, so a
    // clock set back neither stretches a retry nor the refresh interval.
    const double tick = environment_.clock->continuous();
    if (tick < retryAfter_) return done();
    auto text = endpoint();
    if (!text) return done();
    if (published_ == text && tick < nextRefresh_) return done();

    auto pass = std::make_shared<Pass>();
    pass->generation = generation_;
    pass->now = environment_.clock->wallSinceReference();
    pass->tick = tick;
    pass->text = std::move(*text);
    pass->done = std::move(done);
    passing_ = true;
    calls_.run(
        [](cloud::CloudDatabase& database) {
            if (database.accountStatus() != cloud::CloudAccountStatus::available) throw AccountUnavailable();
            return database.userRecordID();
        },
        [this, pass](MacCloudCallResult<std::string>& user) {
            step(pass, [&] {
                pass->user = user.get();
                ensureCurrent(*pass);
                signNext(pass);
            });
        });
}

// The host signs the outside record, then the LAN one, each taking one revision (off the loop where
// the host does so); once both are signed they are saved.
void MacCloudEndpointUpdates::signNext(const PassPtr& pass) {
    const bool lan = !pass->targets.empty();
    std::weak_ptr<int> alive = alive_;
    service_.endpointUpdateAsync(lan, pass->now, [this, alive, pass, lan](MacCloudEndpointAnswer answer) {
        if (alive.expired()) return;
        step(pass, [&] {
            if (auto* error = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*error);
            ensureCurrent(*pass);
            DirectEndpointUpdate& update = std::get<DirectEndpointUpdate>(answer);
            const Uuid macID = update.macID;
            if (!lan) {
                pass->targets.push_back(
                    {DirectEndpointUpdate::recordName(macID), DirectEndpointUpdate::category, std::move(update)});
                return signNext(pass);
            }
            pass->targets.push_back(
                {DirectEndpointUpdate::lanRecordName(macID), DirectEndpointUpdate::lanCategory, std::move(update)});
            saveNext(pass);
        });
    });
}

// After every answer from the database: a stop, an account change or a new endpoint since the pass
// began ends it without a word.
void MacCloudEndpointUpdates::ensureCurrent(const Pass& pass) const {
    if (generation_ != pass.generation || endpoint() != pass.text) throw Abandoned{};
}

// One piece of a pass on the loop; every way it can end the pass ends it here.
void MacCloudEndpointUpdates::step(const PassPtr& pass, const std::function<void()>& body) {
    try {
        body();
    } catch (const Abandoned&) {
        finish(pass);
    } catch (const std::exception& error) {
        failed(*pass, error);
        finish(pass);
    }
}

// Asks who is signed in and goes on with `then` only while it is still the pass's user.
void MacCloudEndpointUpdates::confirmUser(const PassPtr& pass, std::function<void()> then) {
    calls_.run([](cloud::CloudDatabase& database) { return database.userRecordID(); },
               [this, pass, then = std::move(then)](MacCloudCallResult<std::string>& user) {
                   step(pass, [&] {
                       if (user.get() != pass->user || generation_ != pass->generation) throw Abandoned{};
                       then();
                   });
               });
}

// Fetches (or makes) the next record, fills it in and saves it, then goes on with the one after;
// once both are saved the pass has published.
void MacCloudEndpointUpdates::saveNext(const PassPtr& pass) {
    if (pass->next == pass->targets.size()) {
        const DirectEndpointUpdate& outside = pass->targets[0].update;
        const DirectEndpointUpdate& lan = pass->targets[1].update;
        published_ = pass->text;
        nextRefresh_ = pass->tick + kRefreshInterval;
        log.debug(std::string("endpoint published available=") + (outside.available() ? "true" : "false") +
                  " revision=" + std::to_string(lan.revision) + " lan=" + (lan.lanHost ? "true" : "false"));
        setTexts(kPublishedText, false);
        return finish(pass);
    }
    calls_.run(
        [name = pass->targets[pass->next].name](cloud::CloudDatabase& database) {
            try {
                return database.fetch(name);
            } catch (const CloudError& error) {
                if (error.code() != CloudErrorCode::unknownItem) throw;
                return CloudRecord(std::string(CloudTaskConfiguration::recordType), name);
            }
        },
        [this, pass](MacCloudCallResult<CloudRecord>& fetched) {
            step(pass, [&] {
                CloudRecord record = std::move(fetched.get());
                ensureCurrent(*pass);
                const Pass::Target& target = pass->targets[pass->next];
                record.set(std::string(CloudTaskConfiguration::recipientIDField),
                           CloudValue::text(std::string(target.category)));
                record.set(std::string(CloudTaskConfiguration::envelopeField),
                           CloudValue::bytes(writeJsonBytes(target.update.toJson())));
                confirmUser(pass, [this, pass, record = std::move(record)] {
                    calls_.run([record](cloud::CloudDatabase& database) { return database.save(record); },
                               [this, pass](MacCloudCallResult<CloudRecord>& saved) {
                                   step(pass, [&] {
                                       saved.get();
                                       ensureCurrent(*pass);
                                       confirmUser(pass, [this, pass] {
                                           ++pass->next;
                                           saveNext(pass);
                                       });
                                   });
                               });
                });
            });
        });
}

void MacCloudEndpointUpdates::failed(const Pass& pass, const std::exception& error) {
    if (generation_ != pass.generation) return;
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

void MacCloudEndpointUpdates::finish(const PassPtr& pass) {
    passing_ = false;
    auto done = std::move(pass->done);
    if (done) done();
}

}  // namespace tovrelin::cloud_sync
