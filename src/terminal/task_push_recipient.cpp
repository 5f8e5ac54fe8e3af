/*
 * Checks device registrations, converts them to and from JSON, and files them in the store under
 * names built from the installation id. A registration travels as one quoted Base64 argument made
 * by the command builders. Decoding checks little, so the two store functions validate again, then
 * require an SSH connection over the device tunnel, then count the existing files, and write last.
 * Push and direct registrations follow the same path but differ in how strictly the address is
 * read and in what is removed afterwards. Routes and push payloads share the home id check and
 * refuse session ids that are not managed.
 */
#include "terminal/task_push_recipient.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/base64.h"

namespace tovrelin::terminal {

namespace {

// Push files and direct files are counted apart, so each kind has its own 64 places.
constexpr std::size_t kMaximumRecipients = 64;
constexpr std::string_view kTopicPrefix = "dev.tovrelin.ios.team";

// The pieces are views into the text, so the text must outlive them. With keepEmpty, "10..77.88.7"
// splits at the dots into five pieces, one of them empty; without it the empty one is dropped and
// four remain.
std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The bound includes the size itself so that a trailing separator still yields a last empty
    // piece: for "a." the second round starts at 2, finds nothing and takes the empty rest. Empty
    // text gives one empty piece the same way when keepEmpty is set.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (keepEmpty || end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Decimal with an optional "+" and leading zeros, as an unsigned 8-bit number.
std::optional<unsigned> parseOctet(std::string_view text) {
    // A lone "+" leaves empty text, which the next check refuses.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A run of digits too long for the type comes back as a range error instead of wrapping, while
    // "256" parses and fails on the last condition.
    if (error != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
    return value;
}

// The device tunnel: client 10.77.88.2 ... .33 talking to 10.77.88.1 port 22. Returns the client field.
std::string tunnelClient(std::string_view sshConnection, bool strictAddress) {
    // Dropping empty fields makes several spaces count as one. The fields are client address,
    // client port, server address and server port, so the last two identify the tunnel's own end.
    std::vector<std::string_view> fields = split(sshConnection, ' ', false);
    if (fields.size() != 4 || fields[2] != "10.77.88.1" || fields[3] != "22") {
        throw TaskPushError::invalid("not a connection over the device tunnel");
    }
    std::string_view client = fields[0];
    std::vector<std::string_view> parts = split(client, '.', strictAddress);
    std::optional<unsigned> host;
    // The host stays empty when the count or the first three parts differ, and the next line
    // refuses it. The parts are compared as text, so "010" is not accepted for "10" even in the
    // lenient mode.
    if (parts.size() == 4 && parts[0] == "10" && parts[1] == "77" && parts[2] == "88") host = parseOctet(parts[3]);
    if (!host || *host < 2 || *host > 33) throw TaskPushError::invalid("not a device address of the tunnel");
    if (strictAddress && client != "10.77.88." + std::to_string(*host)) {
        throw TaskPushError::invalid("not a device address of the tunnel");
    }
    return std::string(client);
}

// The names must be sorted, which TaskPushStore::names ensures, or the binary search could miss an
// entry. With 64 files stored, a new name is refused, but a name already in the list passes
// because writing it replaces a file and adds none.
bool hasRoomFor(const std::vector<std::string>& names, const std::string& name) {
    return names.size() < kMaximumRecipients || std::binary_search(names.begin(), names.end(), name);
}

}  // namespace

// Encoding the bytes again catches texts that decode to the right length but are not the one
// standard spelling. The 43rd character of such a text carries four data bits and two spare ones,
// so several characters there could stand for the same bytes. One spelling per value matters
// because tokens are compared as text.
bool isCanonicalBase64Of32Bytes(std::string_view text) {
    auto bytes = base64Decode(text);
    return bytes && bytes->size() == 32 && base64Encode(*bytes) == text;
}

TaskPushRegistration TaskPushRegistration::checked(const Uuid& installationID, std::string token,
                                                   Environment environment, std::string homeID, std::string topic) {
    TaskPushRegistration registration{installationID, std::move(token), environment, std::move(homeID),
                                      std::move(topic)};
    registration.validate();
    return registration;
}

void TaskPushRegistration::validate() const {
    if (token.size() < 64 || token.size() > 512) throw TaskPushError::invalid("push token length");
    // Two digits make one byte, so an odd count cannot be whole bytes.
    if (token.size() % 2 != 0) throw TaskPushError::invalid("push token length is odd");
    if (!std::all_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        throw TaskPushError::invalid("push token is not lower-case hexadecimal");
    }
    if (!isCanonicalBase64Of32Bytes(homeID)) throw TaskPushError::invalid("home id is not Base64 of 32 bytes");
    // A topic shorter than the prefix gives a shorter substring and simply compares unequal. The
    // prefix on its own passes.
    if (topic.substr(0, kTopicPrefix.size()) != kTopicPrefix) throw TaskPushError::invalid("push topic prefix");
    if (topic.size() > 100) throw TaskPushError::invalid("push topic too long");
    if (!std::all_of(topic.begin(), topic.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); })) {
        throw TaskPushError::invalid("push topic characters");
    }
}

