/*
 * Delivers task events to iOS devices through Apple's push service and sorts each answer into
 * delivered, bad recipient, try later or wrong setup. A send checks the event and the
 * registration, compares the app topic with the team, fetches a signed token, builds the HTTP/2
 * request and classifies the response. Tokens are cached per key id and team id behind a mutex,
 * which is not held while the request is on its way. Credentials are checked when they are
 * constructed, including when they are loaded from the store, so a send works with ids and a key
 * that have already passed.
 */
#include "task_channels/apns_provider.h"

#include <algorithm>
#include <cmath>

#include "base/base64.h"
#include "base/crypto.h"

namespace tovrelin::task_channels {

using terminal::TaskPushError;

namespace {

constexpr std::size_t kMaximumPEMBytes = 4096;
constexpr std::string_view kTopicPrefix = "dev.tovrelin.ios.team";

// Compares plain character ranges, so the locale has no influence and accented letters are
// refused.
bool isIdentifier(std::string_view text) {
    return text.size() == 10 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

std::string base64Url(const std::string& text) { return base64UrlEncode(toBytes(text)); }

}  // namespace

// The size is checked before the key text is parsed. The parsed key is thrown away; parsing here
// makes an unusable key fail on construction and not at the first send.
APNsCredentials::APNsCredentials(std::string keyID, std::string teamID, std::string privateKeyPEM)
    : keyID_(std::move(keyID)), teamID_(std::move(teamID)), privateKeyPEM_(std::move(privateKeyPEM)) {
    if (!isIdentifier(keyID_)) throw TaskPushError::invalid("push key id must be ten capital letters or digits");
    if (!isIdentifier(teamID_)) throw TaskPushError::invalid("push team id must be ten capital letters or digits");
    if (privateKeyPEM_.size() > kMaximumPEMBytes) throw TaskPushError::invalid("push signing key text too long");
    crypto::P256PrivateKey::fromPEM(privateKeyPEM_);
}

std::string APNsCredentials::token(double nowSince1970) const {
    // Serialise first: a serializer failure is reported before a key failure.
    Json header{{"alg", "ES256"}, {"kid", keyID_}};
    Json claims{{"iss", teamID_}, {"iat", std::int64_t(std::trunc(nowSince1970))}};
    std::string input = base64Url(writeJson(header)) + "." + base64Url(writeJson(claims));
    // ES256 tokens carry the two signature numbers as raw bytes, not in DER form.
    Bytes signature = crypto::P256PrivateKey::fromPEM(privateKeyPEM_).signRaw(toBytes(input));
    return input + "." + base64UrlEncode(signature);
}

// Leaves the private key out, unlike save, so the two must not be merged.
Json APNsCredentials::toJson() const { return Json{{"keyID", keyID_}, {"teamID", teamID_}}; }

void APNsCredentials::save(const terminal::TaskPushStore& store, std::string_view name) const {
    store.write(Json{{"keyID", keyID_}, {"teamID", teamID_}, {"privateKeyPEM", privateKeyPEM_}}, name);
}

// Goes through the constructor, so an edited or damaged file meets the same checks as new input.
// The field names must match those in save.
APNsCredentials APNsCredentials::load(const terminal::TaskPushStore& store, std::string_view name) {
    Json json = store.read<Json>(name);
    JsonObjectReader reader(json, "credentials");
    return APNsCredentials(reader.string("keyID"), reader.string("teamID"), reader.string("privateKeyPEM"));
}

std::string_view apnsResultText(APNsResult result) {
    switch (result) {
        case APNsResult::delivered: return "delivered";
        case APNsResult::invalidRecipient: return "invalidRecipient";
        case APNsResult::retry: return "retry";
        case APNsResult::configurationError: return "configurationError";
    }
    // Reached only by a value outside the enumeration.
    return "configurationError";
}

// The reason text counts only for status 400, where two values blame the device token; with
// another reason or none it is a setup error. 410 condemns the recipient whatever the reason, 429
// and 500 upwards ask for a later try, and the rest, such as 403 or 404, is a setup error.
APNsResult classifyAPNs(long status, const std::optional<std::string>& reason) {
    if (status == 200) return APNsResult::delivered;
    if (status == 400) {
        bool badToken = reason && (*reason == "BadDeviceToken" || *reason == "DeviceTokenNotForTopic");
        return badToken ? APNsResult::invalidRecipient : APNsResult::configurationError;
    }
    if (status == 410) return APNsResult::invalidRecipient;
    if (status == 429 || status >= 500) return APNsResult::retry;
    return APNsResult::configurationError;
}

APNsProvider::APNsProvider(http::HttpClient& session, APNsEndpoints endpoints, const Clock& clock)
    : session_(session), endpoints_(std::move(endpoints)), clock_(clock) {}

void APNsProvider::resetToken() {
    std::lock_guard lock(mutex_);
    cachedTokens_.clear();
}

// Returns the cached token while it is younger than kTokenLifetime, otherwise signs a new one. The
// cache goes by the two ids alone: after a change of the private key under the same ids, the old
// token stays in use until it expires, is refused with 403 or resetToken is called.
std::string APNsProvider::currentToken(const APNsCredentials& credentials, double now) {
    std::lock_guard lock(mutex_);
    auto key = std::pair(credentials.keyID(), credentials.teamID());
    auto found = cachedTokens_.find(key);
    // A negative age (the clock went back) still counts as fresh.
    if (found != cachedTokens_.end() && now - found->second.createdAt < kTokenLifetime) return found->second.token;
    // Minted under the lock, so overlapping sends share one token; a failure leaves the cache alone.
    std::string token = credentials.token(now);
    cachedTokens_[key] = CachedToken{token, now};
    return token;
}

http::HttpRequest APNsProvider::buildRequest(const terminal::TaskPushEvent& event,
                                             const terminal::TaskPushRegistration& registration,
                                             const std::string& token) const {
    http::HttpRequest request;
    request.method = "POST";
    const std::string& authority = registration.environment == terminal::TaskPushRegistration::Environment::production
                                       ? endpoints_.production
                                       : endpoints_.development;
    // The device token goes into the path as it stands, so the registration has to be validated
    // first, as send does.
    request.url = "https://" + authority + "/3/device/" + registration.token;
    request.timeout = std::chrono::seconds(10);
    request.version = http::HttpVersion::http2;
    request.caFile = endpoints_.caFile;
    request.omittedHeaders = {"content-type"};  // the service takes the body as it is
    // Counted from the creation of the event, not from the sending, so a late retry gains no extra
    // time: created at 1700000000.7, it expires at 1700000300.
    auto expiration = std::int64_t(std::trunc(date1970FromReference(event.createdAt) + 300));
    request.headers = {
        {"authorization", "bearer " + token},
        {"apns-topic", registration.topic},
        {"apns-push-type", "alert"},
        {"apns-priority", "10"},
        {"apns-expiration", std::to_string(expiration)},
        {"apns-collapse-id", event.sessionID + ":" + std::string(event.kind.rawValue())},
    };
    Bytes payload = event.payload(registration.homeID);
    request.body.assign(payload.begin(), payload.end());
    return request;
}

// An event or registration that fails validation throws, while a topic of another team is returned
// as a setup error. Both happen before a token is made or anything is sent. There is no retry
// here; that is left to the caller.
APNsResult APNsProvider::send(const terminal::TaskPushEvent& event, const terminal::TaskPushRecipient& recipient,
                              const APNsCredentials& credentials) {
    // One reading of the clock serves both the event check and the token age. The event check
    // needs it converted to the reference date, the token counts from 1970.
    const double now = clock_.wallSince1970();
    event.validate(referenceDateFrom1970(now));
    const terminal::TaskPushRegistration& registration = recipient.registration;
    registration.validate();
    // Topics are in lower case but team ids in capitals: team "7K2M9Q4X8D" needs the topic
    // "dev.tovrelin.ios.team7k2m9q4x8d".
    if (registration.topic != std::string(kTopicPrefix) + lowerCase(credentials.teamID())) {
        return APNsResult::configurationError;
    }
    std::string token = currentToken(credentials, now);
    http::HttpRequest request = buildRequest(event, registration, token);
    http::HttpResponse response = session_.perform(request);

    std::optional<std::string> reason;
    try {
        // Only a text under "reason" in a JSON object is taken; a body of another shape leaves the
        // status to decide alone.
        Json body = parseJson(response.body);
        if (body.is_object()) {
            auto found = body.find("reason");
            if (found != body.end() && found->is_string()) reason = found->get<std::string>();
        }
    } catch (const JsonError&) {
        // An empty or unreadable body simply carries no reason.
    }
    APNsResult result = classifyAPNs(response.status, reason);
    // This send still reports a setup error, but the next one signs a new token instead of
    // repeating the refused one until it expires.
    if (response.status == 403) {
        // The service refused the token: whatever is cached for these credentials now is suspect.
        std::lock_guard lock(mutex_);
        cachedTokens_.erase(std::pair(credentials.keyID(), credentials.teamID()));
    }
    return result;
}

}  // namespace tovrelin::task_channels
