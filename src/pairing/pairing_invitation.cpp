/*
 * Turns a pairing invitation into JSON text or a web link, and reads either one back. On the way
 * out, link() wraps encoded(), which validates before it writes toJson(). On the way in, decode()
 * picks the form by the first character, and a link passes through ParsedURL::parse and decodeLink
 * before its payload reaches decodeJson. Both forms therefore end in the same member reads and the
 * same validate(). No state is kept between calls, and the caller supplies the current time as a
 * number or a clock.
 */
#include "pairing/pairing_invitation.h"

#include <cmath>

#include "base/base64.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_ssh.h"
#include "pairing/transport/pairing_validation.h"
#include "pairing/transport/unicode_text.h"

namespace tovrelin::pairing {

using namespace pairing::transport;

namespace {

// Spelled out for ASCII because the <cctype> versions depend on the locale and are undefined for
// negative char values. Here a non-ASCII byte is simply false.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a %XX escape.
bool validComponent(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two characters must follow the percent sign: "%4" has size 2, so 0 + 2 >= 2 refuses
            // it, while "%41" passes. The test also keeps the two reads below inside the text.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            // Two here plus one from the loop's own increment step over the whole escape. The
            // escape is checked but not decoded, so the parsed fields still hold it as written.
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos) return false;
    }
    // Empty text passes, so a caller that needs a non-empty part has to check that itself.
    return true;
}

// Changes ASCII letters only and leaves other bytes alone, whatever the locale.
std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::optional<ParsedURL> ParsedURL::parse(std::string_view text) {
    ParsedURL url;
    std::string_view rest = text;

    // A colon ends the scheme only if it comes before the first "/", "?" or "#". In "/a:b" the
    // slash is at 0 and the colon at 2, so there is no scheme and the colon stays in the path.
    const std::size_t colon = rest.find(':');
    const std::size_t firstDelimiter = rest.find_first_of("/?#");
    if (colon != std::string_view::npos && colon > 0 &&
        (firstDelimiter == std::string_view::npos || colon < firstDelimiter)) {
        const std::string_view scheme = rest.substr(0, colon);
        if (!isAlpha(scheme[0])) return std::nullopt;
        for (char c : scheme) {
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        }
        url.scheme = std::string(scheme);
        rest.remove_prefix(colon + 1);
    }

    // The order of the cuts matters. A fragment may contain "?" and "/", and a query may contain
    // "/", so the fragment goes first, then the query, then the authority. The split is at the
    // first "#", so a second one lands in the fragment and fails its check.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        const std::string_view fragment = rest.substr(hash + 1);
        if (!validComponent(fragment, ":@/?")) return std::nullopt;
        url.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (!validComponent(query, ":@/?")) return std::nullopt;
        url.query = std::string(query);
        rest = rest.substr(0, question);
    }
    // Without "//" there is no authority: the host stays empty and all that is left is taken as
    // the path.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // substr() throws when its start is past the end, so a missing slash needs its own branch.
        // On the line above, npos is only a length and means everything.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // Splitting at the last "@" leaves an earlier one in the user part, where the check
        // refuses it. The user part is dropped afterwards.
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            if (!validComponent(authority.substr(0, at), ":")) return std::nullopt;
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        std::string_view port;
        // Inside brackets a colon belongs to the host. "[::1]:80" has its closing bracket at 4,
        // which gives the host "::1" and the port "80".
        if (authority.starts_with("[")) {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(1, close - 1);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port = after.substr(1);
            }
            if (host.empty() || !validComponent(host, ":")) return std::nullopt;
        } else {
            // Without brackets only the last colon can start a port. "a:b:1" leaves "a:b" as the
            // host, which is refused because no extra characters are allowed there.
            if (const std::size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
                host = authority.substr(0, portColon);
                port = authority.substr(portColon + 1);
            }
            if (!validComponent(host, "")) return std::nullopt;
        }
        // The port must be digits or empty, and it is not stored, so callers cannot tell which
        // port a link named.
        for (char c : port) {
            if (!isDigit(c)) return std::nullopt;
        }
        url.host = std::string(host);
    }
    if (!validComponent(rest, ":@/")) return std::nullopt;
    url.path = std::string(rest);
    return url;
}

// The strings are taken by value and moved, so temporaries are not copied. type and version come
// from their member initialisers.
DirectPairingInvitation DirectPairingInvitation::make(const Uuid& macID, std::string name, std::string username,
                                                      std::string hostPublicKey, std::string host, std::uint16_t port,
                                                      std::string certificateSHA256, std::string token,
                                                      double expiresAt) {
    DirectPairingInvitation invitation;
    invitation.macID = macID;
    invitation.name = std::move(name);
    invitation.username = std::move(username);
    invitation.hostPublicKey = std::move(hostPublicKey);
    invitation.host = std::move(host);
    invitation.port = port;
    invitation.certificateSHA256 = std::move(certificateSHA256);
    invitation.token = std::move(token);
    invitation.expiresAt = expiresAt;
    return invitation;
}

