#pragma once
// The companion-app notice: at most every six hours, asks the store which version of the phone app
// it offers, and from that decides whether the panel shows a banner about what the new version
// brings and whether the pairing QR may carry the invitation's link form (phones from 1.2 on read
// it). Lives on the main loop; the request itself runs on a worker so the loop never waits.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/defaults.h"
#include "base/main_loop.h"
#include "base/published.h"
#include "platform/http/http_client.h"

namespace tovrelin::app {

class MobileAppNotice {
public:
    static constexpr const char* latestKey = "mobileApp.latest";
    static constexpr const char* checkedKey = "mobileApp.checked";
    static constexpr const char* dismissedKey = "mobileApp.dismissed";
    static constexpr const char* qrLinkKey = "pairing.qrLink";
    static constexpr double kCheckSpacing = 21600;
    static constexpr std::chrono::seconds kPassInterval{3600};
    // The store's answer is a few hundred bytes; anything far bigger is not an answer.
    static constexpr std::size_t kMaximumBody = 64 * 1024;

    // The Info.json key naming the lookup address (with its "id" query item). Empty or absent: the
    // notice asks nothing, shows no banner and leaves the pairing QR in its default form.
    static constexpr const char* lookupKey = "TovrelinCompanionAppLookupURL";
    static const char* const storeURL;
    // Version -> Korean note.
    static const std::map<std::string, std::string>& notes();

    // Sends one request and answers through `done` (nothing on a transport failure). `done` may be
    // called on any thread; the notice brings it back onto the loop itself.
    using Fetch =
        std::function<void(const http::HttpRequest&, std::function<void(std::optional<http::HttpResponse>)> done)>;

    // `region`: the locale's region ("KR"), nothing when the locale has none.
    MobileAppNotice(UserDefaults& defaults, const Clock& clock, Fetch fetch, std::string lookup,
                    std::optional<std::string> region);
    ~MobileAppNotice();

    Published<std::optional<std::string>> version;
    Published<std::optional<std::string>> storeVersion;

    // Starts the hourly check on `loop`; only the first call does anything.
    void start(MainLoop& loop);
    bool started() const { return started_; }
    // One check now; `finished` runs on the loop when it is over (tests).
    void check(MainLoop& loop, std::function<void()> finished = nullptr);

    void dismiss();
    bool pairingLinkQR() const;

    static bool isNewer(const std::string& candidate, const std::string& other);

    // A fetch over the real HTTP client on a worker thread of its own.
    static Fetch curlFetch();
    // The region of the user's locale from the environment ("ko_KR.UTF-8" gives "KR").
    static std::optional<std::string> localeRegion();

private:
    void publish();
    void apply(const http::HttpResponse& response);

    UserDefaults& defaults_;
    const Clock& clock_;
    Fetch fetch_;
    std::string lookup_;
    std::optional<std::string> region_;
    bool started_ = false;
    PeriodicTask task_;
    std::shared_ptr<bool> alive_;
};

}  // namespace tovrelin::app
