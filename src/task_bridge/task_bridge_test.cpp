// The bridge tool run as a real process, with a HOME of its own, as hooks and devices run it.

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/process.h"
#include "terminal/cloud_task_mac_store.h"
#include "terminal/task_push_recipient.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

using namespace testing;
namespace fsys = std::filesystem;

const std::string kBridge = std::string(TOVRELIN_TOOLS_DIR) + "/TovrelinTaskBridge";
// Base64 of 32 bytes, a home id that the registrations in these tests accept.
const std::string kHomeID = base64Encode(Bytes(32, 0x5A));

// Runs the built tool against a temporary home and looks at the files it leaves there. The members
// depend on each other in declaration order: dir, then home, support and tasks, so they must not
// be reordered.
class TaskBridge : public ::testing::Test {
protected:
    TempDir dir;
    fsys::path home = dir / "home";
    fsys::path support = home / "Library" / "Application Support" / "Tovrelin";
    TaskPushStore tasks{(support / "TaskPush").string()};

    void SetUp() override { fsys::create_directories(home); }

    struct Run {
        int status;
        std::string output;
    };
    // Starts the tool with a small environment and returns its status and standard output. Each
    // run also checks that the process exited by itself and wrote nothing to standard error, so
    // these two promises are tested for every verb without a mention in the single tests.
    Run run(const std::vector<std::string>& arguments, std::optional<std::string> input = std::nullopt,
            std::optional<std::string> sshConnection = std::nullopt) const {
        ProcessOptions options;
        options.executable = kBridge;
        options.arguments = arguments;
        options.environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
        if (sshConnection) options.environment.emplace_back("SSH_CONNECTION", *sshConnection);
        if (input) options.input = toBytes(*input);
        // Keeps the two output streams apart, otherwise text on standard error could not be told
        // from the answer.
        options.output = ProcessOptions::Output::Separate;
        options.timeout = std::chrono::seconds(30);
        ProcessResult result = runProcess(options);
        EXPECT_TRUE(result.exited);
        EXPECT_TRUE(result.errorOutput.empty()) << "standard error: " << toString(result.errorOutput);
        return {result.exitCode, toString(result.output)};
    }

    // A folder that does not exist yet counts as holding no files. The match is on the start of
    // the name: "event-" leaves out "cloud-event-" files, while "direct-" also finds
    // "direct-binding-" files.
    std::vector<std::string> queued(const std::string& prefix) const {
        return fsys::exists(support / "TaskPush") ? tasks.names(prefix) : std::vector<std::string>{};
    }
    // Without this flag the tool writes only the "event-" file, so tests that expect the cloud
    // copy must call it first.
    void cloudOn() const { tasks.write(std::map<std::string, bool>{{"enabled", true}}, "cloud-status.json"); }
};

std::string base64Json(const Json& json) { return base64Encode(toBytes(writeJson(json))); }

