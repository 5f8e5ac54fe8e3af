#pragma once
// The push sender: one task event as a visible alert to one phone through the Apple push
// notification service, authenticated by an ES256 provider token. One request per send, the
// answer sorted into four outcomes, no retries of its own. Nothing in either program starts it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "platform/http/http_client.h"
#include "terminal/task_push_protocol.h"
#include "terminal/task_push_recipient.h"
#include "terminal/task_push_store.h"

namespace tovrelin::task_channels {

// The developer's push signing key and its identifiers. The key text never leaves this record
// except into the private task store: toJson() and every error leave it out.
class APNsCredentials {
public:
    // keyID and teamID: ten ASCII capital letters or digits; the PEM at most 4096 bytes and a
    // P-256 private key (PKCS #8 or SEC 1). TaskPushError::invalid, or crypto::CryptoError for a
    // key that does not parse.
    APNsCredentials(std::string keyID, std::string teamID, std::string privateKeyPEM);

    const std::string& keyID() const { return keyID_; }
    const std::string& teamID() const { return teamID_; }

    // A provider token issued at `nowSince1970`: base64url(header).base64url(claims).base64url(r||s).
    std::string token(double nowSince1970) const;

    // {"keyID", "teamID"}: safe to show or log.
    Json toJson() const;

    // The whole record, key included, as one private file of the store (owner-only, atomic).
    void save(const terminal::TaskPushStore& store, std::string_view name) const;
    // Reads it back and applies the construction rules. TaskPushError::unavailable when absent.
    static APNsCredentials load(const terminal::TaskPushStore& store, std::string_view name);

    friend bool operator==(const APNsCredentials&, const APNsCredentials&) = default;

private:
    std::string keyID_;
    std::string teamID_;
    std::string privateKeyPEM_;
};

enum class APNsResult : std::uint8_t { delivered, invalidRecipient, retry, configurationError };

std::string_view apnsResultText(APNsResult result);
APNsResult classifyAPNs(long status, const std::optional<std::string>& reason);

// Where the two service environments are reached: host[:port], always over https.
struct APNsEndpoints {
    std::string production = "api.push.apple.com";
    std::string development = "api.sandbox.push.apple.com";
    std::string caFile;  // extra trusted certificates (a test's own server); empty: the system's
};

class APNsProvider {
public:
    static constexpr double kTokenLifetime = 1200;

    // The HTTP client plays the part of the URL session: handed in, used for every request,
    // neither configured nor closed here. It must outlive the provider.
    explicit APNsProvider(http::HttpClient& session, APNsEndpoints endpoints = {},
                          const Clock& clock = Clock::system());

    // One delivery attempt. Throws the event's or the registration's validation error, a
    // token's minting error, a payload error, or http::HttpError when no answer arrived.
    APNsResult send(const terminal::TaskPushEvent& event, const terminal::TaskPushRecipient& recipient,
                    const APNsCredentials& credentials);

    // Drops every cached token, so the next send mints anew.
    void resetToken();

    // The request a send makes with that token (also used by the benchmarks).
    http::HttpRequest buildRequest(const terminal::TaskPushEvent& event,
                                   const terminal::TaskPushRegistration& registration, const std::string& token) const;

private:
    struct CachedToken {
        std::string token;
        double createdAt;  // seconds since 1970
    };
    std::string currentToken(const APNsCredentials& credentials, double now);

    http::HttpClient& session_;
    APNsEndpoints endpoints_;
    const Clock& clock_;
    std::mutex mutex_;
    // One token per set of credentials, so a token is never sent under another key or team.
    std::map<std::pair<std::string, std::string>, CachedToken> cachedTokens_;
};

}  // namespace tovrelin::task_channels