std::optional<TaskPushRegistration::Environment> TaskPushRegistration::environmentFromText(std::string_view text) {
    if (text == "development") return Environment::development;
    if (text == "production") return Environment::production;
    return std::nullopt;
}

std::string_view TaskPushRegistration::environmentText(Environment environment) {
    return environment == Environment::development ? "development" : "production";
}

Json TaskPushRegistration::toJson() const {
    return Json{{"installationID", installationID.string()},
                {"token", token},
                {"environment", std::string(environmentText(environment))},
                {"homeID", homeID},
                {"topic", topic}};
}

// The result may still break the rules of validate, for example with a token of two digits, so a
// caller has to validate it before relying on it, as registerPush does.
TaskPushRegistration TaskPushRegistration::fromJson(const Json& json) {
    JsonObjectReader reader(json, "registration");
    TaskPushRegistration registration;
    registration.installationID = reader.uuid("installationID");
    registration.token = reader.string("token");
    std::string environment = reader.string("environment");
    auto parsed = environmentFromText(environment);
    // An unknown environment is a decoding error, not a TaskPushError, because there is no
    // enumerator to store for validate to judge later.
    if (!parsed) throw JsonError("registration.environment is not known: " + environment);
    registration.environment = *parsed;
    registration.homeID = reader.string("homeID");
    registration.topic = reader.string("topic");
    return registration;
}

TaskDirectRegistration TaskDirectRegistration::checked(const Uuid& installationID, std::string homeID,
                                                       std::string token) {
    TaskDirectRegistration registration{installationID, std::move(homeID), std::move(token)};
    registration.validate();
    return registration;
}

// Once the lengths match, the loop has no early exit. Each pair of characters is combined with
// XOR, which gives zero only for equal ones, and a bit once set in the result stays set, so the
// place of a mismatch does not change the running time.
bool TaskDirectRegistration::matchesToken(std::string_view candidate) const {
    if (candidate.size() != token.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(token[i] ^ candidate[i]);
    }
    return difference == 0;
}

// Both checks read the strings before they are moved into the result.
TaskPushRoute TaskPushRoute::checked(std::string homeID, std::string sessionID) {
    if (!isCanonicalBase64Of32Bytes(homeID)) throw TaskPushError::invalid("home id is not Base64 of 32 bytes");
    if (!TerminalSession::isManagedID(sessionID)) throw TaskPushError::invalid("not a managed session id");
    return {std::move(homeID), std::move(sessionID)};
}

TaskPushRoute TaskPushRoute::fromJson(const Json& json) {
    JsonObjectReader reader(json, "route");
    return {reader.string("homeID"), reader.string("sessionID")};
}

std::string_view TaskPushKind::body() const {
    switch (case_) {
        case approval: return "A task needs your approval. Open Tovrelin to respond.";
        case attention: return "A task needs your input. Open Tovrelin to continue.";
        case completed: return "A task has finished responding. Open Tovrelin to view it.";
        case error: return "A task encountered an error. Open Tovrelin to check it.";
    }
    // Reached only if the value matches none of the cases above. Leaving out a default label lets
    // the compiler warn when a new enumerator has no text.
    return "A task encountered an error. Open Tovrelin to check it.";
}

