#pragma once
// The Mac's side of the punch mailbox in the user's cloud database: about once a second it fetches
// the request record of every device that may punch, hands each new, unexpired request to the host
// service, and saves the signed offer it gets back where the device waits for it. It remembers the
// requests it handed on and backs off after the database fails.

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/main_loop.h"
#include "base/uuid.h"
#include "cloud_sync/mac_cloud_environment.h"
#include "cloud_sync/mac_cloud_host.h"
#include "platform/cloud/cloud_database.h"

namespace tovrelin::cloud_sync {

class MacCloudPunchRequests {
public:
    static constexpr std::chrono::milliseconds kInterval{1000};
    static constexpr std::size_t kMaximumEnvelope = 4096;
    static constexpr std::size_t kMaximumAnswered = 256;
    static constexpr double kDefaultRetryDelay = 10;
    static constexpr double kMinimumRetryDelay = 5;
    static constexpr std::string_view kRequestCategory = "Tovrelin.PunchRequest.v1";
    static constexpr std::string_view kOfferCategory = "Tovrelin.PunchOffer.v1";

    // Everything runs on `loop`; the host and the database outlive the answerer.
    MacCloudPunchRequests(MainLoop& loop, MacCloudHost& service, cloud::CloudDatabase& database,
                          MacCloudEnvironment environment = {});
    ~MacCloudPunchRequests();
    MacCloudPunchRequests(const MacCloudPunchRequests&) = delete;
    MacCloudPunchRequests& operator=(const MacCloudPunchRequests&) = delete;

    // Starts the loop when the cloud services are switched on; again while it runs does nothing.
    void start();
    // The owner's way to end the loop: at its next check or during its sleep.
    void cancel();
    bool running() const { return static_cast<bool>(task_); }

    // One pass over the devices' request records; `done` runs on the loop when it has ended.
    void poll(std::function<void()> done);

    // Read by tests; `retryAfter` is on the continuous clock.
    const std::set<Uuid>& answered() const { return answered_; }
    double retryAfter() const { return retryAfter_; }

    static inline const Logger log{"dev.tovrelin.direct", "punch"};

private:
    struct Pass;
    struct Loop;
    void answerNext(const std::shared_ptr<Pass>& pass);
    void answer(const direct::DirectPunchRequest& request, const Uuid& macID, std::function<void()> next);
    void backOff(const std::exception& error);
    void runLoop(std::shared_ptr<Loop> loop);

    MainLoop& loop_;
    MacCloudHost& service_;
    cloud::CloudDatabase& database_;
    MacCloudEnvironment environment_;
    std::shared_ptr<Loop> task_;
    std::set<Uuid> answered_;
    double retryAfter_ = -std::numeric_limits<double>::infinity();
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovrelin::cloud_sync
