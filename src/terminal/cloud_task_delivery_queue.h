#pragma once
// The stored plan for delivering one task event: one sealed envelope per recipient device and
// whether it reached iCloud. The job is written before anything is sent, so an interrupted
// delivery is retried with the same envelopes and record ids instead of sealing again.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "terminal/cloud_task_envelope.h"
#include "terminal/cloud_task_registration.h"
#include "terminal/task_push_store.h"

namespace tovrelin::terminal {

struct CloudTaskDeliveryJob {
    static constexpr std::size_t kMaximumDeliveries = 32;

    struct Delivery {
        CloudTaskRegistration recipient;
        CloudTaskEnvelope envelope;
        bool delivered = false;

        Json toJson() const;
        static Delivery fromJson(const Json& json);
        friend bool operator==(const Delivery&, const Delivery&) = default;
    };

    Uuid eventID;
    double createdAt = 0;  // when the job was prepared, seconds since 2001-01-01
    std::optional<Uuid> channelID;
    std::vector<Delivery> deliveries;

    // TaskPushError::invalid for the first broken invariant; opens and verifies nothing.
    void validate() const;

    static std::string fileName(const Uuid& eventID);  // "job-<UPPER-CASE ID>.json"

    Json toJson() const;
    static CloudTaskDeliveryJob fromJson(const Json& json);

    friend bool operator==(const CloudTaskDeliveryJob&, const CloudTaskDeliveryJob&) = default;
};

class CloudTaskDeliveryQueue {
public:
    static constexpr std::int64_t kMaximumJobBytes = 262144;
    static constexpr std::size_t kMaximumJobFiles = 512;

    // No root: the notification folder. Touches no file.
    explicit CloudTaskDeliveryQueue(std::optional<std::string> root = std::nullopt);

    const TaskPushStore& files() const { return files_; }

    // The stored job of the event, or a new one sealed for the recipients and written; nullopt
    // when the deduplicator suppresses the event. `senderKey` is called at most once, and only
    // when a new job is sealed. The deduplicator changes only when a new job was written.
    std::optional<CloudTaskDeliveryJob> prepare(const TaskPushEvent& event,
                                                const std::vector<CloudTaskRegistration>& recipients,
                                                const std::function<crypto::Ed25519PrivateKey()>& senderKey,
                                                TaskPushDeduplicator& deduplicator,
                                                const std::optional<Uuid>& channelID, double now) const;

private:
    TaskPushStore files_;
};

}  // namespace tovrelin::terminal
