// TovrelinTaskBridge: the hooks of the AI tools report task events through it, and paired devices
// register for notifications with it over SSH. It checks what it is given and writes files into
// the private folders the tray app reads; it never talks to the network, never uses the key
// storage, and never writes to standard error, so a hook never fails or clutters a terminal
// because of it. Exit status 1 only for a failed registration verb.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/uuid.h"
#include "terminal/cloud_task_mac_store.h"
#include "terminal/task_push_protocol.h"
#include "terminal/task_push_recipient.h"
#include "terminal/task_push_store.h"
#include "terminal/terminal_session.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::terminal;

// This bounds the Base64 text itself and is checked before decoding, so 8192 characters pass, 8193
// are refused, and at most 6144 decoded bytes reach the JSON parser.
constexpr std::size_t kMaximumArgumentBytes = 8192;
constexpr std::size_t kReadChunk = 65536;

[[noreturn]] void invalid(const char* why) { throw TaskPushError::invalid(why); }

// Picks the exit status after a failure: 1 for these verbs, 0 for the rest. A new registration
// verb has to be added here as well as in run, or the device would read its failure as success.
// The match is exact, so "Register" counts as an unknown verb and ends with 0.
bool isRegistrationVerb(std::string_view verb) {
    return verb == "register" || verb == "register-direct" || verb == "register-cloud" || verb == "unregister";
}

// write may take only part of the line, so the loop goes on from the bytes already accepted. A
// failure throws, which gives a registration status 1 even though its files are stored by then.
void printLine(const std::string& text) {
    std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw TaskPushError::unavailable("cannot write the answer");
        done += static_cast<std::size_t>(n);
    }
}

Json registrationJson(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1 || arguments[0].size() > kMaximumArgumentBytes) invalid("one Base64 argument expected");
    auto bytes = base64Decode(arguments[0]);
    if (!bytes) invalid("argument is not Base64");
    return parseJson(*bytes);
}

