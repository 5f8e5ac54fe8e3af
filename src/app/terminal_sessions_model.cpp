#include "app/terminal_sessions_model.h"
#include "app/terminal_launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileDialog>
#include <QMetaObject>
#include <QPointer>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/app_info.h"
#include "base/fs.h"
#include "base/handed_call.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/utf8.h"
#include "language/text_lookup.h"

namespace tovrelin::app {

using language::AppLanguage;
using language::L;
using terminal::TerminalCommands;
using terminal::TerminalSession;

namespace {

constexpr std::chrono::seconds commandLimit{15};
constexpr std::size_t messageCharacters = 2000;
const char* const toolMissingText = "선택한 CLI를 컴퓨터에 설치하고 로그인한 뒤 다시 시작하세요.";
const char* const exitedText = "작업이 바로 종료됐습니다. 선택한 CLI의 설치와 로그인을 확인해주세요.";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// Invalid UTF-8 becomes U+FFFD, one per bad byte; enough for showing a tool's output.
std::string repaired(const Bytes& bytes) {
    std::string out;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (const Utf8Scalar& scalar : decodeUtf8(text, IllFormedUtf8::replace)) appendUtf8(out, scalar.value);
    return out;
}

// The first `count` characters (code points) of a UTF-8 text.
std::string prefixCharacters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

}  // namespace

// --- MacWebPreview ----------------------------------------------------------------------------

std::optional<std::vector<std::uint16_t>> MacWebPreview::parse(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',' || text[i] == ' ') {
            if (i > start) pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (pieces.empty() || pieces.size() > 8) return std::nullopt;
    std::set<std::uint16_t> ports;
    for (std::string_view piece : pieces) {
        if (piece.front() == '+') piece.remove_prefix(1);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        if (value > 65535 || value < 1024) return std::nullopt;
        ports.insert(std::uint16_t(value));
    }
    return std::vector<std::uint16_t>(ports.begin(), ports.end());
}

std::vector<std::uint16_t> MacWebPreview::ports(const UserDefaults& defaults) {
    if (!defaults.boolean("webPreviewEnabled")) return {};
    const std::string text = defaults.string("webPreviewPorts").value_or(defaultPorts);
    return parse(text).value_or(std::vector<std::uint16_t>{});
}

// --- MacTerminalSessions ------------------------------------------------------------------------

MacTerminalSessions::Environment MacTerminalSessions::systemEnvironment() {
    Environment environment;
    environment.defaults = &UserDefaults::standard();
    environment.home = paths::homeDirectory();
    environment.commandFolder = paths::applicationSupportDirectory() + "/Terminal";
    environment.bundleContents = AppInfo::main().contentsDirectory();
    environment.openFile = openInTerminal;
    environment.pickDirectory = [](const std::string& start) -> std::optional<std::string> {
        const QString chosen = QFileDialog::getExistingDirectory(nullptr, QString(), QString::fromStdString(start),
                                                                 QFileDialog::ShowDirsOnly);
        if (chosen.isEmpty()) return std::nullopt;
        return chosen.toStdString();
    };
    environment.newIdentifier = [] { return Uuid::random(); };
    return environment;
}

MacTerminalSessions::MacTerminalSessions(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
    directory = environment_.home;
    if (environment_.defaults) {
        if (auto stored = environment_.defaults->string("terminal.project")) directory = *stored;
    }
}

MacTerminalSessions::~MacTerminalSessions() = default;

std::string MacTerminalSessions::run(const std::string& command) { return run(command, {}); }

std::string MacTerminalSessions::run(const std::string& command,
                                     const std::vector<std::pair<std::string, std::string>>& overrides) {
    ProcessOptions options;
    options.executable = "/bin/zsh";
    options.arguments = {"-lc", command};
    options.inheritEnvironment = true;
    options.environment = overrides;
    options.output = ProcessOptions::Output::Merged;
    options.timeout = commandLimit;
    const ProcessResult result = runProcess(options);  // a launch failure passes through
    const std::string text = trimmed(repaired(result.output));
    const int status = result.exited ? result.exitCode : 128 + result.signal;
    if (result.exited && status == 0) return text;
    if (status == 71 && text.find("TOVRELIN_TMUX_MISSING") != std::string::npos) throw MacTerminalError::tmuxMissing();
    if (text.find("TOVRELIN_TOOL_MISSING") != std::string::npos) {
        throw TerminalCommandError(status, L(toolMissingText, AppLanguage::current()));
    }
    throw TerminalCommandError(status, prefixCharacters(text, messageCharacters));
}

void MacTerminalSessions::background(std::function<std::string()> work, std::function<void(Result)> done) {
    QPointer<MacTerminalSessions> self(this);
    auto job = [work = std::move(work), done = std::move(done), self](std::stop_token modelGone) mutable {
        Result result;
        try {
            result = work();
        } catch (...) {
            result = std::current_exception();
        }
        if (modelGone.stop_requested()) return;
        QMetaObject::invokeMethod(qApp, HandedCall([self, done = std::move(done), result = std::move(result)] {
                                      if (self) done(result);
                                  }),
                                  Qt::QueuedConnection);
    };
    workers_.start("terminal-work", std::move(job));
}

void MacTerminalSessions::handle(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MacTerminalError&) {
        sessions.clear();
        if (!installationPending) showTmuxSetup = true;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown error";
    }
}