// The session id comes from the event and the home id from the caller, so both are checked here,
// right before they go into the payload. The alert text is one of a few fixed sentences chosen by
// kind, so nothing specific to the task appears in it.
Bytes TaskPushEvent::payload(std::string_view homeID) const {
    if (!isCanonicalBase64Of32Bytes(homeID)) throw TaskPushError::invalid("home id is not Base64 of 32 bytes");
    if (!TerminalSession::isManagedID(sessionID)) throw TaskPushError::invalid("not a managed session id");
    // The "aps" object is the part the push service and the system read; the thread id groups the
    // notifications of one session. The app's own fields go beside it under a separate key.
    Json aps{{"alert", {{"title", "Tovrelin"}, {"body", std::string(kind.body())}}},
             {"sound", "default"},
             {"thread-id", sessionID}};
    Json tovrelin{{"homeID", std::string(homeID)},
                  {"sessionID", sessionID},
                  {"eventID", id.string()},
                  {"kind", std::string(kind.rawValue())}};
    return writeJsonBytes(Json{{"aps", std::move(aps)}, {"tovrelin", std::move(tovrelin)}});
}

void TaskDirectRegistration::validate() const {
    if (!isCanonicalBase64Of32Bytes(homeID)) throw TaskPushError::invalid("home id is not Base64 of 32 bytes");
    if (!isCanonicalBase64Of32Bytes(token)) throw TaskPushError::invalid("token is not Base64 of 32 bytes");
}

Json TaskDirectRegistration::toJson() const {
    return Json{{"installationID", installationID.string()}, {"homeID", homeID}, {"token", token}};
}

TaskDirectRegistration TaskDirectRegistration::fromJson(const Json& json) {
    JsonObjectReader reader(json, "registration");
    return {reader.uuid("installationID"), reader.string("homeID"), reader.string("token")};
}

void registerPush(const TaskPushStore& store, const TaskPushRegistration& registration, std::string_view sshConnection,
                  double now) {
    registration.validate();
    // The lenient reading accepts forms such as "10.77.88.+7", and the text is stored as it came.
    std::string address = tunnelClient(sshConnection, false);
    std::string name = "recipient-" + registration.installationID.string() + ".json";
    if (!hasRoomFor(store.names("recipient-"), name)) throw TaskPushError::unavailable("too many recipients");
    store.write(TaskPushRecipient{registration, address, now}, name);
}

// The direct file is written before the push files are removed, so a failed write leaves the
// installation's push registration in place.
void registerDirect(const TaskPushStore& store, const TaskDirectRegistration& registration,
                    std::string_view sshConnection, double now) {
    registration.validate();
    std::string address = tunnelClient(sshConnection, true);
    std::string id = registration.installationID.string();
    std::string name = "direct-" + id + ".json";
    std::vector<std::string> names = store.names("direct-");
    // Names such as "direct-binding-x.json" also start with "direct-" and would otherwise use up
    // places. Erasing keeps the remaining order, which the binary search in hasRoomFor needs.
    std::erase_if(names, [](const std::string& n) { return n.starts_with("direct-binding-"); });
    if (!hasRoomFor(names, name)) throw TaskPushError::unavailable("too many direct recipients");
    store.write(TaskDirectRecipient{registration, address, now}, name);
    // Removing a missing file is not an error, so an installation that had no push registration
    // passes through here as well.
    store.remove("recipient-" + id + ".json");
    store.remove("binding-" + id + ".json");
}

// Validation comes first so that a broken registration fails here and not on the far side of the
// connection. Base64 has no quotes or white space, so the JSON survives the shell as a single
// argument.
std::string TerminalCommands::registerPush(const TaskPushRegistration& registration) {
    registration.validate();
    return TerminalCommands::quote(pushBridgePath) + " register " +
           TerminalCommands::quote(base64Encode(toBytes(writeJson(registration.toJson()))));
}

std::string TerminalCommands::registerDirect(const TaskDirectRegistration& registration) {
    registration.validate();
    return TerminalCommands::quote(pushBridgePath) + " register-direct " +
           TerminalCommands::quote(base64Encode(toBytes(writeJson(registration.toJson()))));
}

// An id needs no JSON wrapping, so it is passed as its plain text.
std::string TerminalCommands::unregisterPush(const Uuid& installationID) {
    return TerminalCommands::quote(pushBridgePath) + " unregister " + TerminalCommands::quote(installationID.string());
}

}  // namespace tovrelin::terminal
