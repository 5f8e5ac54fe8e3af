#pragma once
// The Mac's side of the punch mailbox in the user's cloud database: about once a second it fetches
// the request record of every device that may punch, hands each new, unexpired request to the host
// service, and saves the signed offer it gets back where the device waits for it. It remembers the
// requests it handed on and backs off after the database fails.
//
// The state lives on the main loop, where the host service is asked; the fetch and the save run on
// the answerer's own serial queue and their answers come back to the loop.

#include <chrono>
#include <cstdint>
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
#include "cloud_sync/mac_cloud_calls.h"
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

    // Lives on `loop`; the host and the database outlive the answerer. Its end waits for a database
    // call on its way, never for a pass.
    MacCloudPunchRequests(MainLoop& loop, MacCloudHost& service, cloud::CloudDatabase& database,
                          MacCloudEnvironment environment = {});
    ~MacCloudPunchRequests();
    MacCloudPunchRequests(const MacCloudPunchRequests&) = delete;
    MacCloudPunchRequests& operator=(const MacCloudPunchRequests&) = delete;

    // Starts the loop when the cloud services are switched on; again while it runs does nothing.
    void start();
    // The owner's way to end the loop: during its sleep, or where a pass on its way next comes
    // back to the loop (after a database call or the host's answer), which then ends the pass
    // without handing on or saving anything more.
    void cancel();
    bool running() const { return task_.has_value(); }
    // Whether a pass is on its way.
    bool passing() const { return passing_; }

    // One pass over the devices' request records; `done` runs on the loop when it has ended. One
    // asked for while another is on its way ends at once.
    void poll(std::function<void()> done);

    // Read by tests; `retryAfter` is on the continuous clock.
    const std::set<Uuid>& answered() const { return answered_; }
    double retryAfter() const { return retryAfter_; }

    static inline const Logger log{"dev.tovrelin.direct", "punch"};

private:
    struct Pass;
    void answerNext(const std::shared_ptr<Pass>& pass);
    void answer(const std::shared_ptr<Pass>& pass, const signed_records::DirectPunchRequest& request);
    void backOff(const std::exception& error);
    void finish(const std::shared_ptr<Pass>& pass);

    MainLoop& loop_;
    MacCloudHost& service_;
    MacCloudEnvironment environment_;
    std::optional<MacCloudPassLoop> task_;
    // Changed by cancel(): a pass of an earlier run stops where it next comes back to the loop.
    std::uint64_t run_ = 0;
    bool passing_ = false;
    std::set<Uuid> answered_;
    double retryAfter_ = -std::numeric_limits<double>::infinity();
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last: its queue is joined first, while everything a call's answer would touch still exists.
    MacCloudCalls calls_;
};

}  // namespace tovrelin::cloud_sync
