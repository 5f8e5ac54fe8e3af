#pragma once
// Keeps the Mac's two signed endpoint records in the user's cloud database current: published
// whenever the outside or LAN address changes, again every 120 s, with a back-off after a failure
// and a fresh start when the account changes. The status and warning texts feed the panel and the
// settings.
//
// The state lives on the main loop; every database call of a pass runs on the publisher's own
// serial queue and its answer comes back to the loop, which re-checks the account, the generation
// and the endpoint after each one. The host service is read and asked for the signed records on the
// loop.

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/main_loop.h"
#include "base/published.h"
#include "base/uuid.h"
#include "cloud_sync/mac_cloud_calls.h"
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
    // Said where the installation leaves the cloud records off, with what switches them on.
    static constexpr std::string_view kUnavailableText =
        "외부 주소 자동 갱신이 꺼져 있습니다. 이 설치의 Info.json에서 TovrelinCloudNotificationsEnabled가 켜져 있지 않습니다.";
    static constexpr std::string_view kPublishedText = "외부 주소를 iCloud에 갱신했습니다.";
    static constexpr std::string_view kFailedText =
        "외부 주소를 iCloud에 갱신하지 못했습니다. 로그인과 인터넷 연결을 확인하세요.";

    // Lives on `loop`; the host and the database outlive the publisher. Its end waits for a
    // database call on its way, never for a pass.
    MacCloudEndpointUpdates(MainLoop& loop, MacCloudHost& service, cloud::CloudDatabase& database,
                            MacCloudEnvironment environment = {});
    ~MacCloudEndpointUpdates();
    MacCloudEndpointUpdates(const MacCloudEndpointUpdates&) = delete;
    MacCloudEndpointUpdates& operator=(const MacCloudEndpointUpdates&) = delete;

    void start();
    void stop();
    bool running() const { return task_.has_value(); }
    // Whether a pass is on its way.
    bool passing() const { return passing_; }

    Published<std::string> status;
    Published<std::optional<std::string>> warning;

    // One pass; `done` runs on the loop when it has ended. The loop runs one 2 s after the last
    // ended; one asked for while another is on its way ends at once.
    void publishIfNeeded(std::function<void()> done);

    // Read by tests; both on the continuous clock.
    double retryAfter() const { return retryAfter_; }
    double nextRefresh() const { return nextRefresh_; }
    const std::optional<std::string>& published() const { return published_; }

    static inline const Logger log{"dev.tovrelin.direct", "remote"};

private:
    struct Pass;
    using PassPtr = std::shared_ptr<Pass>;
    std::optional<std::string> endpoint() const;
    void ensureCurrent(const Pass& pass) const;
    void step(const PassPtr& pass, const std::function<void()>& body);
    void confirmUser(const PassPtr& pass, std::function<void()> then);
    void signNext(const PassPtr& pass);
    void saveNext(const PassPtr& pass);
    void failed(const Pass& pass, const std::exception& error);
    void finish(const PassPtr& pass);
    std::string wanEndpoint(const Uuid& macID) const;
    void accountChanged();
    void setTexts(std::string_view text, bool asWarning);

    MainLoop& loop_;
    MacCloudHost& service_;
    cloud::CloudDatabase& database_;
    MacCloudEnvironment environment_;
    std::optional<MacCloudPassLoop> task_;
    std::optional<Subscription> accountObserver_;
    Uuid generation_;
    std::optional<std::string> published_;
    double nextRefresh_ = -std::numeric_limits<double>::infinity();
    double retryAfter_ = -std::numeric_limits<double>::infinity();
    bool passing_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last: its queue is joined first, while everything a call's answer would touch still exists.
    MacCloudCalls calls_;
};

}  // namespace tovrelin::cloud_sync