void MacTerminalSessions::refresh() {
    if (busy) return;
    busy = true;
    emit changed();
    auto overrides = environmentOverrides;
    background([overrides] { return run(std::string(TerminalCommands::list), overrides); },
               [this](Result result) {
                   if (auto* text = std::get_if<std::string>(&result)) {
                       sessions = TerminalSession::parseList(*text);
                       installationPending = false;
                   } else {
                       handle(std::get<std::exception_ptr>(result));
                   }
                   busy = false;
                   emit changed();
               });
}

std::string MacTerminalSessions::bridgePath() const {
    std::string contents = environment_.bundleContents;
    if (!contents.empty() && contents.back() != '/') contents += '/';
    return contents + "Resources/Tools/TovrelinTaskBridge";
}

void MacTerminalSessions::start() {
    if (busy) return;
    busy = true;
    emit changed();
    std::optional<TerminalSession> session;
    std::string command;
    try {
        session.emplace(tool, directory, environment_.newIdentifier());
        const std::string bridge = bridgePath();
        struct stat info {};
        const bool executable = !environment_.bundleContents.empty() && ::stat(bridge.c_str(), &info) == 0 &&
                                S_ISREG(info.st_mode) && ::access(bridge.c_str(), X_OK) == 0;
        command = executable ? session->startCommand(bridge) : session->startCommand();
    } catch (...) {
        handle(std::current_exception());
        busy = false;
        emit changed();
        return;
    }
    auto overrides = environmentOverrides;
    background(
        [command, overrides] {
            run(command, overrides);
            return run(std::string(TerminalCommands::list), overrides);
        },
        [this, session = *session](Result result) {
            if (auto* text = std::get_if<std::string>(&result)) {
                sessions = TerminalSession::parseList(*text);
                bool listed = false;
                for (const auto& entry : sessions) listed = listed || entry.id == session.id;
                if (listed) {
                    try {
                        openCommand(session.attachCommand(), session.id);
                    } catch (...) {
                        handle(std::current_exception());
                    }
                } else {
                    message = L(exitedText, AppLanguage::current());
                }
            } else {
                handle(std::get<std::exception_ptr>(result));
            }
            busy = false;
            emit changed();
        });
}

void MacTerminalSessions::remove(const TerminalSession& session) {
    if (busy) return;
    bool known = false;
    for (const auto& entry : sessions) known = known || entry.id == session.id;
    if (!known) return;
    busy = true;
    emit changed();
    auto overrides = environmentOverrides;
    const std::string command = session.removeCommand();
    // The worker hands back either the listing, or the failure followed by a second listing.
    struct Outcome {
        std::exception_ptr error;
        std::optional<std::string> listing;
    };
    auto outcome = std::make_shared<Outcome>();
    background(
        [command, overrides, outcome] {
            try {
                run(command, overrides);
                outcome->listing = run(std::string(TerminalCommands::list), overrides);
            } catch (...) {
                outcome->error = std::current_exception();
                try {
                    outcome->listing = run(std::string(TerminalCommands::list), overrides);
                } catch (...) {
                }
            }
            return std::string();
        },
        [this, outcome](Result) {
            if (outcome->error) handle(outcome->error);
            if (outcome->listing) sessions = TerminalSession::parseList(*outcome->listing);
            busy = false;
            emit changed();
        });
}

void MacTerminalSessions::installTmux() {
    if (busy) return;
    showTmuxSetup = false;
    try {
        openCommand(std::string(kTmuxInstallCommand), "install-tmux");
        installationPending = true;
    } catch (const std::exception& e) {
        message = e.what();
    }
    emit changed();
}

void MacTerminalSessions::chooseDirectory() {
    if (!environment_.pickDirectory) return;
    const auto chosen = environment_.pickDirectory(directory);
    if (!chosen) return;
    directory = *chosen;
    if (environment_.defaults) environment_.defaults->set("terminal.project", directory);
    emit changed();
}

void MacTerminalSessions::openCommand(const std::string& command, const std::string& name) {
    fs::createDirectories(environment_.commandFolder, 0700);
    const std::string path = environment_.commandFolder + "/" + name + ".command";
    const std::string text = "#!/bin/zsh\n" + command + "\n";
    fs::atomicWrite(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0700);
    if (::chmod(path.c_str(), 0700) != 0) throw Error("Could not make " + path + " executable");
    if (!environment_.openFile || !environment_.openFile(path)) {
        throw Error("The file “" + name + ".command” couldn’t be opened.");
    }
}

void MacTerminalSessions::setTool(terminal::TerminalTool value) {
    tool = value;
    emit changed();
}

void MacTerminalSessions::setMessage(std::optional<std::string> value) {
    message = std::move(value);
    emit changed();
}

void MacTerminalSessions::setShowTmuxSetup(bool value) {
    showTmuxSetup = value;
    emit changed();
}

}  // namespace tovrelin::app
