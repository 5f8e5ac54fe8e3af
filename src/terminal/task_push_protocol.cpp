#include "terminal/task_push_protocol.h"

namespace tovrelin::terminal {

namespace {

constexpr double kFutureAllowance = 30;
constexpr double kPastAllowance = 300;
constexpr double kLongestWindow = 300;

}  // namespace

const std::array<TaskPushKind, 4>& TaskPushKind::allCases() {
    static const std::array<TaskPushKind, 4> cases{approval, attention, completed, error};
    return cases;
}

std::optional<TaskPushKind> TaskPushKind::fromRawValue(std::string_view text) {
    for (TaskPushKind kind : allCases()) {
        if (kind.rawValue() == text) return kind;
    }
    return std::nullopt;
}

std::string_view TaskPushKind::rawValue() const {
    switch (case_) {
        case approval: return "approval";
        case attention: return "attention";
        case completed: return "completed";
        case error: return "error";
    }
    return "error";
}

TaskPushEvent::TaskPushEvent(std::string sessionID, TaskPushKind kind, std::optional<std::string> turnID, double now,
                             Uuid id)
    : id(id), sessionID(std::move(sessionID)), kind(kind), turnID(std::move(turnID)), createdAt(now) {
    if (!TerminalSession::isManagedID(this->sessionID)) throw TaskPushError::invalid("not a managed session id");
    if (this->turnID && !validIdentifier(*this->turnID)) throw TaskPushError::invalid("invalid turn id");
}

void TaskPushEvent::validate(double now) const {
    if (!TerminalSession::isManagedID(sessionID)) throw TaskPushError::invalid("not a managed session id");
    if (turnID && !validIdentifier(*turnID)) throw TaskPushError::invalid("invalid turn id");
    if (createdAt > now + kFutureAllowance) throw TaskPushError::invalid("event dated in the future");
    if (createdAt < now - kPastAllowance) throw TaskPushError::invalid("event too old");
}

bool TaskPushEvent::validIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

Json TaskPushEvent::toJson() const {
    Json json = Json::object();
    json["id"] = id.string();
    json["sessionID"] = sessionID;
    json["kind"] = std::string(kind.rawValue());
    if (turnID) json["turnID"] = *turnID;
    json["createdAt"] = createdAt;
    return json;
}

TaskPushEvent TaskPushEvent::fromJson(const Json& json) {
    JsonObjectReader reader(json, "event");
    TaskPushEvent event{Unchecked{}};
    event.id = reader.uuid("id");
    event.sessionID = reader.string("sessionID");
    std::string kindText = reader.string("kind");
    auto kind = TaskPushKind::fromRawValue(kindText);
    if (!kind) throw JsonError("event.kind is not a known kind: " + kindText);
    event.kind = *kind;
    event.turnID = reader.optionalString("turnID");
    event.createdAt = reader.number("createdAt");
    return event;
}

bool TaskPushDeduplicator::shouldDeliver(const TaskPushEvent& event, double now) {
    // Entries dated after now (the clock went back) stay until they age out normally.
    std::erase_if(recent, [now](const auto& entry) { return now - entry.second >= kLongestWindow; });
    std::erase_if(letThrough, [this](const auto& entry) { return !recent.contains(entry.first); });

    std::string key = event.sessionID;
    key.append(":").append(event.kind.rawValue()).append(":").append(event.turnID.value_or(""));
    double window = event.turnID ? 300 : (event.kind == TaskPushKind::error ? 60 : 10);

    auto found = recent.find(key);
    // A suppressed repeat leaves the date alone, so repeats cannot stretch the window.
    if (found != recent.end() && now - found->second < window) {
        // The very event that was let through, prepared again because its job was dropped (a
        // device was revoked or registered anew), is no repeat: the remaining devices still need it.
        auto id = letThrough.find(key);
        return id != letThrough.end() && id->second == event.id;
    }
    recent[key] = now;
    letThrough[key] = event.id;
    return true;
}

}  // namespace tovrelin::terminal
