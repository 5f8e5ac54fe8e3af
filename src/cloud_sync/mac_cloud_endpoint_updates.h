#pragma once
// Keeps the Mac's two signed endpoint records in the user's cloud database current: published
// whenever the outside or LAN address changes, again every 120 s, with a back-off after a failure
// and a fresh start when the account changes. The status and warning texts feed the panel and the
// settings.

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/main_loop.h"
#include "base/published.h"
#include "base/uuid.h"
#include "cloud_sync/mac_cloud_environment.h"
#include "cloud_sync/mac_cloud_host.h"
#include "platform/cloud/cloud_database.h"

namespace tovrelin::cloud_sync {

class MacCloudEndpointUpdates {
public:
    static constexpr std::chrono::milliseconds kInterval{2000};
    static constexpr double kRefreshInterval = 120;
    static constexpr double kDefaultRetryDelay = 30;
    static constexpr double kMinimumRetryDelay = 5;

    // Korean source texts; each is shown through the text lookup.
    static constexpr std::string_view kWaitingText = "외부 주소 자동 갱신 대기 중";
    static constexpr std::string_view kUnavailableText =
        "외부 주소 자동 갱신에는 iCloud를 지원하는 Tovrelin가 필요합니다.";
    static constexpr std::string_view kPublishedText = "외부 주소를 iCloud에 갱신했습니다.";
    static constexpr std::string_view kFailedText =
        "외부 주소를 iCloud에 갱신하지 못했습니다. 로그인과 인터넷 연결을 확인하세요.";

    // Everything runs on `loop`; the host and the database outlive the publisher.
    MacCloudEndpointUpdates(MainLoop& loop, MacCloudHost& service, cloud::CloudDatabase& database,
                            MacCloudEnvironment environment = {});
    ~MacCloudEndpointUpdates();
    MacCloudEndpointUpdates(const MacCloudEndpointUpdates&) = delete;
    MacCloudEndpointUpdates& operator=(const MacCloudEndpointUpdates&) = delete;

    void start();
    void stop();
    bool running() const { return task_.has_value(); }

    Published<std::string> status;
    Published<std::optional<std::string>> warning;

    // One pass; the loop runs it every 2 s.
    void publishIfNeeded();

    // Read by tests; both on the continuous clock.
    double retryAfter() const { return retryAfter_; }
    double nextRefresh() const { return nextRefresh_; }
    const std::optional<std::string>& published() const { return published_; }

    static inline const Logger log{"dev.tovrelin.direct", "remote"};

private:
    std::optional<std::string> endpoint() const;
    std::string wanEndpoint(const Uuid& macID) const;
    void accountChanged();
    void setTexts(std::string_view text, bool asWarning);

    MainLoop& loop_;
    MacCloudHost& service_;
    cloud::CloudDatabase& database_;
    MacCloudEnvironment environment_;
    std::optional<PeriodicTask> task_;
    std::optional<Subscription> accountObserver_;
    Uuid generation_;
    std::optional<std::string> published_;
    double nextRefresh_ = -std::numeric_limits<double>::infinity();
    double retryAfter_ = -std::numeric_limits<double>::infinity();
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovrelin::cloud_sync
