#pragma once
// A small blocking HTTP client. Callers run it on their own serial queue or worker thread; one
// client serialises its requests and keeps its connections open between them, so requests to
// the same HTTP/2 server share one connection. Its owner can end a request on its way from
// another thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace tovrelin::http {

enum class HttpErrorCase {
    invalidRequest,  // the request itself cannot be sent (bad URL, scheme other than http/https)
    transport,       // no answer, and the request never went out: name, connection or TLS failure
    answerLost,      // the request went out but no answer came back: it may have taken effect
    timeout,         // no complete answer within the request's time limit
    tooLarge,        // the answer's body grew past the request's limit
    cancelled,       // ended by cancelAll(): the client's owner is going away
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpError : public CaseError<HttpErrorCase> {
public:
    using CaseError::CaseError;
    HttpError(HttpErrorCase errorCase, const std::string& message, HttpHeaders received)
        : CaseError(errorCase, message), headers_(std::move(received)) {}
    // The headers of an answer that began but was cut off (tooLarge, timeout): names in lower
    // case. A caller may need one of them even though the body is lost.
    const HttpHeaders& headers() const noexcept { return headers_; }

private:
    HttpHeaders headers_;
};

enum class HttpVersion {
    any,    // HTTP/2 when the server offers it over TLS, else HTTP/1.1
    http2,  // HTTP/2 required over TLS; plain http:// is sent with prior knowledge (h2c)
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    std::size_t maxResponseBytes = 1 << 20;
    std::chrono::milliseconds timeout{30000};
    HttpVersion version = HttpVersion::any;
    // A PEM file of extra trusted certificates (a test's own server); empty means the system's.
    std::string caFile;
    // Headers the client would add on its own (such as "content-type" for a body) that this
    // request must go without.
    std::vector<std::string> omittedHeaders;
};

struct HttpResponse {
    long status = 0;
    int httpMajorVersion = 0;  // 1 or 2
    HttpHeaders headers;       // names in lower case, in the order received
    std::string body;

    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends the request and returns the answer, whatever its status; throws HttpError when no
    // complete answer arrived. Redirects are not followed. A request with a body (POST and the
    // like) is sent at most once: when a kept-alive connection turns out dead after it went out,
    // it fails with answerLost rather than being sent again on a fresh one, since the first may
    // have taken effect.
    virtual HttpResponse perform(const HttpRequest& request) = 0;
    // For quitting: every later request fails at once, and the request on its way ends unless
    // its answer is complete within `grace`, each with `cancelled`; there is no way back. From
    // any thread.
    virtual void cancelAll(std::chrono::milliseconds grace = std::chrono::milliseconds(0)) { (void)grace; }
};

class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient();
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    HttpResponse perform(const HttpRequest& request) override;
    void cancelAll(std::chrono::milliseconds grace = std::chrono::milliseconds(0)) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovrelin::http
