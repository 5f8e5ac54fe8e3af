#include "app/mobile_app_notice.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/json.h"
#include "base/worker_threads.h"

namespace tovrelin::app {

namespace {
// One shared empty value: assigning a fresh std::nullopt trips a false uninitialised warning in g++ 12.
const std::optional<std::string>& noVersion() {
    static const std::optional<std::string> none;
    return none;
}
}  // namespace

const char* const MobileAppNotice::storeURL = "https://apps.tovrelin.dev/app/id6740000001";

const std::map<std::string, std::string>& MobileAppNotice::notes() {
    static const std::map<std::string, std::string> table{
        {"1.2", "키보드 단축키 세트, 더 빠른 마우스, 고화질 개선, 컴퓨터 QR을 카메라로 찍으면 바로 등록"},
    };
    return table;
}

MobileAppNotice::MobileAppNotice(UserDefaults& defaults, const Clock& clock, Fetch fetch, std::string lookup,
                                 std::optional<std::string> region)
    : defaults_(defaults),
      clock_(clock),
      fetch_(std::move(fetch)),
      lookup_(std::move(lookup)),
      region_(std::move(region)),
      alive_(std::make_shared<bool>(true)) {
    publish();
}

MobileAppNotice::~MobileAppNotice() { task_.cancel(); }

void MobileAppNotice::start(MainLoop& loop) {
    if (started_) return;
    started_ = true;
    if (lookup_.empty()) return;  // nowhere to ask: no pass at all
    task_ = PeriodicTask(loop.context(), std::chrono::duration_cast<std::chrono::milliseconds>(kPassInterval),
                         [this, &loop] { check(loop); });
}

void MobileAppNotice::check(MainLoop& loop, std::function<void()> finished) {
    auto done = [finished] {
        if (finished) finished();
    };
    if (auto checked = defaults_.object(checkedKey); checked && checked->is_number()) {
        const double elapsed = clock_.wallSinceReference() - checked->get<double>();
        // A date in the future (a clock set back, a copied settings file) would hold the check
        // back indefinitely; it counts as no date.
        if (elapsed >= 0 && elapsed < kCheckSpacing) return done();
    }
    std::string url = lookup_;
    if (url.empty()) return done();
    if (region_ && !region_->empty()) {
        std::string lower = *region_;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("country=") + lower;
    }
    http::HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(10);
    request.maxResponseBytes = kMaximumBody;
    request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    std::weak_ptr<bool> alive = alive_;
    fetch_(request, [this, alive, &loop, done](std::optional<http::HttpResponse> response) {
        loop.post([this, alive, response = std::move(response), done] {
            try {
                if (alive.lock() && response) apply(*response);
            } catch (const std::exception&) {
                // A settings write that failed leaves the notice as it was; the next pass asks again.
            }
            done();
        });
    });
}

void MobileAppNotice::apply(const http::HttpResponse& response) {
    if (response.status != 200) return;
    std::string first;
    try {
        const Json body = parseJson(response.body);
        if (!body.is_object()) return;
        auto results = body.find("results");
        if (results == body.end() || !results->is_array()) return;
        // Every item must carry a text version, as the answer's shape promises; one that does not
        // makes the whole answer unusable.
        for (const auto& item : *results) {
            if (!item.is_object()) return;
            auto version = item.find("version");
            if (version == item.end() || !version->is_string()) return;
        }
        if (results->empty()) return;
        first = (*results)[0]["version"].get<std::string>();
    } catch (const std::exception&) {
        return;
    }
    defaults_.set(latestKey, first);
    defaults_.set(checkedKey, clock_.wallSinceReference());
    publish();
}

void MobileAppNotice::publish() {
    // Without a lookup address an answer stored by an earlier build decides nothing either.
    const auto latest = lookup_.empty() ? std::nullopt : defaults_.string(latestKey);
    storeVersion = latest;
    if (!latest) {
        version.set(noVersion());
        return;
    }
    // The newest note the store has reached; the first of equal versions stays.
    std::string pick;
    for (const auto& entry : notes()) {
        const std::string& candidate = entry.first;
        if (isNewer(candidate, *latest)) continue;
        if (pick.empty() || isNewer(candidate, pick)) pick = candidate;
    }
    const std::string dismissed = defaults_.string(dismissedKey).value_or(std::string());
    if (pick.empty() || pick == dismissed) {
        version.set(noVersion());
        return;
    }
    version = std::optional<std::string>(pick);
}

void MobileAppNotice::dismiss() {
    if (version.get()) {
        defaults_.set(dismissedKey, *version.get());
    } else {
        defaults_.remove(dismissedKey);
    }
    publish();
}

bool MobileAppNotice::pairingLinkQR() const {
    if (defaults_.boolean(qrLinkKey)) return true;
    if (!storeVersion.get()) return false;
    return !isNewer("1.2", *storeVersion.get());
}

namespace {

std::vector<std::int64_t> versionNumbers(const std::string& text) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            std::string_view piece(text.data() + start, end - start);
            std::int64_t value = 0;
            std::string_view digits = piece;
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
            bool numeric = !digits.empty() &&
                           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (numeric) {
                std::string_view parse = piece[0] == '+' ? piece.substr(1) : piece;
                auto [ptr, error] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
                if (error != std::errc() || ptr != parse.data() + parse.size()) value = 0;
            }
            numbers.push_back(value);
        }
        start = end + 1;
    }
    return numbers;
}

}  // namespace

bool MobileAppNotice::isNewer(const std::string& candidate, const std::string& other) {
    const auto a = versionNumbers(candidate);
    const auto b = versionNumbers(other);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::int64_t x = i < a.size() ? a[i] : 0;
        const std::int64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

MobileAppNotice::Fetch MobileAppNotice::curlFetch() {
    // One short request an hour at most, each on a thread of its own, owned by the fetch: when the
    // last copy of it goes, a request still under way is left to the reaper to end (within its
    // time-out), and its answer is dropped where it was made.
    auto threads = std::make_shared<WorkerThreads>(std::chrono::milliseconds(0));
    return [threads](const http::HttpRequest& request, std::function<void(std::optional<http::HttpResponse>)> done) {
        threads->start("mobile-app-check", [request, done = std::move(done)](std::stop_token stopped) {
            std::optional<http::HttpResponse> response;
            try {
                http::CurlHttpClient client;
                response = client.perform(request);
            } catch (const std::exception&) {
            }
            if (!stopped.stop_requested()) done(std::move(response));
        });
    };
}

std::optional<std::string> MobileAppNotice::localeRegion() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string text = value;
        const auto cut = text.find_first_of(".@");
        if (cut != std::string::npos) text.resize(cut);
        const auto underscore = text.find('_');
        if (underscore == std::string::npos) return std::nullopt;
        std::string region = text.substr(underscore + 1);
        if (region.size() == 2 &&
            std::all_of(region.begin(), region.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            return region;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tovrelin::app
