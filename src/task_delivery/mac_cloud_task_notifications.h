#pragma once
// The tray app's single task-notification deliverer. Every 2 s it runs one delivery pass: it
// counts the devices registered for notifications, tells the bridge tool through
// "cloud-status.json" whether to queue events at all, sweeps day-old or revoked delivery jobs and
// their records, and turns up to 20 queued events into sealed batch records in the user's cloud
// database. The status text and the recipient count feed the settings section.
//
// The passes run one after another on a serial queue of their own: a pass reads files, checks
// signatures and waits for the database, none of which the main loop may do. The published values
// are set on the main loop. A stop does not wait for the pass in progress (one database call can
// take the web request's whole time limit): the pass ends at its next safe point, and its late
// result has no effect. The deliverer's end joins that pass, so no thread of it outlives it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/main_loop.h"
#include "base/published.h"
#include "language/app_language.h"
#include "platform/cloud/cloud_database.h"
#include "terminal/cloud_task_delivery_queue.h"
#include "terminal/cloud_task_mac_store.h"
#include "terminal/task_push_store.h"

namespace tovrelin::task_delivery {

// What the deliverer takes from its surroundings; tests give folders, a key storage, a clock, the
// bundle switch and the UI language of their own.
struct MacCloudTaskEnvironment {
    const Clock* clock = nullptr;
    // The bundle key "TovrelinCloudNotificationsEnabled" as a Boolean true; read at every start().
    std::function<bool()> cloudEnabled;
    // The UI language at the moment a text is set.
    std::function<language::AppLanguage()> language;
    // The notification, host and task folders; none means the folder under the home folder.
    std::optional<std::string> notificationRoot;
    std::optional<std::string> registryRoot;
    std::optional<std::string> taskRoot;
    // None: the Secret Service, filed under the bundle's "TovrelinNotificationKeychainGroup".
    std::shared_ptr<const terminal::CloudTaskSigningKeyStorage> signingKeys;
    // The wait between passes: calls `next`, from the thread that owns the deliverer, once `delay`
    // has passed. None: a timer of the delivery queue. Tests step it by hand.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> next)> wait;

    // Fills what was left unset with the running application's values.
    MacCloudTaskEnvironment resolved() const;
};

inline constexpr std::string_view kCloudSwitchKey = "TovrelinCloudNotificationsEnabled";
inline constexpr std::string_view kKeychainGroupKey = "TovrelinNotificationKeychainGroup";

class MacCloudTaskNotifications {
public:
    static constexpr std::chrono::milliseconds kInterval{2000};
    static constexpr double kRetryDelay = 30;
    static constexpr double kJobLifetime = 86400;
    static constexpr std::size_t kJobsPerPass = 512;
    static constexpr std::size_t kEventsPerPass = 20;
    static constexpr std::string_view kStatusFile = "cloud-status.json";
    static constexpr std::string_view kEventPrefix = "cloud-event-";
    // The bridge tool's plain copy of every event, which nothing reads: removed with the event's
    // job once it is delivered or swept, and, when older than a job lives, by a sweep in the
    // first pass of every run and once a day after that.
    static constexpr std::string_view kPlainEventPrefix = "event-";
    static constexpr std::string_view kJobPrefix = "job-";

    // Korean source texts; each is stored already looked up in the UI language of its moment.
    static constexpr std::string_view kWaitingText = "iPhone·iPad에서 작업 알림을 켜세요.";
    static constexpr std::string_view kKeyFailedText = "알림 키를 준비하지 못했습니다.";
    static constexpr std::string_view kSentText = "작업 알림을 iCloud에 전달했습니다.";
    static constexpr std::string_view kQueueFullText = "알림 전송 대기 목록이 가득 찼습니다.";
    static constexpr std::string_view kFailedText = "알림을 보내지 못했습니다. iCloud와 인터넷 연결을 확인하세요.";

    // Published values are set on `loop`, the passes run on the delivery queue. The pass in
    // progress holds the database, so it may be the last to let it go. Touches no file and no key.
    MacCloudTaskNotifications(MainLoop& loop, std::shared_ptr<cloud::CloudDatabase> database,
                              MacCloudTaskEnvironment environment = {});
    // The same over a database that outlives every pass, also one that ends after the deliverer
    // (see finished()).
    MacCloudTaskNotifications(MainLoop& loop, cloud::CloudDatabase& database, MacCloudTaskEnvironment environment = {});
    // Ends the loop and waits for the pass in progress, which ends at its next safe point, or when
    // a database call it waits for returns (within that call's own time limit), and for the last
    // stop's status write. Not on the main loop while it serves others: at quit, or in tests.
    ~MacCloudTaskNotifications();
    MacCloudTaskNotifications(const MacCloudTaskNotifications&) = delete;
    MacCloudTaskNotifications& operator=(const MacCloudTaskNotifications&) = delete;

    // On the main loop. Starts the loop (first pass at once) when the cloud services are switched
    // on and, on the delivery queue, the notification identity can be prepared; does nothing while
    // it runs. Never throws.
    void start();
    // On the main loop. Ends the loop and tells the bridge tool that no device wants
    // notifications. Returns at once: a pass in progress ends at its next safe point (between
    // jobs, events and records) and publishes nothing more, and the bridge tool is told off the
    // main loop without waiting for that pass. Never throws.
    void stop();
    bool running() const { return running_; }

    Published<std::string> status;
    Published<int> recipientCount{0};

    // One delivery pass at once on the delivery queue, waiting for it, with its values published
    // before it returns. For tests and benchmarks, on the main loop's thread. Never throws.
    void deliver();

    // Read by tests. The retry deadline is kept on the continuous clock, so that a wall clock set
    // back cannot strand the deliverer behind a date that lies far ahead.
    double retryDeadline() const;
    // Waits until the delivery queue has done all that was asked of it so far, and the last
    // stop's status write. For tests.
    void drain() const;
    // Ready once the delivery queue has ended, which the deliverer's end waits for. For tests.
    std::shared_future<void> finished() const { return finished_; }
    const terminal::CloudTaskMacStore& cloud() const;
    const terminal::TaskPushStore& events() const;
    const terminal::CloudTaskDeliveryQueue& queue() const;

    static inline const Logger log{"dev.tovrelin.mac", "cloud-task"};

private:
    struct Pass;
    // What the passes use, kept alive by the pass in progress after the deliverer is gone.
    struct Core;
    // What a pass publishes: a recipient count, or a status text to look up.
    struct Publication {
        std::optional<int> count;
        std::string_view status;
    };
    using Publish = std::function<void(const Publication&)>;

    void apply(const Publication& publication);
    void setStatus(std::string_view text);
    // Hands a pass's publications of run `epoch` to the main loop, where they count only while
    // that run goes on.
    Publish postToLoop(std::uint64_t epoch);

    MainLoop& loop_;
    // Main loop: whether the loop runs.
    bool running_ = false;
    // Lets handlers posted to the main loop see that the deliverer is gone.
    std::shared_ptr<char> life_ = std::make_shared<char>();
    std::shared_future<void> finished_;
    // The last stop's word to the bridge tool, written off the main loop.
    std::shared_future<void> statusWritten_;
    std::shared_ptr<Core> core_;
};

}  // namespace tovrelin::task_delivery