// Runs refused and ignored calls first and one good registration last, all in the same home, then
// checks what is on disk. Status 1 appears only with the registration verbs; wrong hook, notify
// and exit calls end with 0 and print nothing.
TEST_F(TaskBridge, VerbsAndArgumentRules) {
    TaskPushRegistration push{Uuid::random(), std::string(64, 'a'), TaskPushRegistration::Environment::development,
                              kHomeID, "dev.tovrelin.ios.team"};
    const std::string tunnel = "10.77.88.5 50000 10.77.88.1 22";
    const std::string someUuid = Uuid::random().string();
    struct Case {
        std::string label;
        std::vector<std::string> arguments;
        std::optional<std::string> ssh;
        int status;
        std::string output;
    };
    // Each rule is tested close to its edge: 8193 characters against the limit of 8192, a direct
    // token of 31 bytes where the next test registers with 32, and four notify arguments where
    // three are required.
    const std::vector<Case> cases = {
        {"no arguments", {}, {}, 0, ""},
        {"unknown verb", {"Register"}, {}, 0, ""},
        {"register-cloud with two arguments", {"register-cloud", "e30=", "e30="}, {}, 1, ""},
        {"register-cloud with 8193 characters", {"register-cloud", std::string(8193, 'A')}, {}, 1, ""},
        {"register-cloud not Base64", {"register-cloud", "{}"}, {}, 1, ""},
        {"register-cloud not a registration", {"register-cloud", "e30="}, {}, 1, ""},
        {"register without SSH_CONNECTION", {"register", base64Json(push.toJson())}, {}, 1, ""},
        {"register from outside the tunnel",
         {"register", base64Json(push.toJson())},
         "192.168.1.5 5 10.77.88.1 22",
         1,
         ""},
        {"register-direct with a short token",
         {"register-direct",
          base64Json(Json{{"installationID", someUuid}, {"homeID", kHomeID}, {"token", base64Encode(Bytes(31, 1))}})},
         tunnel,
         1,
         ""},
        {"unregister without id", {"unregister"}, {}, 1, ""},
        {"unregister with a bad id", {"unregister", "nope"}, {}, 1, ""},
        {"hook without tool", {"hook", kSession}, {}, 0, ""},
        {"hook with unknown tool", {"hook", kSession, "vim"}, {}, 0, ""},
        {"notify with four arguments",
         {"notify", kSession, "codex", R"({"type":"agent-turn-complete"})", "x"},
         {},
         0,
         ""},
        {"exit with one argument", {"exit", kSession}, {}, 0, ""},
        {"exit 130", {"exit", kSession, "130"}, {}, 0, ""},
        {"exit with a word", {"exit", kSession, "done"}, {}, 0, ""},
        {"exit of an unmanaged session", {"exit", "main", "0"}, {}, 0, ""},
        {"register", {"register", base64Json(push.toJson())}, tunnel, 0, "{\"configured\":false}\n"},
    };
    for (const Case& c : cases) {
        Run result = run(c.arguments, std::nullopt, c.ssh);
        EXPECT_EQ(result.status, c.status) << c.label;
        EXPECT_EQ(result.output, c.output) << c.label;
    }
    // Only the successful "register" left a file.
    EXPECT_EQ(queued("recipient-"), std::vector<std::string>{"recipient-" + push.installationID.string() + ".json"});
    // Several hook and exit calls above returned 0, so this is the check that they queued nothing;
    // the status alone cannot show it.
    EXPECT_TRUE(queued("event-").empty());
    // The refused cloud registrations must not even create their folder.
    EXPECT_FALSE(fsys::exists(support / "CloudTaskNotifications"));
}

// Follows one installation from push registration to direct registration to removal, with a status
// file written in advance. The steps build on each other's files, so their order matters.
TEST_F(TaskBridge, RegistrationAnswersFollowStatusFile) {
    const std::string tunnel = "10.77.88.5  50000 10.77.88.1 22";
    tasks.write(std::map<std::string, bool>{{"configured", true}, {"directConfigured", true}, {"a/b", false}},
                "status.json");
    TaskPushRegistration push{Uuid::random(), std::string(64, 'b'), TaskPushRegistration::Environment::production,
                              kHomeID, "dev.tovrelin.ios.team7k2m9q4x8d"};
    Run pushed = run({"register", base64Json(push.toJson())}, std::nullopt, tunnel);
    EXPECT_EQ(pushed.status, 0);
    // "register" passes on the whole status map. The answer is compared as parsed JSON, so key
    // order and the way the slash in "a/b" is escaped make no difference.
    EXPECT_EQ(parseJson(pushed.output), (Json{{"configured", true}, {"directConfigured", true}, {"a/b", false}}));
    EXPECT_EQ(pushed.output.back(), '\n');

    // Planted by hand to show that a direct registration also clears the binding of the earlier
    // push registration.
    tasks.write(Json("binding"), "binding-" + push.installationID.string() + ".json");
    TaskDirectRegistration direct{push.installationID, kHomeID, base64Encode(Bytes(32, 7))};
    Run directed = run({"register-direct", base64Json(direct.toJson())}, std::nullopt, tunnel);
    EXPECT_EQ(directed.status, 0);
    // The status file holds three keys, but "register-direct" answers with one, taken from
    // "directConfigured".
    EXPECT_EQ(directed.output, "{\"configured\":true}\n");
    std::string id = push.installationID.string();
    auto stored = tasks.read<TaskDirectRecipient>("direct-" + id + ".json");
    EXPECT_EQ(stored.registration, direct);
    EXPECT_EQ(stored.address, "10.77.88.5");
    // An installation has one route at a time: registering directly with the same id removes its
    // push recipient.
    EXPECT_TRUE(queued("recipient-").empty());
    EXPECT_TRUE(queued("binding-").empty());

    // Unregister with the id in lower case removes every file of the installation.
    tasks.write(Json("x"), "direct-binding-" + id + ".json");
    tasks.write(Json("x"), "recipient-" + id + ".json");
    // The file names use the form given by string(), so this works only because the tool parses
    // the id and writes it out again.
    EXPECT_EQ(run({"unregister", push.installationID.lowerString()}).status, 0);
    // This prefix covers the recipient and the binding planted above.
    EXPECT_TRUE(queued("direct-").empty());
    EXPECT_TRUE(queued("recipient-").empty());
}

