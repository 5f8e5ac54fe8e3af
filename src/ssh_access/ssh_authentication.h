#pragma once
// What sshd's log tells about a connection: the parser reads one sshd's standard error in the
// chunks in which it arrives and reports the fingerprint of the accepted key, or that the output
// cannot be trusted. The record is one successful key login; the notice policy decides when the
// user hears about an outside login (once per device and address in 30 minutes).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/uuid.h"
#include "ssh_access/ssh_configuration.h"

namespace tovrelin::ssh_access {

struct DirectSSHAuthentication {
    Uuid sessionID;
    Uuid deviceID;
    std::string fingerprint;  // "SHA256:" and 43 Base64 characters
    DirectSSHRoute route = DirectSSHRoute::lan;
    std::string sourceAddress;
    double date = 0;  // seconds since 2001-01-01 00:00:00 UTC

    // One object with the six keys; UUIDs upper case, "route" "lan" or "wan", "date" a number.
    Json toJson() const;
    // Requires every key with a value of the right type; checks nothing else. Throws JsonError.
    static DirectSSHAuthentication fromJson(const Json& value);

    bool operator==(const DirectSSHAuthentication&) const = default;
};

class DirectSSHAuthenticationParser {
public:
    static constexpr std::size_t kMaximumOutput = 65536;
    static constexpr std::size_t kMaximumLine = 1024;

    struct Event {
        enum class Kind { accepted, invalid };
        Kind kind;
        std::string fingerprint;  // only for accepted

        static Event accepted(std::string fingerprint) { return Event{Kind::accepted, std::move(fingerprint)}; }
        static Event invalid() { return Event{Kind::invalid, {}}; }
        bool operator==(const Event&) const = default;
    };

    // `address` and `port` are what sshd reports for its peer: the client of the connection it was
    // given.
    DirectSSHAuthenticationParser(std::string username, std::string address, std::uint16_t port);

    // Feeds the next chunk; returns nothing, exactly one accepted, or exactly one invalid event.
    std::vector<Event> consume(ByteView data);

    bool isInvalid() const { return invalid_; }
    const std::optional<std::string>& fingerprint() const { return fingerprint_; }

private:
    std::vector<Event> fail();

    std::string prefix_;
    Bytes pending_;
    std::size_t received_ = 0;
    std::optional<std::string> fingerprint_;
    bool invalid_ = false;
};

class DirectExternalAccessNoticePolicy {
public:
    static constexpr double kInterval = 1800;
    static constexpr std::size_t kMaximumKeys = 1024;
    static constexpr std::size_t kMaximumAddress = 128;

    // `now` is the system uptime in seconds. True means: post the notification now (and it is
    // remembered as posted).
    bool shouldNotify(const Uuid& deviceID, std::string_view sourceAddress, double now);

    std::size_t size() const { return notices_.size(); }

private:
    using Key = std::pair<Uuid, std::string>;
    std::map<Key, double> notices_;
};

}  // namespace tovrelin::ssh_access
