/*
 * Builds, checks, writes and reads the JSON lines of the direct task channel. Outgoing messages go
 * through frame, which validates, serialises, checks the length and adds the newline. Incoming
 * bytes go through the framer's receive, which buffers them, cuts at each newline, decodes with
 * fromJson and then validates. Decoding checks shape only, so a message taken straight from
 * fromJson still needs validate. The liveness record at the end is independent of the framing and
 * keeps its own state.
 */
#include "terminal/task_direct_protocol.h"

#include <charconv>
#include <cmath>

#include "base/clock.h"

namespace tovrelin::terminal {

namespace {

void require(bool condition, const char* why) {
    if (!condition) throw TaskPushError::invalid(why);
}

}  // namespace

// Out of line: inlined copies of an empty optional event trip a false uninitialised warning.
TaskDirectMessage::TaskDirectMessage(Kind kind, std::optional<TaskDirectRegistration> registration,
                                     std::optional<TaskPushEvent> event, std::optional<Uuid> id)
    : kind(kind), registration(std::move(registration)), event(std::move(event)), id(id) {}

// Searches through kindText, so each spelling is written in one place. A new kind must also join
// this list, or its text would be read as unknown.
std::optional<TaskDirectMessage::Kind> TaskDirectMessage::kindFromText(std::string_view text) {
    for (Kind kind : {Kind::hello, Kind::welcome, Kind::ping, Kind::pong, Kind::event, Kind::ack}) {
        if (kindText(kind) == text) return kind;
    }
    return std::nullopt;
}

std::string_view TaskDirectMessage::kindText(Kind kind) {
    switch (kind) {
        case Kind::hello: return "hello";
        case Kind::welcome: return "welcome";
        case Kind::ping: return "ping";
        case Kind::pong: return "pong";
        case Kind::event: return "event";
        case Kind::ack: return "ack";
    }
    return "ack";
}

// Presence is checked before the registration or event is dereferenced, so those accesses never
// touch an empty optional.
void TaskDirectMessage::validate(double now) const {
    switch (kind) {
        case Kind::hello:
            require(registration.has_value(), "hello without a registration");
            require(!event, "hello with an event");
            require(!id, "hello with an id");
            registration->validate();
            return;
        case Kind::welcome:
        case Kind::ack:
            require(id.has_value(), "message without its id");
            require(!event, "message with an event");
            require(!registration, "message with a registration");
            return;
        case Kind::ping:
        case Kind::pong:
            require(!id, "message with an id");
            require(!event, "message with an event");
            require(!registration, "message with a registration");
            return;
        case Kind::event:
            require(event.has_value(), "event message without its event");
            require(!registration, "event message with a registration");
            require(!id, "event message with an id");
            event->validate(now);
            return;
    }
}

// Absent fields are left out rather than written as null.
Json TaskDirectMessage::toJson() const {
    Json json{{"kind", std::string(kindText(kind))}};
    if (registration) json["registration"] = registration->toJson();
    if (event) json["event"] = event->toJson();
    if (id) json["id"] = id->string();
    return json;
}

TaskDirectMessage TaskDirectMessage::fromJson(const Json& json) {
    JsonObjectReader reader(json, "message");
    std::string kindName = reader.string("kind");
    auto kind = kindFromText(kindName);
    if (!kind) throw JsonError("message.kind is not a known kind: " + kindName);
    std::optional<TaskDirectRegistration> registration;
    if (const Json* value = reader.optionalValue("registration"))
        registration = TaskDirectRegistration::fromJson(*value);
    std::optional<TaskPushEvent> event;
    if (const Json* value = reader.optionalValue("event")) event.emplace(TaskPushEvent::fromJson(*value));
    return TaskDirectMessage(*kind, std::move(registration), std::move(event), reader.optionalUuid("id"));
}

Bytes TaskDirectMessage::frame(double now) const {
    validate(now);
    // The limit applies before the newline is added, so the longest frame is 8193 bytes. The
    // framer measures lines the same way, without their newline.
    Bytes line = writeJsonBytes(toJson());
    if (line.size() > kMaximumLineBytes) throw TaskPushError::invalid("message longer than a line may be");
    line.push_back('\n');
    return line;
}

Bytes TaskDirectMessage::frame() const { return frame(Clock::system().wallSinceReference()); }

bool TaskDirectMessage::isDeviceAddress(std::string_view text) {
    constexpr std::string_view prefix = "10.77.88.";
    if (!text.starts_with(prefix)) return false;
    std::string_view last = text.substr(prefix.size());
    // Plain decimal only: the round trip below refuses "+", leading zeros and extra dots.
    unsigned value = 0;
    // Parsing must consume the whole rest: "2." stops at the dot and twenty nines overflow, so
    // both fail here. "02" parses as 2 and is refused by the final comparison with "2".
    auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), value);
    if (last.empty() || error != std::errc() || end != last.data() + last.size()) return false;
    if (value < 2 || value > 33) return false;
    return last == std::to_string(value);
}

std::vector<TaskDirectMessage> TaskDirectFramer::receive(ByteView chunk, double now) {
    // Checked before appending, so a refused chunk leaves the buffer as it was. After a successful
    // call at most 8192 bytes remain, so the next call holds at most 8192 + 32768 = 40960.
    if (chunk.size() > kMaximumChunkBytes) throw TaskPushError::invalid("chunk too large");
    buffer_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    std::vector<TaskDirectMessage> messages;
    for (;;) {
        std::size_t newline = buffer_.find('\n');
        if (newline == std::string::npos) {
            // Without this limit a peer that sends no newline could grow the buffer from call to
            // call.
            if (buffer_.size() > TaskDirectMessage::kMaximumLineBytes) {
                throw TaskPushError::invalid("line longer than allowed");
            }
            return messages;
        }
        // The newline's index equals the line's length, so 0 means an empty line and 8192 is the
        // longest accepted.
        if (newline == 0 || newline > TaskDirectMessage::kMaximumLineBytes) {
            throw TaskPushError::invalid(newline == 0 ? "empty line" : "line longer than allowed");
        }
        TaskDirectMessage message =
            TaskDirectMessage::fromJson(parseJson(std::string_view(buffer_).substr(0, newline)));
        message.validate(now);
        messages.push_back(std::move(message));
        // Erased last, because the parsed view points into the buffer and a line that throws must
        // stay at its front. Messages collected earlier in the same call are lost with the throw.
        buffer_.erase(0, newline + 1);
    }
}

std::vector<TaskDirectMessage> TaskDirectFramer::receive(ByteView chunk) {
    return receive(chunk, Clock::system().wallSinceReference());
}

void TaskDirectLiveness::received(double at) {
    lastResponse = at;
    alerted = false;
}

// Asking changes state: the call that returns true uses up the alert until received clears the
// flag. Before the first response there is no silence to measure, so the answer is false.
bool TaskDirectLiveness::shouldAlert(double at, double timeout) {
    if (!lastResponse) return false;
    // NaN anywhere makes the comparison false, which counts as too early.
    if (!(at - *lastResponse >= timeout)) return false;
    if (alerted) return false;
    alerted = true;
    return true;
}

}  // namespace tovrelin::terminal
