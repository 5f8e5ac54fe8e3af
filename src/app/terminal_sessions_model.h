#pragma once
// The terminal tasks window's model: lists, starts and removes the managed tmux sessions through
// `/bin/zsh -lc` on a worker thread (15 s limit per command), opens a session in the user's
// terminal emulator through a generated ".command" script, and opens the tmux installer. It lives
// on the Qt thread; `changed` follows every change of its state.

#include <QObject>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/defaults.h"
#include "base/errors.h"
#include "base/uuid.h"
#include "base/worker_threads.h"
#include "terminal/terminal_session.h"

namespace tovrelin::app {

// tmux is not installed: steers the model to offer the installer; never shown as a message.
enum class MacTerminalErrorCase { tmuxMissing };
class MacTerminalError : public CaseError<MacTerminalErrorCase> {
public:
    using CaseError::CaseError;
    static MacTerminalError tmuxMissing() { return MacTerminalError(MacTerminalErrorCase::tmuxMissing, "tmuxMissing"); }
};

// A command that ended with another status. domain() "Tovrelin.Terminal", code() the status.
class TerminalCommandError : public Error {
public:
    TerminalCommandError(int code, const std::string& description) : Error(description), code_(code) {}
    static constexpr const char* domain() { return "Tovrelin.Terminal"; }
    int code() const noexcept { return code_; }

private:
    int code_;
};

// The web-preview ports the user keeps in settings.
namespace MacWebPreview {
inline constexpr const char* defaultPorts = "3000, 5173, 8000, 8080";
// Pieces split at commas and spaces; each a decimal port from 1024 to 65535 (a leading "+" is
// accepted); at most 8 pieces. The distinct ports in ascending order, or nothing when invalid.
std::optional<std::vector<std::uint16_t>> parse(std::string_view text);
// Empty unless "webPreviewEnabled" is true; the parsed "webPreviewPorts" (default list when
// absent), empty when it does not parse.
std::vector<std::uint16_t> ports(const UserDefaults& defaults);
}  // namespace MacWebPreview

class MacTerminalSessions : public QObject {
    Q_OBJECT
public:
    struct Environment {
        UserDefaults* defaults = nullptr;  // "terminal.project"
        std::string home;                  // the project folder when none is stored
        std::string commandFolder;         // where ".command" files go (created 0700)
        std::string bundleContents;        // the application's Contents folder, for the bridge tool
        // Opens a written command file in a terminal; false when no terminal could be started.
        std::function<bool(const std::string& file)> openFile;
        // The folder the user picks, starting at the given one; nothing when cancelled.
        std::function<std::optional<std::string>(const std::string& start)> pickDirectory;
        std::function<Uuid()> newIdentifier;
    };
    // The real surroundings: standard settings, the support folder, the terminal emulator.
    static Environment systemEnvironment();

    explicit MacTerminalSessions(Environment environment, QObject* parent = nullptr);
    ~MacTerminalSessions() override;  // waits for no running command

    std::vector<terminal::TerminalSession> sessions;
    std::string directory;
    terminal::TerminalTool tool = terminal::TerminalTool::codex;
    bool busy = false;
    std::optional<std::string> message;
    bool showTmuxSetup = false;
    bool installationPending = false;

    void refresh();
    void start();
    void remove(const terminal::TerminalSession& session);
    void installTmux();
    void chooseDirectory();
    // Writes "<name>.command" (0700, "#!/bin/zsh", the command, a newline) and opens it.
    void openCommand(const std::string& command, const std::string& name);

    void setTool(terminal::TerminalTool value);
    void setMessage(std::optional<std::string> value);
    void setShowTmuxSetup(bool value);

    // Runs `/bin/zsh -lc <command>` with the inherited environment and a 15 s limit; the trimmed
    // output on status 0. Throws MacTerminalError, TerminalCommandError or a launch failure.
    static std::string run(const std::string& command);
    // The same with the shell given, for tests that need another PATH.
    static std::string run(const std::string& command,
                           const std::vector<std::pair<std::string, std::string>>& overrides);
    // Environment variables set over the inherited ones for every command; tests only.
    std::vector<std::pair<std::string, std::string>> environmentOverrides;

    // The bridge tool's path inside the bundle.
    std::string bridgePath() const;

signals:
    void changed();

private:
    using Result = std::variant<std::string, std::exception_ptr>;
    void background(std::function<std::string()> work, std::function<void(Result)> done);
    void handle(std::exception_ptr error);

    Environment environment_;
    // The GUI thread never waits for a command: at the model's end one still running is told to
    // drop its answer and left to the reaper, which joins it once its limit has ended it.
    WorkerThreads workers_{std::chrono::milliseconds(0)};
};

}  // namespace tovrelin::app
