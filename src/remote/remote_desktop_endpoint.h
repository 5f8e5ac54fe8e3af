#pragma once
// Who may open a screen session: the endpoint handed to viewers (port and token), the standing
// per-device tokens, and the short-lived one-use tokens of direct mode.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/uuid.h"

namespace tovrelin::remote {

// A valid screen token is standard Base64 that strictly decodes to exactly 32 bytes.
inline constexpr std::size_t kScreenTokenBytes = 32;
bool isValidScreenToken(std::string_view token);

// Compares the decoded bytes in constant time; an absent, malformed or wrong-sized token matches
// nothing.
bool screenTokensMatch(std::string_view stored, std::optional<std::string_view> presented);

class RemoteDesktopEndpoint {
public:
    static constexpr std::int64_t currentVersion = 1;

    // Version 1; throws RemoteDesktopError::invalid unless 1024 <= port <= 65535 and the token is valid.
    RemoteDesktopEndpoint(std::int64_t port, std::string token);

    std::int64_t version() const { return version_; }
    std::int64_t port() const { return port_; }
    const std::string& token() const { return token_; }

    void validate() const;  // RemoteDesktopError::invalid
    bool accepts(std::optional<std::string_view> presented) const { return screenTokensMatch(token_, presented); }

    Json toJson() const;
    std::string encodeJson() const;
    // Requires the three keys with their JSON types and checks nothing else: call validate().
    static RemoteDesktopEndpoint fromJson(const Json& json);

    bool operator==(const RemoteDesktopEndpoint&) const = default;

private:
    RemoteDesktopEndpoint(std::int64_t version, std::int64_t port, std::string token)
        : version_(version), port_(port), token_(std::move(token)) {}

    std::int64_t version_;
    std::int64_t port_;
    std::string token_;
};

// One standing token per device; a new grant replaces the device's old one.
class RemoteDesktopDeviceTokens {
public:
    void grant(const Uuid& deviceID, const RemoteDesktopEndpoint& endpoint, bool control);
    // The control flag of the grant whose token matches; only the token is compared.
    std::optional<bool> control(std::optional<std::string_view> presented) const;
    void revokeAll() { grants_.clear(); }

private:
    std::map<Uuid, std::pair<RemoteDesktopEndpoint, bool>> grants_;
};

// Up to four tokens per device, each good for one hello within `lifetime` seconds. Times are
// seconds of one monotonic clock (the service uses the system uptime); the Clock overloads read
// its uptime.
class RemoteDesktopOneUseTokens {
public:
    static constexpr double lifetime = 60;
    static constexpr std::size_t maximumPerDevice = 4;

    struct Access {
        Uuid deviceID;
        bool control = false;
        bool operator==(const Access&) const = default;
    };

    // A grant of the other control level discards the device's older tokens; beyond four, the
    // oldest are dropped.
    void grant(const Uuid& deviceID, const RemoteDesktopEndpoint& endpoint, bool control, double now);
    void grant(const Uuid& deviceID, const RemoteDesktopEndpoint& endpoint, bool control, const Clock& clock) {
        grant(deviceID, endpoint, control, clock.uptime());
    }

    // Finds, removes and returns the live grant that the token opens.
    std::optional<Access> consume(std::optional<std::string_view> presented, double now);
    std::optional<Access> consume(std::optional<std::string_view> presented, const Clock& clock) {
        return consume(presented, clock.uptime());
    }

    void revokeAll() { grants_.clear(); }

private:
    struct Grant {
        RemoteDesktopEndpoint endpoint;
        Access access;
        double expires;
    };

    void prune(double now);

    std::map<Uuid, std::vector<Grant>> grants_;  // oldest first, never empty
};

}  // namespace tovrelin::remote
