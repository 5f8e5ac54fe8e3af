/*
 * Checks, compares, encodes and stores the tokens that open a screen session. Every token check
 * goes through decodeToken, so malformed text can neither enter an endpoint through the public
 * constructor nor match one. The standing store keeps one reusable grant per device, while the
 * one-use store prunes by the caller's time before each grant or consume and removes what it hands
 * out. Neither store locks, so callers sharing one across threads must serialize their calls.
 */
#include "remote/remote_desktop_endpoint.h"

#include <algorithm>

#include "base/base64.h"
#include "base/crypto.h"
#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {

namespace {

constexpr std::int64_t kMinimumPort = 1024;
constexpr std::int64_t kMaximumPort = 65535;

std::optional<Bytes> decodeToken(std::string_view token) {
    auto bytes = base64Decode(token);
    // The size is taken after decoding because 31, 32 and 33 bytes all encode to 44 characters.
    if (!bytes || bytes->size() != kScreenTokenBytes) return std::nullopt;
    return bytes;
}

}  // namespace

bool isValidScreenToken(std::string_view token) { return decodeToken(token).has_value(); }

bool screenTokensMatch(std::string_view stored, std::optional<std::string_view> presented) {
    if (!presented) return false;
    auto storedBytes = decodeToken(stored);
    auto presentedBytes = decodeToken(*presented);
    // Two identical malformed strings do not match: both sides must decode first.
    if (!storedBytes || !presentedBytes) return false;
    // Both are 32 bytes here; the comparison itself does not stop at the first difference.
    return crypto::constantTimeEqual(*storedBytes, *presentedBytes);
}

// --- RemoteDesktopEndpoint ---

RemoteDesktopEndpoint::RemoteDesktopEndpoint(std::int64_t port, std::string token)
    : version_(currentVersion), port_(port), token_(std::move(token)) {
    // Throwing here means no object with a bad port or token comes out of this constructor.
    validate();
}

void RemoteDesktopEndpoint::validate() const {
    // The version test matters for endpoints from fromJson, since the public constructor sets the
    // current version itself.
    if (version_ != currentVersion || port_ < kMinimumPort || port_ > kMaximumPort || !isValidScreenToken(token_)) {
        throw RemoteDesktopError::invalid();
    }
}

Json RemoteDesktopEndpoint::toJson() const {
    Json json = Json::object();
    json["version"] = version_;
    json["port"] = port_;
    json["token"] = token_;
    return json;
}

// Written straight, with no tree: a token is issued for every device that asks. The members in
// byte order of their names, as writeJson(toJson()) writes them.
std::string RemoteDesktopEndpoint::encodeJson() const {
    Bytes text;
    appendJsonWritten(text, [&](JsonWriter& out) {
        out.beginObject();
        out.plainKey("port");
        out.integer(port_);
        out.plainKey("token");
        out.string(token_);
        out.plainKey("version");
        out.integer(version_);
        out.endObject();
    });
    return std::string(text.begin(), text.end());
}

RemoteDesktopEndpoint RemoteDesktopEndpoint::fromJson(const Json& json) {
    JsonObjectReader reader(json, "endpoint");
    // The three-argument constructor skips validate(), so out-of-range values survive until the
    // caller checks them.
    return RemoteDesktopEndpoint(reader.integer("version"), reader.integer("port"), reader.string("token"));
}

// --- RemoteDesktopDeviceTokens ---

void RemoteDesktopDeviceTokens::grant(const Uuid& deviceID, const RemoteDesktopEndpoint& endpoint, bool control) {
    // operator[] would not compile here, as an endpoint has no default constructor.
    grants_.insert_or_assign(deviceID, std::make_pair(endpoint, control));
}

std::optional<bool> RemoteDesktopDeviceTokens::control(std::optional<std::string_view> presented) const {
    if (!presented) return std::nullopt;
    for (const auto& [deviceID, grant] : grants_) {
        // A false result still means a grant was found; only nullopt means no match.
        if (grant.first.accepts(presented)) return grant.second;
    }
    return std::nullopt;
}

// --- RemoteDesktopOneUseTokens ---

void RemoteDesktopOneUseTokens::prune(double now) {
    for (auto it = grants_.begin(); it != grants_.end();) {
        auto& list = it->second;
        // A grant expiring exactly now has expired.
        std::erase_if(list, [now](const Grant& grant) { return !(now < grant.expires); });
        // Dropping emptied lists keeps the rule that no device maps to an empty list.
        it = list.empty() ? grants_.erase(it) : std::next(it);
    }
}

void RemoteDesktopOneUseTokens::grant(const Uuid& deviceID, const RemoteDesktopEndpoint& endpoint, bool control,
                                      double now) {
    prune(now);
    std::vector<Grant> list;
    // The map entry is left moved-from until insert_or_assign refills it below.
    if (auto found = grants_.find(deviceID); found != grants_.end()) list = std::move(found->second);
    // A token of the other control level makes every older token of the device useless.
    if (std::any_of(list.begin(), list.end(), [&](const Grant& grant) { return grant.access.control != control; })) {
        list.clear();
    }
    list.push_back(Grant{endpoint, Access{deviceID, control}, now + lifetime});
    // With a fifth token, begin to end - 4 covers just the oldest one.
    if (list.size() > maximumPerDevice) list.erase(list.begin(), list.end() - maximumPerDevice);
    grants_.insert_or_assign(deviceID, std::move(list));
}

std::optional<RemoteDesktopOneUseTokens::Access> RemoteDesktopOneUseTokens::consume(
    std::optional<std::string_view> presented, double now) {
    prune(now);
    if (!presented) return std::nullopt;
    for (auto it = grants_.begin(); it != grants_.end(); ++it) {
        auto& list = it->second;
        for (auto grant = list.begin(); grant != list.end(); ++grant) {
            if (!grant->endpoint.accepts(presented)) continue;
            // Copied out first, because the erase destroys the grant it belongs to.
            Access access = grant->access;
            list.erase(grant);
            if (list.empty()) grants_.erase(it);
            // Returning at once matters: the erases above invalidated the iterators of both loops.
            return access;
        }
    }
    return std::nullopt;
}

}  // namespace tovrelin::remote