// Checks how much hook data is accepted and which calls leave an event. Cloud notifications are on
// from the start, so every event should have a cloud copy.
TEST_F(TaskBridge, HookDataLimitAndEvents) {
    cloudOn();
    // Builds a valid Stop hook of exactly the given size. Head and tail take 33 and 2 bytes, so
    // 1048576 needs 1048541 filler characters. A size below 35 would wrap around in the
    // subtraction.
    auto stopOfSize = [](std::size_t size) {
        std::string head = R"({"hook_event_name":"Stop","pad":")";
        std::string tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    struct Case {
        std::string label;
        std::vector<std::string> arguments;
        std::optional<std::string> input;
        std::size_t events;  // new "event-" files
    };
    // One byte over 1 MiB is read in full and then refused, while for 3 MiB the tool stops reading
    // at that same point and leaves the remainder. Both must end quietly with status 0.
    const std::vector<Case> cases = {
        {"hook of exactly 1 MiB", {"hook", kSession, "claude"}, stopOfSize(1048576), 1},
        {"hook of 1 MiB + 1", {"hook", kSession, "claude"}, stopOfSize(1048577), 0},
        {"hook of 3 MiB", {"hook", kSession, "claude"}, stopOfSize(3 * 1048576), 0},
        {"hook with an extra argument",
         {"hook", kSession, "claude", "extra"},
         R"({"hook_event_name":"StopFailure"})",
         1},
        {"hook that reports nothing", {"hook", kSession, "claude"}, R"({"hook_event_name":"SessionStart"})", 0},
        {"hook of an unmanaged session", {"hook", "main", "claude"}, R"({"hook_event_name":"Stop"})", 0},
        {"hook with no input", {"hook", kSession, "claude"}, std::nullopt, 0},
        {"notify", {"notify", kSession, "codex", R"({"type":"agent-turn-complete"})"}, std::nullopt, 1},
        {"exit 0", {"exit", kSession, "0"}, std::nullopt, 1},
        {"exit -1", {"exit", kSession, "-1"}, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        // Events pile up in the shared folder, so each case is judged by the increase and not by
        // the total.
        std::size_t before = queued("event-").size();
        Run result = run(c.arguments, c.input);
        EXPECT_EQ(result.status, 0) << c.label;
        EXPECT_EQ(result.output, "") << c.label;
        EXPECT_EQ(queued("event-").size() - before, c.events) << c.label;
    }
    // Equal totals show that no accepted event missed its cloud copy and no refused one left a
    // copy behind.
    EXPECT_EQ(queued("cloud-event-").size(), queued("event-").size());

    // The kinds of the exit events: completed for 0, error for -1.
    std::map<std::string, int> kinds;
    for (const std::string& name : queued("event-"))
        kinds[std::string(tasks.read<TaskPushEvent>(name).kind.rawValue())]++;
    EXPECT_EQ(kinds["completed"], 3);  // Stop, notify, exit 0
    EXPECT_EQ(kinds["error"], 2);      // StopFailure, exit -1
}

// The flag is read anew by each run: the first exit leaves only an "event-" file, and after the
// switch the second leaves a cloud copy too. The earlier event gets none afterwards, hence the
// count of one.
TEST_F(TaskBridge, CloudEventOnlyWhileNotificationsAreOn) {
    EXPECT_EQ(run({"exit", kSession, "0"}).status, 0);
    EXPECT_EQ(queued("event-").size(), 1u);
    EXPECT_TRUE(queued("cloud-event-").empty());
    cloudOn();
    EXPECT_EQ(run({"exit", kSession, "3"}).status, 0);
    EXPECT_EQ(queued("cloud-event-").size(), 1u);
}

// A device's registration, run as the exact command line it sends, against the identity the app made.
TEST_F(TaskBridge, DeviceRegistersForNotifications) {
    fsys::path notifications = support / "CloudTaskNotifications";
    fsys::path direct = support / "Direct";
    TestDevice phone;
    const Uuid mac = Uuid::random();
    // Lists the phone as a device paired with this Mac before it tries to register.
    writeRegistry(direct, mac, {&phone});
    CloudTaskRegistration registration =
        phone.registration(mac, CloudTaskRegistration::Action::enable, Clock::system().wallSinceReference());
    std::string command = registerCloudCommand(registration);
    const std::string installed(kPushBridgePath);
    // The next line cuts off this many characters, so the test must stop here if the command does
    // not begin with the quoted path.
    ASSERT_EQ(command.rfind("'" + installed + "'", 0), 0u);
    // Swaps only the program path for the built tool; the 2 stands for the quotes around it. The
    // rest stays as the device sends it, so its quoting is tested by a real shell.
    std::string local = TerminalCommands::quote(kBridge) + command.substr(installed.size() + 2);

    // Sends the same registration each time it is called, so an early refusal must not spoil the
    // later attempt.
    auto device = [&] {
        ProcessOptions options;
        options.executable = "/bin/sh";
        options.arguments = {"-c", local};
        options.environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
        options.output = ProcessOptions::Output::Separate;
        options.timeout = std::chrono::seconds(30);
        return runProcess(options);
    };

    // Before the app has prepared its identity: refused, nothing printed, nothing stored.
    ProcessResult early = device();
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_TRUE(early.output.empty());
    EXPECT_FALSE(fsys::exists(notifications / CloudTaskMacStore::registrationName(phone.id)));

    // These keys live in the memory of the test process. The tool runs in another one and cannot
    // see them, so its answer has to come from files.
    auto keys = std::make_shared<InMemoryCloudTaskSigningKeys>();
    CloudTaskMacStore app(notifications.string(), direct.string(), keys);
    // The only change between the refused attempt and the accepted one.
    app.prepareIdentity();

    ProcessResult answered = device();
    EXPECT_EQ(answered.exitCode, 0);
    EXPECT_TRUE(answered.errorOutput.empty());
    std::string text = toString(answered.output);
    ASSERT_FALSE(text.empty());
    // The first line break is also the last character, which proves that there is one line and
    // that it is ended.
    EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
    CloudTaskAcknowledgement ack = CloudTaskAcknowledgement::fromJson(parseJson(text));
    EXPECT_EQ(ack.senderKey, app.senderKey().publicKey().raw());
    EXPECT_EQ(ack.macID, mac);
    EXPECT_EQ(ack.recipientID, phone.recipientID);
    EXPECT_EQ(ack.channelID, app.channelID());
    // Read through the app's own store, which shows that the app finds what the tool process
    // wrote.
    EXPECT_EQ(app.recipients(), std::vector{registration});
}

}  // namespace
}  // namespace tovrelin::terminal
