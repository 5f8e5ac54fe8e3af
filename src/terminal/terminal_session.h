#pragma once
// Managed tmux sessions of the AI command-line tools and the shell command texts that list,
// start, attach and remove them. Nothing here runs a process: every operation returns a text or
// parses one, so the same code serves the tray app and the bridge tool.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/uuid.h"

namespace tovrelin::terminal {

class TerminalTool {
public:
    enum Case : std::uint8_t { codex, claude, copilot, shell };

    constexpr TerminalTool(Case value) : case_(value) {}  // NOLINT: used like the enumeration it wraps

    // codex, claude, copilot, shell: the order of the tool picker and of every search over tools.
    static const std::array<TerminalTool, 4>& allCases();
    // Exactly the four raw values, case-sensitive.
    static std::optional<TerminalTool> fromRawValue(std::string_view text);

    std::string_view rawValue() const;
    std::string_view id() const { return rawValue(); }
    std::string_view title() const;
    Case value() const { return case_; }

    friend bool operator==(TerminalTool, TerminalTool) = default;

private:
    Case case_;
};

enum class TerminalSessionErrorCase { invalidDirectory };

class TerminalSessionError : public CaseError<TerminalSessionErrorCase> {
public:
    using CaseError::CaseError;
    static TerminalSessionError invalidDirectory() {
        return TerminalSessionError(TerminalSessionErrorCase::invalidDirectory, "invalidDirectory");
    }
};

// A folder or program path as the command texts accept it: absolute, at most 4096 UTF-8 bytes,
// no control or format character. Not normalised; the path need not exist.
bool isAcceptablePath(std::string_view path);

struct TaskPushRegistration;
struct TaskDirectRegistration;

struct TerminalCommands {
    static constexpr std::string_view path =
        "export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; ";
    static constexpr std::string_view preamble =
        "export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; "
        "command -v tmux >/dev/null || { echo TOVRELIN_TMUX_MISSING >&2; exit 71; }; ";
    static constexpr std::string_view list =
        "export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; "
        "command -v tmux >/dev/null || { echo TOVRELIN_TMUX_MISSING >&2; exit 71; }; "
        "result=$(tmux -u list-sessions -F '#{session_name}\t#{session_path}\t#{session_attached}' 2>&1); "
        "code=$?; if [ \"$code\" -eq 0 ]; then printf '%s\\n' \"$result\"; else case \"$result\" in "
        "*'no server running'*|*'no sessions'*|*'No such file or directory'*) : ;; "
        "*) printf '%s\\n' \"$result\" >&2; exit \"$code\" ;; esac; fi";

    // POSIX single quoting; every value in every command text goes through it, at every level.
    static std::string quote(std::string_view text);

    // Where an installed application keeps the bridge tool; the command lines a device runs over
    // SSH to register itself name it.
    static constexpr std::string_view pushBridgePath =
        "/Applications/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge";
    // "<bridge> register <Base64 of the registration JSON>"; throws the registration's
    // validation error.
    static std::string registerPush(const TaskPushRegistration& registration);
    // "<bridge> register-direct <Base64 of the registration JSON>"; TaskPushError::invalid unless
    // the home id and token are canonical Base64 of 32 bytes.
    static std::string registerDirect(const TaskDirectRegistration& registration);
    // "<bridge> unregister <installation id, upper case>".
    static std::string unregisterPush(const Uuid& installationID);
};

struct TerminalSession {
    std::string id;  // the tmux session name, always a managed session id
    TerminalTool tool = TerminalTool::shell;
    std::string directory;
    bool attached = false;

    // Throws TerminalSessionError::invalidDirectory when the directory breaks the path rule.
    TerminalSession(TerminalTool tool, std::string directory, const Uuid& uuid);

    // "tovrelin-<tool>-<lower-case uuid>" and nothing else.
    static bool isManagedID(std::string_view text);
    // Lines of the `list` command's output; malformed and foreign lines are skipped.
    static std::vector<TerminalSession> parseList(std::string_view output);

    // The last path component of the directory ("/" for the root folder).
    std::string title() const;

    std::string startCommand() const;
    // The start command with the tool's hooks wired to the bridge tool at `pushBridgePath` and
    // the tool's exit status reported through it. Throws invalidDirectory for a bad bridge path.
    std::string startCommand(std::string_view pushBridgePath) const;
    // Tests the project folder and the bridge tool where it runs before starting.
    std::string remoteStartCommand(std::string_view pushBridgePath) const;
    std::string attachCommand() const;
    std::string removeCommand() const;

    friend bool operator==(const TerminalSession&, const TerminalSession&) = default;
};

// The configuration overrides handed to codex with "-c": its notify program and its hooks.
struct CodexTaskHooks {
    static std::vector<std::string> overrides(std::string_view bridgePath, std::string_view sessionID);
};

enum class TerminalHostTrust { needsConfirmation, trusted, changed };

TerminalHostTrust assessTerminalHostTrust(std::string_view presentedKey, const std::optional<std::string>& savedKey);

}  // namespace tovrelin::terminal

template <>
struct std::hash<tovrelin::terminal::TerminalTool> {
    std::size_t operator()(tovrelin::terminal::TerminalTool tool) const noexcept {
        return std::hash<int>()(static_cast<int>(tool.value()));
    }
};