// Called after the registration is stored, so a status file that is missing or cannot be parsed
// gives no value, and the caller answers "not configured" instead of failing.
std::optional<std::map<std::string, bool>> readStatus(const TaskPushStore& store) {
    try {
        return store.readIfPresent<std::map<std::string, bool>>("status.json");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// At most 1 MiB + 1 bytes: enough for the mapping to tell "too large" from "just fits".
Bytes readHookData() {
    constexpr std::size_t limit = kMaximumHookDataBytes + 1;
    Bytes data;
    for (;;) {
        // Never asks for zero bytes, because the loop returns once the limit is reached. After
        // sixteen full chunks of 65536 bytes only one byte is still wanted, the one that shows the
        // data is too large.
        std::size_t want = std::min(kReadChunk, limit - data.size());
        std::size_t at = data.size();
        // The buffer grows before the read and is cut back to the count received, so no filler
        // bytes are left in the result.
        data.resize(at + want);
        ssize_t n = ::read(STDIN_FILENO, data.data() + at, want);
        if (n < 0 && errno == EINTR) {
            data.resize(at);
            continue;
        }
        if (n < 0) throw TaskPushError::unavailable("cannot read the hook data");
        data.resize(at + static_cast<std::size_t>(n));
        // End of input returns what has arrived, possibly nothing. At the limit the rest of the
        // input stays unread.
        if (n == 0 || data.size() >= limit) return data;
    }
}

// A hook that maps to no event writes nothing and is not an error, so many hook calls end here
// without a file.
void queueHook(const TaskPushStore& store, const std::string& sessionID, const std::string& toolName,
               const Bytes& data) {
    auto tool = TerminalTool::fromRawValue(toolName);
    if (!tool) invalid("unknown tool");
    auto event = TaskPushEvent::fromHook(sessionID, *tool, data);
    if (event) store.enqueue(*event);
}

// The whole text must be one number: "12x", an empty text and a value beyond 64 bits give no
// value. from_chars takes a minus but no plus, so "+5" is stripped to "5" by hand, and "+-5" is
// refused so that two signs don't pass as -5.
std::optional<std::int64_t> parseStatus(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void run(const std::vector<std::string>& all) {
    TaskPushStore store;
    if (all.empty()) invalid("no verb");
    const std::string& verb = all[0];
    std::vector<std::string> arguments(all.begin() + 1, all.end());
    double now = Clock::system().wallSinceReference();

    // Unlike the other two registrations, this one does not look at SSH_CONNECTION.
    if (verb == "register-cloud") {
        Json json = registrationJson(arguments);
        CloudTaskRegistration registration = CloudTaskRegistration::fromJson(json);
        CloudTaskAcknowledgement acknowledgement = CloudTaskMacStore().registerDevice(registration, now);
        printLine(writeJson(acknowledgement.toJson()));
    } else if (verb == "register" || verb == "register-direct") {
        Json json = registrationJson(arguments);
        const char* connection = std::getenv("SSH_CONNECTION");
        std::string sshConnection = connection ? connection : "";
        if (verb == "register") {
            registerPush(store, TaskPushRegistration::fromJson(json), sshConnection, now);
            auto status = readStatus(store);
            printLine(status ? writeJson(Json(*status)) : R"({"configured":false})");
        } else {
            registerDirect(store, TaskDirectRegistration::fromJson(json), sshConnection, now);
            auto status = readStatus(store);
            bool configured = false;
            if (status) {
                // A status file without this key counts as not configured.
                auto found = status->find("directConfigured");
                configured = found != status->end() && found->second;
            }
            printLine(configured ? R"({"configured":true})" : R"({"configured":false})");
        }
    } else if (verb == "unregister") {
        if (arguments.size() != 1) invalid("one installation id expected");
        auto id = Uuid::parse(arguments[0]);
        if (!id) invalid("not an installation id");
        // File names are built from the parsed id, not the argument, so an id typed in lower case
        // finds the same files and no other text gets into the path.
        std::string suffix = id->string() + ".json";
        store.remove("recipient-" + suffix);
        // A binding that cannot be removed must not stop the steps below, while a failure on the
        // recipient or direct file still ends the verb with status 1.
        try {
            store.remove("binding-" + suffix);
        } catch (const std::exception&) {
        }
        store.remove("direct-" + suffix);
        try {
            store.remove("direct-binding-" + suffix);
        } catch (const std::exception&) {
        }
    } else if (verb == "hook" || verb == "notify") {
        if (arguments.size() < 2) invalid("session and tool expected");
        // Checked before standard input is read, so an unknown tool ends at once instead of
        // waiting for data.
        if (!TerminalTool::fromRawValue(arguments[1])) invalid("unknown tool");
        if (verb == "notify") {
            if (arguments.size() != 3) invalid("session, tool and hook data expected");
            queueHook(store, arguments[0], arguments[1], toBytes(arguments[2]));
        } else {
            queueHook(store, arguments[0], arguments[1], readHookData());
        }
    } else if (verb == "exit") {
        if (arguments.size() != 2) return;
        auto status = parseStatus(arguments[1]);
        // Status 130 queues nothing, just like text that is no number.
        if (!status || *status == 130) return;
        TaskPushKind kind = *status == 0 ? TaskPushKind::completed : TaskPushKind::error;
        store.enqueue(TaskPushEvent(arguments[0], kind, std::nullopt, now, Uuid::random()));
    } else {
        invalid("unknown verb");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing this program or its libraries might print may reach the caller's terminal.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        // If standard error was closed at the start, open may return that very descriptor, and
        // closing it would undo the redirection.
        if (null != STDERR_FILENO) ::close(null);
    }
    // With argc 0 both ends of the range are argv, which gives an empty list instead of stepping
    // past the end.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        run(arguments);
        return 0;
    } catch (...) {
        return isRegistrationVerb(arguments.empty() ? std::string_view() : std::string_view(arguments[0])) ? 1 : 0;
    }
}
