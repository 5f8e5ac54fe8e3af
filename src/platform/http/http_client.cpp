#include "platform/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace tovrelin::http {

namespace {

std::string lowerCase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// curl_global_init is not thread-safe; run it once before the first handle.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    HttpResponse response;
    std::size_t limit = 0;
    bool tooLarge = false;
    std::string_view body;  // what is left of the request body to send
};

// The request body goes out through a read callback with no way back (no seek callback): libcurl
// then cannot rewind it to send the request again on a fresh connection, and ends the transfer
// with CURLE_SEND_FAIL_REWIND instead.
size_t readBody(char* buffer, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t bytes = std::min(size * count, transfer->body.size());
    std::copy_n(transfer->body.data(), bytes, buffer);
    transfer->body.remove_prefix(bytes);
    return bytes;
}

size_t writeBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    if (transfer->response.body.size() + bytes > transfer->limit) {
        transfer->tooLarge = true;
        return 0;  // makes curl stop with a write error
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

size_t writeHeader(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::string_view line(data, size * count);
    // A new status line starts a new header block (an interim 100 answer came first).
    if (line.starts_with("HTTP/")) {
        transfer->response.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->response.headers.emplace_back(lowerCase(trimmed(line.substr(0, colon))),
                                                trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string wanted = lowerCase(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return std::nullopt;
}

// The transfer runs in a multi handle of its own, so that cancelAll() can wake the wait for the
// network from another thread; the connections stay in that handle's cache between requests.
struct CurlHttpClient::Impl {
    std::mutex mutex;
    CURL* handle = nullptr;
    CURLM* multi = nullptr;
    std::atomic<bool> cancelled{false};
    // When the request on its way is ended, once cancelled; steady-clock ticks.
    std::atomic<std::chrono::steady_clock::rep> endAt{0};
};

CurlHttpClient::CurlHttpClient() : impl_(std::make_unique<Impl>()) {
    initialiseOnce();
    impl_->handle = curl_easy_init();
    impl_->multi = curl_multi_init();
    if (impl_->handle == nullptr || impl_->multi == nullptr) {
        if (impl_->handle != nullptr) curl_easy_cleanup(impl_->handle);
        if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
        throw HttpError(HttpErrorCase::transport, "HTTP client unavailable");
    }
}

CurlHttpClient::~CurlHttpClient() {
    curl_easy_cleanup(impl_->handle);
    curl_multi_cleanup(impl_->multi);
}

void CurlHttpClient::cancelAll(std::chrono::milliseconds grace) {
    impl_->endAt = (std::chrono::steady_clock::now() + grace).time_since_epoch().count();
    impl_->cancelled = true;
    curl_multi_wakeup(impl_->multi);  // safe from any thread
}

namespace {

// Runs the transfer until it ends, or until the client is cancelled and its grace is over; the
// transfer's own result.
CURLcode transferUnlessCancelled(CURLM* multi, CURL* curl, const std::atomic<bool>& cancelled,
                                 const std::atomic<std::chrono::steady_clock::rep>& endAt) {
    using std::chrono::steady_clock;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        bool done = false;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) break;
        int wait = 1000;
        if (cancelled) {
            const auto left = steady_clock::duration(endAt.load()) - steady_clock::now().time_since_epoch();
            if (left <= steady_clock::duration::zero()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            wait = int(std::min<std::int64_t>(wait, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        // Woken by the network, by libcurl's own timers, or by cancelAll().
        if (curl_multi_poll(multi, nullptr, 0, wait, nullptr) != CURLM_OK) break;
    }
    // Taken out even half-way, which ends the transfer and closes its connection.
    curl_multi_remove_handle(multi, curl);
    return result;
}

}  // namespace

HttpResponse CurlHttpClient::perform(const HttpRequest& request) {
    if (!(request.url.starts_with("https://") || request.url.starts_with("http://"))) {
        throw HttpError(HttpErrorCase::invalidRequest, "only http and https addresses are supported");
    }
    if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos) {
        throw HttpError(HttpErrorCase::invalidRequest, "invalid request method");
    }
    for (const auto& [name, value] : request.headers) {
        // A line break in a header would let a caller's value start a header of its own.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            throw HttpError(HttpErrorCase::invalidRequest, "invalid request header");
        }
    }
    for (const std::string& name : request.omittedHeaders) {
        if (name.empty() || name.find_first_of(":;\r\n") != std::string::npos) {
            throw HttpError(HttpErrorCase::invalidRequest, "invalid request header");
        }
    }

    const auto cancelledError = [] { return HttpError(HttpErrorCase::cancelled, "HTTP request cancelled"); };
    if (impl_->cancelled) throw cancelledError();
    std::lock_guard lock(impl_->mutex);
    CURL* curl = impl_->handle;
    // Options from an earlier request must not leak into this one; the connection cache stays.
    curl_easy_reset(curl);

    Transfer transfer;
    transfer.limit = request.maxResponseBytes;

    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : request.headers) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headerList = curl_slist_append(headerList, line.c_str());
    }
    // A name with nothing after the colon tells libcurl to leave out the header it would add.
    for (const std::string& name : request.omittedHeaders)
        headerList = curl_slist_append(headerList, (name + ":").c_str());
    // The body is sent as given; no "Expect: 100-continue" round trip.
    headerList = curl_slist_append(headerList, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
    switch (request.version) {
        case HttpVersion::any: curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS); break;
        case HttpVersion::http2:
            curl_easy_setopt(
                curl, CURLOPT_HTTP_VERSION,
                request.url.starts_with("http://") ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2_0);
            break;
    }
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        transfer.body = request.body;
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode result = transferUnlessCancelled(impl_->multi, curl, impl_->cancelled, impl_->endAt);
    curl_slist_free_all(headerList);

    if (impl_->cancelled && result != CURLE_OK) throw cancelledError();
    if (transfer.tooLarge)
        throw HttpError(HttpErrorCase::tooLarge, "HTTP answer too large", std::move(transfer.response.headers));
    if (result == CURLE_OPERATION_TIMEDOUT)
        throw HttpError(HttpErrorCase::timeout, "HTTP request timed out", std::move(transfer.response.headers));
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
        throw HttpError(HttpErrorCase::invalidRequest,
                        std::string("HTTP request refused: ") + curl_easy_strerror(result));
    }
    if (result != CURLE_OK) {
        // Whether any of the request went out tells a request the server may have acted on.
        curl_off_t sent = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
        long requestBytes = 0;
        curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestBytes);
        const bool wentOut = result == CURLE_SEND_FAIL_REWIND || sent > 0 || requestBytes > 0;
        throw HttpError(wentOut ? HttpErrorCase::answerLost : HttpErrorCase::transport,
                        std::string("HTTP request failed: ") + curl_easy_strerror(result),
                        std::move(transfer.response.headers));
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    transfer.response.status = status;
    transfer.response.httpMajorVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_3 ? 3 : 1;
    return std::move(transfer.response);
}

}  // namespace tovrelin::http
