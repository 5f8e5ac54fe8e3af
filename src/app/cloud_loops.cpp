/*
 * Adapts the host service and the cloud database to the small start, stop and observe interfaces
 * the shell uses. makeCloudLoops() wraps the host once in a CloudHost, which the endpoint and
 * punch loops share; the task notification loop needs only the database. Each wrapper owns shared
 * references to what its inner object works on, so the inner object cannot outlive them.
 * StoreStatus stands apart: it turns state changes reported on the store's opening thread into a
 * value published on the loop.
 */
#include "app/cloud_loops.h"

#include "task_delivery/mac_cloud_task_settings.h"

#include "cloud_sync/mac_cloud_endpoint_updates.h"
#include "cloud_sync/mac_cloud_host.h"
#include "cloud_sync/mac_cloud_punch_requests.h"
#include "host_service/direct_host_service.h"
#include "platform/cloud/deferred_cloud_database.h"
#include "task_delivery/mac_cloud_task_notifications.h"

namespace tovrelin::app {

namespace {

// The cloud loops' view of the host service: one forwarded call per member.
class CloudHost final : public cloud_sync::MacCloudHost {
public:
    explicit CloudHost(host_service::DirectHostService& host) : host_(host) {}

    std::optional<Uuid> macID() const override {
        const auto& state = host_.state().get();
        // Without a loaded state there is no ID to give, and callers get an empty optional.
        if (!state) return std::nullopt;
        return state->macID;
    }
    bool sharing() const override { return host_.sharing().get(); }
    cloud_sync::MacCloudMapping mappingStatus() const override {
        const auto& snapshot = host_.mappingStatus().get();
        // The first field is true only in the mapped state; the address and port are passed on as
        // they are in every state.
        return {snapshot.state == host_service::RouterMappingState::mapped, snapshot.externalAddress,
                snapshot.externalPort};
    }
    std::optional<std::string> localAddress() const override { return host_.localAddress().get(); }
    signed_records::DirectEndpointUpdate endpointUpdate(bool includeLAN, double now) override {
        return host_.endpointUpdate(includeLAN, now);
    }
    void endpointUpdateAsync(bool includeLAN, double now,
                             std::function<void(cloud_sync::MacCloudEndpointAnswer)> done) override {
        // The host answers with two values, an optional record and an error, while the cloud side
        // takes one answer that holds either. A record wins; otherwise the error pointer is passed
        // on.
        host_.endpointUpdateAsync(includeLAN, now,
                                  [done = std::move(done)](std::optional<signed_records::DirectEndpointUpdate> record,
                                                           std::exception_ptr error) {
                                      if (record) return done(std::move(*record));
                                      done(error);
                                  });
    }
    bool punchAvailable() const override { return host_.punchAvailable(); }
    std::vector<Uuid> punchDeviceIDs() const override { return host_.punchDeviceIDs(); }
    void answerPunchRequest(const signed_records::DirectPunchRequest& request, double now,
                            std::function<void(cloud_sync::MacCloudPunchAnswer)> done) override {
        host_.answerPunchRequest(
            request, now,
            [done = std::move(done)](std::optional<signed_records::DirectPunchOffer> offer, std::exception_ptr error) {
                if (offer) {
                    done(std::move(*offer));
                } else {
                    // An answer with neither an offer nor an error is turned into an error, so
                    // that `done` never receives a null exception pointer. For example, (nullopt,
                    // nullptr) arrives as "punch refused".
                    done(error ? error : std::make_exception_ptr(Error("punch refused")));
                }
            });
    }

private:
    host_service::DirectHostService& host_;
};

// Publishes the endpoint through updates_, which is given plain references to the host and the
// database. Both are declared before it, so they are constructed first and destroyed last; moving
// updates_ above them would break that.
class EndpointLoop final : public EndpointPublisher {
public:
    // updates_ is built from the members and not from the parameters, which have been moved from
    // by then and are null.
    EndpointLoop(MainLoop& loop, std::shared_ptr<CloudHost> host, std::shared_ptr<cloud::CloudDatabase> database)
        : host_(std::move(host)), database_(std::move(database)), updates_(loop, *host_, *database_) {}
    void start() override { updates_.start(); }
    void stop() override { updates_.stop(); }
    std::optional<std::string> warning() const override { return updates_.warning.get(); }
    // The observer receives no value; it reads the new one through warning().
    Subscription observe(std::function<void()> changed) override {
        return updates_.warning.subscribe([changed = std::move(changed)](const auto&) { changed(); });
    }

private:
    std::shared_ptr<CloudHost> host_;
    std::shared_ptr<cloud::CloudDatabase> database_;
    cloud_sync::MacCloudEndpointUpdates updates_;
};

// Answers punch requests, with the same ownership and member order as EndpointLoop.
class PunchLoop final : public BackgroundLoop {
public:
    PunchLoop(MainLoop& loop, std::shared_ptr<CloudHost> host, std::shared_ptr<cloud::CloudDatabase> database)
        : host_(std::move(host)), database_(std::move(database)), requests_(loop, *host_, *database_) {}
    void start() override { requests_.start(); }
    void stop() override { requests_.cancel(); }

private:
    std::shared_ptr<CloudHost> host_;
    std::shared_ptr<cloud::CloudDatabase> database_;
    cloud_sync::MacCloudPunchRequests requests_;
};

// One object serves two interfaces: the shell starts and stops it as a loop, and the settings get
// their section from it. settings_ is built on notifications_, so it has to stay declared after
// it.
class TaskNotificationLoop final : public BackgroundLoop, public TaskNotificationSettingsSource {
public:
    TaskNotificationLoop(MainLoop& loop, std::shared_ptr<cloud::CloudDatabase> database)
        : database_(std::move(database)), notifications_(loop, database_), settings_(notifications_) {}
    void start() override { notifications_.start(); }
    void stop() override { notifications_.stop(); }
    task_delivery::MacCloudTaskSettingsSection settingsSection() override { return settings_.body(); }
    Subscription observeSettings(std::function<void()> changed) override {
        return settings_.onChange(std::move(changed));
    }

private:
    std::shared_ptr<cloud::CloudDatabase> database_;
    task_delivery::MacCloudTaskNotifications notifications_;
    task_delivery::MacCloudTaskSettings settings_;
};

// Tells whether the store is still waiting. waiting_ is written in the constructor and afterwards
// only by tasks on the loop, so observers are not called on the opening thread.
class StoreStatus final : public CloudStoreStatus {
public:
    StoreStatus(MainLoop& loop, std::shared_ptr<cloud::DeferredCloudDatabase> store)
        : loop_(loop), store_(std::move(store)) {
        // Read once here, so that waiting() is right before any change has been reported.
        waiting_.set(store_->state() == cloud::DeferredCloudDatabase::State::waiting);
        std::weak_ptr<int> alive = alive_;
        // Heard on the store's opening thread: read again on the loop.
        changes_ = store_->onStateChanged([this, &loop = loop_, alive] {
            // Only the captured loop reference is used on the opening thread; `this` is first
            // touched inside the posted task, after the alive check. The state is read again there
            // and not carried along, so after several quick changes the latest one counts.
            loop.post([this, alive] {
                if (!alive.expired()) waiting_.set(store_->state() == cloud::DeferredCloudDatabase::State::waiting);
            });
        });
    }
    // Stops further reports; a task already posted finds alive_ expired and does nothing.
    ~StoreStatus() override { changes_.cancel(); }
    bool waiting() const override { return waiting_.get(); }
    Subscription observe(std::function<void()> changed) override {
        return waiting_.subscribe([changed = std::move(changed)](const bool&) { changed(); });
    }

private:
    MainLoop& loop_;
    std::shared_ptr<cloud::DeferredCloudDatabase> store_;
    // The number means nothing: only whether the pointer has expired is ever looked at.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    Published<bool> waiting_{false};
    Subscription changes_;
};

}  // namespace

std::unique_ptr<CloudStoreStatus> cloudStoreStatus(MainLoop& loop,
                                                   std::shared_ptr<cloud::DeferredCloudDatabase> store) {
    return std::make_unique<StoreStatus>(loop, std::move(store));
}

CloudLoops makeCloudLoops(MainLoop& loop, host_service::DirectHostService& host,
                          std::shared_ptr<cloud::CloudDatabase> database) {
    // Kept alive by the two loops that hold it, while the host service behind it is only
    // referenced.
    auto cloudHost = std::make_shared<CloudHost>(host);
    CloudLoops loops;
    // The loops are only constructed here; work begins when the caller calls start().
    loops.endpointUpdates = std::make_unique<EndpointLoop>(loop, cloudHost, database);
    loops.punchRequests = std::make_unique<PunchLoop>(loop, cloudHost, database);
    loops.taskNotifications = std::make_unique<TaskNotificationLoop>(loop, database);
    return loops;
}

}  // namespace tovrelin::app
