/*
 * Buffers sshd output until a line feed completes a line, then skips that line, accepts it as the
 * one key login, or fails for good. The byte count, unfinished line, fingerprint and failure flag
 * persist between consume calls, so a line may be split over several chunks. The notice policy
 * shares none of that state: it keeps the time of the last posted notice per device and address,
 * and drops expired entries before it looks one up.
 */
#include "ssh_access/ssh_authentication.h"

#include <algorithm>
#include <cmath>

#include "base/base64.h"
#include "pairing/transport/unicode_text.h"

namespace tovrelin::ssh_access {

namespace {

constexpr std::size_t kFingerprintCharacters = 43;

bool fingerprintCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

DirectSSHRoute routeFromJson(const Json& value) {
    const std::string text = jsonString(value, "route");
    if (text == "lan") return DirectSSHRoute::lan;
    if (text == "wan") return DirectSSHRoute::wan;
    // Throwing matters because the record's route defaults to lan: a silent fallback would store a
    // wan login as a local one.
    throw JsonError("route: unknown value \"" + text + "\"");
}

}  // namespace

Json DirectSSHAuthentication::toJson() const {
    return Json{{"sessionID", sessionID.string()}, {"deviceID", deviceID.string()},
                {"fingerprint", fingerprint},      {"route", std::string(routeName(route))},
                {"sourceAddress", sourceAddress},  {"date", date}};
}

DirectSSHAuthentication DirectSSHAuthentication::fromJson(const Json& value) {
    JsonObjectReader reader(value, "authentication");
    DirectSSHAuthentication record;
    record.sessionID = reader.uuid("sessionID");
    record.deviceID = reader.uuid("deviceID");
    record.fingerprint = reader.string("fingerprint");
    record.route = routeFromJson(reader.value("route"));
    record.sourceAddress = reader.string("sourceAddress");
    record.date = reader.number("date");
    return record;
}

DirectSSHAuthenticationParser::DirectSSHAuthenticationParser(std::string username, std::string address,
                                                             std::uint16_t port)
    : prefix_("Accepted publickey for " + username + " from " + address + " port " + std::to_string(port) +
              " ssh2: ED25519 SHA256:") {}

std::vector<DirectSSHAuthenticationParser::Event> DirectSSHAuthenticationParser::fail() {
    invalid_ = true;
    // Withdraws a login accepted earlier, so fingerprint() is empty whenever isInvalid() is true.
    fingerprint_.reset();
    pending_.clear();
    pending_.shrink_to_fit();
    return {Event::invalid()};
}

std::vector<DirectSSHAuthenticationParser::Event> DirectSSHAuthenticationParser::consume(ByteView data) {
    if (invalid_) return {};
    received_ += data.size();
    // Counts every byte since construction, and is tested before buffering, so an oversized chunk
    // never reaches pending_.
    if (received_ > kMaximumOutput) return fail();
    append(pending_, data);

    std::vector<Event> events;
    for (;;) {
        auto lineFeed = std::find(pending_.begin(), pending_.end(), std::uint8_t{'\n'});
        if (lineFeed == pending_.end()) break;
        std::string line(pending_.begin(), lineFeed);
        pending_.erase(pending_.begin(), lineFeed + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaximumLine) return fail();
        if (!pairing::transport::isValidUtf8(line)) return fail();
        // Matches anywhere in the line, so an accepted message with other text in front of it
        // fails the prefix test below instead of being skipped.
        if (line.find("Accepted ") == std::string::npos) continue;

        if (fingerprint_) return fail();
        if (!line.starts_with(prefix_)) return fail();
        const std::string digest = line.substr(prefix_.size());
        if (digest.size() != kFingerprintCharacters ||
            !std::all_of(digest.begin(), digest.end(), fingerprintCharacter)) {
            return fail();
        }
        // 43 characters plus one pad make 44, which is 11 groups of 4 and decodes to 33 - 1 = 32
        // bytes, the size of a SHA-256 digest.
        const auto decoded = base64Decode(digest + "=");
        if (!decoded || decoded->size() != 32) return fail();
        fingerprint_ = "SHA256:" + digest;
        events.push_back(Event::accepted(*fingerprint_));
    }
    // Bounds the unfinished rest; a CR still waiting for its LF counts here, unlike in a finished
    // line.
    if (pending_.size() > kMaximumLine) return fail();
    return events;
}

bool DirectExternalAccessNoticePolicy::shouldNotify(const Uuid& deviceID, std::string_view sourceAddress, double now) {
    if (!std::isfinite(now)) return false;
    if (sourceAddress.empty() || sourceAddress.size() > kMaximumAddress) return false;
    // A notice posted at 1000 has expired at 2800, as 1800 < 1800 is false. Entries later than now
    // go too, so a clock that went back cannot silence a key.
    std::erase_if(notices_, [now](const auto& entry) {
        const double time = entry.second;
        return !(time <= now && now - time < kInterval);
    });
    Key key{deviceID, std::string(sourceAddress)};
    // The stored time is left alone, so refused repeats do not prolong the interval.
    if (notices_.contains(key)) return false;
    if (notices_.size() >= kMaximumKeys) {
        auto oldest = std::min_element(notices_.begin(), notices_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        notices_.erase(oldest);
    }
    notices_[std::move(key)] = now;
    return true;
}

}  // namespace tovrelin::ssh_access
