#pragma once
// Task events: what a hook of an AI tool in a managed tmux session reports, how it is checked,
// and the repeat suppression applied before a notification is built.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/uuid.h"
#include "terminal/terminal_session.h"

namespace tovrelin::terminal {

enum class TaskPushErrorCase { invalid, unavailable };

// The error of every task and notification operation: `invalid` for input that breaks a rule,
// `unavailable` for a resource that cannot be used (storage, a full queue, a missing file or key).
class TaskPushError : public CaseError<TaskPushErrorCase> {
public:
    using CaseError::CaseError;
    static TaskPushError invalid(const std::string& why) { return TaskPushError(TaskPushErrorCase::invalid, why); }
    static TaskPushError unavailable(const std::string& why) {
        return TaskPushError(TaskPushErrorCase::unavailable, why);
    }
};

class TaskPushKind {
public:
    enum Case : std::uint8_t { approval, attention, completed, error };

    constexpr TaskPushKind(Case value) : case_(value) {}  // NOLINT: used like the enumeration it wraps

    static const std::array<TaskPushKind, 4>& allCases();
    static std::optional<TaskPushKind> fromRawValue(std::string_view text);  // exact, case-sensitive
    std::string_view rawValue() const;
    Case value() const { return case_; }
    // The alert text of a push notification: fixed English, whatever the UI language.
    std::string_view body() const;

    friend bool operator==(TaskPushKind, TaskPushKind) = default;

private:
    Case case_;
};

struct TaskPushEvent {
    Uuid id;
    std::string sessionID;  // managed session id of the tmux session the tool runs in
    TaskPushKind kind = TaskPushKind::completed;
    std::optional<std::string> turnID;
    double createdAt = 0;  // seconds since 2001-01-01 00:00:00 UTC

    // The checked constructor: a managed session id and, when given, a valid turn id; else
    // TaskPushError::invalid. The date is taken as given.
    TaskPushEvent(std::string sessionID, TaskPushKind kind, std::optional<std::string> turnID, double now, Uuid id);

    // Managed session id, valid turn id, and createdAt within [now - 300 s, now + 30 s].
    void validate(double now) const;

    // 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
    static bool validIdentifier(std::string_view text);

    // Maps one hook's JSON (at most 1 MiB) to an event, or nullopt when it calls for no
    // notification. Throws TaskPushError::invalid or the parser's JsonError.
    static std::optional<TaskPushEvent> fromHook(std::string_view sessionID, TerminalTool tool, ByteView data);
    static std::optional<TaskPushEvent> fromHook(std::string_view sessionID, TerminalTool tool, ByteView data,
                                                 double now, const Uuid& id);

    // The push notification body for a device's home id (canonical Base64 of 32 bytes): compact
    // JSON with the alert and the fields the device routes by. Checks the home id and that the
    // session is managed (TaskPushError::invalid); the rest is for validate() to check first.
    Bytes payload(std::string_view homeID) const;

    // The record's JSON form; decoding checks types and the kind only (JsonError otherwise).
    Json toJson() const;
    static TaskPushEvent fromJson(const Json& json);

    friend bool operator==(const TaskPushEvent&, const TaskPushEvent&) = default;

private:
    struct Unchecked {};
    TaskPushEvent(Unchecked) {}
};

inline constexpr std::size_t kMaximumHookDataBytes = 1'048'576;

// In-memory suppression of repeated events; its owner keeps it and passes the current date.
struct TaskPushDeduplicator {
    std::map<std::string, double> recent;    // key -> when an event with it was last let through
    std::map<std::string, Uuid> letThrough;  // key -> id of that event

    bool shouldDeliver(const TaskPushEvent& event, double now);
};

}  // namespace tovrelin::terminal

template <>
struct std::hash<tovrelin::terminal::TaskPushKind> {
    std::size_t operator()(tovrelin::terminal::TaskPushKind kind) const noexcept {
        return std::hash<std::string_view>()(kind.rawValue());
    }
};