// Fields are checked before the time, so an invitation that is both malformed and out of date
// reports invalid.
void DirectPairingInvitation::validate(double now) const {
    if (type != kType || version != 1 || !PairingValidation::name(name) || !PairingValidation::privateIPv4(host) ||
        port <= 1023 || !PairingValidation::key(token) || !PairingValidation::key(certificateSHA256) ||
        !PairingSSH::validDeviceKey(hostPublicKey)) {
        throw PairingError::invalid();
    }
    // The user name has no check of its own here. It is checked by building a temporary
    // PairingSSHHost, which also takes the fingerprint of the host key.
    const auto fingerprint = PairingSSH::fingerprint(hostPublicKey);
    if (!fingerprint) throw PairingError::invalid();
    PairingSSHHost{username, {*fingerprint}}.validate();
    // The comparisons are negated so that a NaN `now` is refused too. With `now` = 1000, an expiry
    // of 1000 fails, 1310 passes and 1310.5 fails.
    if (!std::isfinite(expiresAt) || !(expiresAt > now) || !(expiresAt <= now + kMaximumLifetime)) {
        throw PairingError::expired();
    }
}

// The member names must stay the same as those decodeJson() asks for, or an invitation could no
// longer be read back.
Json DirectPairingInvitation::toJson() const {
    return Json{{"type", type},   {"version", version},    {"macID", macID.string()},
                {"name", name},   {"username", username},  {"hostPublicKey", hostPublicKey},
                {"host", host},   {"port", port},          {"certificateSHA256", certificateSHA256},
                {"token", token}, {"expiresAt", expiresAt}};
}

std::string DirectPairingInvitation::encoded(const Clock& clock) const {
    validate(clock.wallSinceReference());
    return writeJson(toJson());
}

std::string DirectPairingInvitation::link(const Clock& clock) const {
    // "1." is the prefix that decodeLink() demands. The payload sits in the fragment, which
    // browsers do not send to the server when they open a link.
    return "https://" + std::string(linkHost) + std::string(linkPath) + "#1." +
           base64UrlEncode(toBytes(encoded(clock)));
}

DirectPairingInvitation DirectPairingInvitation::decode(std::string_view scanned, double now) {
    // Trimming comes first so that leading blanks cannot hide the "{", and so that surrounding
    // whitespace does not count towards the size limits.
    const std::string_view trimmed = trimWhitespaceAndNewlines(scanned);
    if (trimmed.starts_with("{")) return decodeJson(trimmed, now);
    // This limit is for links only, as JSON text has its own in decodeJson(). Anything that does
    // not start with "{" is treated as a link, so "42" parses as a bare path and is then refused
    // for its missing scheme.
    if (trimmed.size() > kMaximumScanned) throw PairingError::invalid();
    const auto url = ParsedURL::parse(trimmed);
    if (!url) throw PairingError::invalid();
    return decodeLink(*url, now);
}

DirectPairingInvitation DirectPairingInvitation::decodeJson(std::string_view text, double now) {
    // Checked in bytes before parsing, which bounds the work the parser can be given.
    if (text.size() > kMaximumJson) throw PairingError::invalid();
    const Json json = parseJson(text);
    // An array is reported as a PairingError, while other non-objects such as 42 give a JsonError
    // below.
    if (json.is_array()) throw PairingError::invalid();
    // Only objects and arrays may stand at the top level.
    if (!json.is_object())
        throw JsonError("invalid JSON: a top-level " + std::string(json.type_name()) + " is not allowed");
    // A text that carries a private key was made by something that should never have had one.
    if (json.contains("privateKey")) throw PairingError::invalid();

    // Members that are not asked for here are ignored, so a text with additional ones still
    // decodes.
    JsonObjectReader reader(json);
    DirectPairingInvitation invitation;
    invitation.type = reader.string("type");
    invitation.version = reader.integer("version");
    invitation.macID = reader.uuid("macID");
    invitation.name = reader.string("name");
    invitation.username = reader.string("username");
    invitation.hostPublicKey = reader.string("hostPublicKey");
    invitation.host = reader.string("host");
    // The range is checked before the cast, which would otherwise wrap 70000 to 4464. Ports up to
    // 1023 pass here and are refused by validate().
    invitation.port = static_cast<std::uint16_t>(reader.integer("port", 0, 65535));
    invitation.certificateSHA256 = reader.string("certificateSHA256");
    invitation.token = reader.string("token");
    invitation.expiresAt = reader.number("expiresAt");
    invitation.validate(now);
    return invitation;
}

DirectPairingInvitation DirectPairingInvitation::decodeLink(const ParsedURL& link, double now) {
    // Only the link's host is lowered, so linkHost itself must be lower case to match. The scheme
    // is compared exactly.
    if (link.scheme != "https" || toLower(link.host) != linkHost) throw PairingError::invalid();
    if (link.path != "/pair" && link.path != "/pair/") throw PairingError::invalid();
    // The presence test must come first because the others read the fragment. The limit includes
    // the "1.", which leaves 4198 characters of payload.
    if (!link.fragment || !link.fragment->starts_with("1.") || link.fragment->size() > kMaximumFragment) {
        throw PairingError::invalid();
    }
    std::string payload = link.fragment->substr(2);
    // Maps the URL alphabet back to standard base64 and restores the padding the link leaves out:
    // a payload of 6 characters gains "==".
    for (char& c : payload) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (payload.size() % 4 != 0) payload += '=';
    const auto bytes = base64Decode(payload);
    if (!bytes) throw PairingError::invalid();
    // decodeJson() applies its own limit to the decoded bytes. It is the tighter one: 4198
    // characters decode to 3148 bytes, but 3072 is the most it takes.
    return decodeJson(repairUtf8(*bytes), now);
}

}  // namespace tovrelin::pairing
