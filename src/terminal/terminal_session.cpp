/*
 * Builds the shell command texts for managed tmux sessions and turns the tab-separated session
 * listing back into session values. A session name carries its tool and UUID, so reading a name
 * recovers both, and the constructor rebuilds the same name from them. One path rule guards
 * construction and list reading alike. Text that passes through several shells is quoted from the
 * inside out, one layer per shell.
 */
#include "terminal/terminal_session.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/fs.h"
#include "base/unicode_controls.h"

namespace tovrelin::terminal {

namespace {

// The writer and the reader of ids share this prefix, so changing it makes sessions already
// running under the old one unrecognised.
constexpr std::string_view kIdPrefix = "tovrelin-";
constexpr std::size_t kMaximumPathBytes = 4096;

std::string managedID(TerminalTool tool, const Uuid& uuid) {
    std::string id(kIdPrefix);
    id.append(tool.rawValue()).append("-").append(uuid.lowerString());
    return id;
}

struct ManagedID {
    TerminalTool tool;
    Uuid uuid;
};

std::optional<ManagedID> readManagedID(std::string_view text) {
    for (TerminalTool tool : TerminalTool::allCases()) {
        std::string prefix(kIdPrefix);
        prefix.append(tool.rawValue()).append("-");
        if (text.substr(0, prefix.size()) != prefix) continue;
        // The first tool whose prefix fits decides, as the tools are tried in order.
        auto uuid = Uuid::parse(text.substr(prefix.size()));
        // Rendering the id again and comparing the whole text keeps one spelling per session: an
        // upper-case UUID is refused here even if it parses.
        if (!uuid || managedID(tool, *uuid) != text) return std::nullopt;
        return ManagedID{tool, *uuid};
    }
    return std::nullopt;
}

// An optional sign and at least one digit, within the signed 64-bit range.
std::optional<std::int64_t> readDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tested before the step, so the arithmetic cannot overflow. With digit 8 the bound is
        // -922337203685477580, and that value may still take the digit and land exactly on kMin;
        // with digit 9 the bound is one higher, so the same value is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" ends on kMin, which has no positive counterpart, so negating it
        // would overflow.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

// Empty pieces are kept: "a\t\tb" gives three, and empty text gives one. The views point into the
// given text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

const std::array<TerminalTool, 4>& TerminalTool::allCases() {
    static const std::array<TerminalTool, 4> cases{codex, claude, copilot, shell};
    return cases;
}

std::optional<TerminalTool> TerminalTool::fromRawValue(std::string_view text) {
    for (TerminalTool tool : allCases()) {
        if (tool.rawValue() == text) return tool;
    }
    return std::nullopt;
}

std::string_view TerminalTool::rawValue() const {
    switch (case_) {
        case codex: return "codex";
        case claude: return "claude";
        case copilot: return "copilot";
        case shell: return "shell";
    }
    return "shell";
}

std::string_view TerminalTool::title() const {
    switch (case_) {
        case codex: return "Codex CLI";
        case claude: return "Claude Code";
        case copilot: return "GitHub Copilot CLI";
        case shell: return "Terminal";
    }
    return "Terminal";
}

bool isAcceptablePath(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.size() <= kMaximumPathBytes && !hasControlOrFormatScalar(path);
}

std::string TerminalCommands::quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote closes, a double-quoted '
            // follows and a new quote opens: a'b becomes 'a'"'"'b'.
            quoted.append("'\"'\"'");
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('\'');
    return quoted;
}

TerminalSession::TerminalSession(TerminalTool tool, std::string directory, const Uuid& uuid)
    : id(managedID(tool, uuid)), tool(tool), directory(std::move(directory)), attached(false) {
    // The member is tested through this->, because the parameter of the same name has already been
    // moved from.
    if (!isAcceptablePath(this->directory)) throw TerminalSessionError::invalidDirectory();
}

bool TerminalSession::isManagedID(std::string_view text) { return readManagedID(text).has_value(); }

std::vector<TerminalSession> TerminalSession::parseList(std::string_view output) {
    std::vector<TerminalSession> sessions;
    std::unordered_set<std::string> seen;
    for (std::string_view line : split(output, '\n')) {
        if (line.empty()) continue;
        auto fields = split(line, '\t');
        if (fields.size() != 3) continue;
        auto managed = readManagedID(fields[0]);
        if (!managed) continue;
        // The constructor below applies the same rule by throwing; testing first lets one bad line
        // be skipped without losing the rest.
        if (!isAcceptablePath(fields[1])) continue;
        auto attachedCount = readDecimal(fields[2]);
        if (!attachedCount) continue;
        TerminalSession session(managed->tool, std::string(fields[1]), managed->uuid);
        // Any non-zero count means attached, so "2" and even "-3" do.
        session.attached = *attachedCount != 0;
        // tmux prints each session once; should a name repeat, the first line counts.
        if (!seen.insert(session.id).second) continue;
        sessions.push_back(std::move(session));
    }
    std::sort(sessions.begin(), sessions.end(),
              [](const TerminalSession& a, const TerminalSession& b) { return a.id < b.id; });
    return sessions;
}

std::string TerminalSession::title() const { return fs::lastPathComponent(directory); }

std::string TerminalSession::startCommand() const {
    using C = TerminalCommands;
    std::string command(C::preamble);
    if (tool != TerminalTool::shell) {
        command.append("command -v ").append(tool.rawValue());
        command.append(" >/dev/null || { echo TOVRELIN_TOOL_MISSING >&2; exit 72; }; ");
    }
    std::string run =
        tool == TerminalTool::shell ? std::string("exec /bin/zsh -l") : "exec " + std::string(tool.rawValue());
    // Two layers: the inner quote makes one argument for zsh -c, the outer one makes one argument
    // for tmux. PATH is exported again inside because a running tmux server need not share this
    // command's environment.
    std::string inner = "/bin/zsh -lc " + C::quote(std::string(C::path) + run);
    command.append("tmux new-session -d -s ").append(C::quote(id));
    command.append(" -c ").append(C::quote(directory));
    command.append(" ").append(C::quote(inner));
    return command;
}

std::string TerminalSession::attachCommand() const {
    using C = TerminalCommands;
    // The leading "=" asks tmux for an exact name instead of a prefix or pattern match.
    return std::string(C::preamble) + "exec tmux -u attach-session -t " + C::quote("=" + id);
}

std::string TerminalSession::removeCommand() const {
    using C = TerminalCommands;
    // Without the "=", a name that is gone could match a longer one and end the wrong session.
    return std::string(C::preamble) + "tmux kill-session -t " + C::quote("=" + id);
}

TerminalHostTrust assessTerminalHostTrust(std::string_view presentedKey, const std::optional<std::string>& savedKey) {
    // No saved key differs from an empty saved key, which is compared like any other.
    if (!savedKey) return TerminalHostTrust::needsConfirmation;
    return *savedKey == presentedKey ? TerminalHostTrust::trusted : TerminalHostTrust::changed;
}

}  // namespace tovrelin::terminal
