// Turning the JSON that an AI tool's hook hands over into a task event.

#include <cmath>

#include "base/clock.h"
#include "terminal/task_push_protocol.h"

namespace tovrelin::terminal {

namespace {

const Json* member(const Json& object, std::string_view key) {
    auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

bool memberIsText(const Json& object, std::string_view key, std::initializer_list<std::string_view> texts) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    for (std::string_view candidate : texts) {
        if (text == candidate) return true;
    }
    return false;
}

bool isNonZeroWholeNumber(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    if (value.is_number_float()) {
        double number = value.get<double>();
        return std::isfinite(number) && std::trunc(number) == number && number != 0;
    }
    return false;
}

std::optional<TaskPushKind> kindFor(const Json& object, TerminalTool tool) {
    const Json* eventName = member(object, "hook_event_name");
    std::string name = eventName != nullptr && eventName->is_string() ? eventName->get<std::string>() : std::string();

    if (name == "PermissionRequest") return TaskPushKind::approval;
    if (name == "Notification") {
        if (memberIsText(object, "notification_type", {"permission_prompt"})) return TaskPushKind::approval;
        if (memberIsText(object, "notification_type", {"idle_prompt", "elicitation_dialog"})) {
            return TaskPushKind::attention;
        }
        return std::nullopt;
    }
    if (name == "PreToolUse") {
        if (memberIsText(object, "tool_name", {"request_user_input", "AskUserQuestion"})) {
            return TaskPushKind::attention;
        }
        return std::nullopt;
    }
    // Only claude's Stop ends a turn; codex reports that through its notify program instead.
    if (name == "Stop") return tool == TerminalTool::claude ? std::optional(TaskPushKind::completed) : std::nullopt;
    if (name == "StopFailure" || name == "PostToolUseFailure") return TaskPushKind::error;
    if (name == "PostModelRequest") {
        if (memberIsText(object, "status", {"failed"})) return TaskPushKind::error;
        return std::nullopt;
    }
    if (name == "PostToolUse") {
        const Json* response = member(object, "tool_response");
        if (response == nullptr || !response->is_object()) return std::nullopt;
        const Json* isError = member(*response, "isError");
        if (isError != nullptr && isError->is_boolean() && isError->get<bool>()) return TaskPushKind::error;
        const Json* exitCode = member(*response, "exit_code");
        if (exitCode != nullptr && isNonZeroWholeNumber(*exitCode)) return TaskPushKind::error;
        return std::nullopt;
    }
    // Any other name, or none: codex's notify program says "agent-turn-complete".
    if (memberIsText(object, "type", {"agent-turn-complete"})) return TaskPushKind::completed;
    return std::nullopt;
}

std::optional<std::string> turnIDFor(const Json& object) {
    const Json* value = member(object, "turn_id");
    if (value == nullptr) value = member(object, "turn-id");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (!TaskPushEvent::validIdentifier(text)) return std::nullopt;
    return text;
}

}  // namespace

std::optional<TaskPushEvent> TaskPushEvent::fromHook(std::string_view sessionID, TerminalTool tool, ByteView data) {
    return fromHook(sessionID, tool, data, Clock::system().wallSinceReference(), Uuid::random());
}

std::optional<TaskPushEvent> TaskPushEvent::fromHook(std::string_view sessionID, TerminalTool tool, ByteView data,
                                                     double now, const Uuid& id) {
    if (data.size() > kMaximumHookDataBytes) throw TaskPushError::invalid("hook data larger than 1 MiB");
    // The parser refuses nesting past a fixed depth before building anything, so hostile input
    // cannot exhaust the stack.
    Json json = parseJson(data);
    if (!json.is_object() && !json.is_array()) throw JsonError("hook data must be a JSON object");
    if (!json.is_object()) throw TaskPushError::invalid("hook data is not a JSON object");

    auto kind = kindFor(json, tool);
    if (!kind) return std::nullopt;
    auto turnID = turnIDFor(json);
    if (!TerminalSession::isManagedID(sessionID)) throw TaskPushError::invalid("not a managed session id");
    return TaskPushEvent(std::string(sessionID), *kind, std::move(turnID), now, id);
}

}  // namespace tovrelin::terminal
