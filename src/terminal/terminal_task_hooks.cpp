// The start command with the tools' hooks wired to the bridge tool.

#include "base/json.h"
#include "terminal/terminal_session.h"

namespace tovrelin::terminal {

namespace {

using C = TerminalCommands;

// Events added here reach claude alone; codex takes its events from the list below.
constexpr std::string_view kClaudeHookEvents[] = {"PermissionRequest", "Notification",      "PreToolUse", "Stop",
                                                  "StopFailure",       "PostToolUseFailure"};
// This order is also the order of the overrides after the notify entry, which the test compares by
// index.
constexpr std::string_view kCodexHookEvents[] = {"PermissionRequest", "PreToolUse", "PostToolUse", "PostModelRequest"};

// One JSON string as codex's override syntax takes it: slashes and non-ASCII text stay as they are.
std::string codexJsonString(std::string_view text) {
    return writeJson(Json(std::string(text)), JsonWriteOptions{.sortedKeys = true, .escapeSlashes = false});
}

// The result is a shell command line, so the path and id are quoted. The tool is appended bare and
// must stay a plain word such as codex.
std::string hookCommand(std::string_view bridgePath, std::string_view sessionID, std::string_view tool) {
    return C::quote(bridgePath) + " hook " + C::quote(sessionID) + " " + std::string(tool);
}

// claude's --settings document: one command hook per event, each with a two-second time-out.
std::string claudeSettings(std::string_view bridgePath, std::string_view sessionID) {
    Json handler = Json::object();
    handler["type"] = "command";
    handler["command"] = hookCommand(bridgePath, sessionID, TerminalTool(TerminalTool::claude).rawValue());
    handler["timeout"] = 2;
    // The group has no matcher key, so in claude's hook format it is not narrowed to particular
    // tools.
    Json matcherGroup = Json::object();
    matcherGroup["hooks"] = Json::array({handler});
    Json events = Json::object();
    for (std::string_view event : kClaudeHookEvents) events[std::string(event)] = Json::array({matcherGroup});
    Json settings = Json::object();
    settings["hooks"] = std::move(events);
    return writeJson(settings, JsonWriteOptions{.sortedKeys = true, .escapeSlashes = true});
}

// None of these texts starts with exec, because the caller appends commands that read the tool's
// exit status.
std::string toolCommand(TerminalTool tool, std::string_view bridgePath, std::string_view sessionID) {
    switch (tool.value()) {
        case TerminalTool::codex: {
            std::string command = "codex";
            for (const std::string& item : CodexTaskHooks::overrides(bridgePath, sessionID)) {
                // Quoting keeps an override's brackets, quotes and spaces together as one argument
                // for the inner zsh.
                command.append(" -c ").append(C::quote(item));
            }
            return command;
        }
        case TerminalTool::claude: return "claude --settings " + C::quote(claudeSettings(bridgePath, sessionID));
        case TerminalTool::copilot: return "copilot";
        case TerminalTool::shell: return "/bin/zsh -l";
    }
    return "/bin/zsh -l";
}

}  // namespace

std::vector<std::string> CodexTaskHooks::overrides(std::string_view bridgePath, std::string_view sessionID) {
    std::vector<std::string> result;
    // These are separate program arguments, so the path is written as a JSON string without shell
    // quotes.
    result.push_back("notify=[" + codexJsonString(bridgePath) + "," + codexJsonString("notify") + "," +
                     codexJsonString(sessionID) + "," + codexJsonString("codex") + "]");
    // Shell quoting comes first and JSON encoding second, the reverse of how they are undone. For
    // /b/t the value starts "'/b/t' hook and ends codex".
    std::string command = codexJsonString(hookCommand(bridgePath, sessionID, "codex"));
    for (std::string_view event : kCodexHookEvents) {
        result.push_back("hooks." + std::string(event) + "=[{hooks=[{type=\"command\",command=" + command +
                         ",timeout=2}]}]");
    }
    return result;
}

std::string TerminalSession::startCommand(std::string_view pushBridgePath) const {
    // Checked before any text is built; a bad bridge path raises the same error as a bad session
    // folder.
    if (!isAcceptablePath(pushBridgePath)) throw TerminalSessionError::invalidDirectory();
    // The inner shell outlives the tool (no exec) so that it can hand the tool's status to the
    // bridge, then leaves with that same status whatever the bridge did.
    std::string inner(C::path);
    inner.append(toolCommand(tool, pushBridgePath, id));
    inner.append("; tovrelin_exit_code=$?; ");
    // The bridge receives the word exit, the session id and the status. The status variable must
    // expand in the inner zsh, and the outer single quotes keep the earlier shells from expanding
    // it.
    inner.append(C::quote(pushBridgePath)).append(" exit ").append(C::quote(id));
    inner.append(" \"$tovrelin_exit_code\"; exit \"$tovrelin_exit_code\"");

    std::string command(C::preamble);
    if (tool != TerminalTool::shell) {
        command.append("command -v ").append(tool.rawValue());
        command.append(" >/dev/null || { echo TOVRELIN_TOOL_MISSING >&2; exit 72; }; ");
    }
    command.append("tmux new-session -d -s ").append(C::quote(id));
    command.append(" -c ").append(C::quote(directory));
    command.append(" ").append(C::quote("/bin/zsh -lc " + C::quote(inner)));
    return command;
}

std::string TerminalSession::remoteStartCommand(std::string_view pushBridgePath) const {
    // Building this first makes a bad bridge path throw before any of the remote text exists.
    std::string hooked = startCommand(pushBridgePath);
    std::string folder = C::quote(directory);
    // For a folder, -x means it can be entered. If either test fails, the group after || exits
    // with 73, so neither start command runs. A bridge that is not executable there leads to the
    // plain start, without hooks or an exit report.
    return "[ -d " + folder + " ] && [ -x " + folder +
           " ] || { echo TOVRELIN_DIRECTORY_UNAVAILABLE >&2; exit 73; }; if [ -x " + C::quote(pushBridgePath) +
           " ]; then " + hooked + "; else " + startCommand() + "; fi";
}

}  // namespace tovrelin::terminal
