// End to end on the computer's side: a stand-in claude in a hooked tmux session reports through
// the real bridge tool, and the deliverer turns the queued event into a batch record that the
// device opens with its own key. Everything lives under a temporary home folder; the cloud
// database is the in-memory one, and once more CloudKit Web Services against the local service.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/process.h"
#include "base/testing/tmux_sandbox.h"
#include "base/testing/expect.h"
#include "platform/cloud/testing/fake_cloud_database.h"
#include "platform/cloudkit/cloudkit_records.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"
#include "task_delivery/mac_cloud_task_notifications.h"
#include "task_delivery/testing/cloud_task_device.h"
#include "terminal/testing/cloud_task_testing.h"
#include "terminal/terminal_session.h"

namespace tovrelin::task_delivery {
namespace {

namespace fsys = std::filesystem;
using terminal::CloudTaskDeliveryJob;
using terminal::CloudTaskMacStore;
using terminal::TaskPushEvent;
using terminal::TaskPushStore;
using terminal::TerminalSession;
using terminal::TerminalTool;
using terminal::testing::TestDevice;

const std::string kBridge = std::string(TOVRELIN_TOOLS_DIR) + "/TovrelinTaskBridge";

// Runs the Stop hook of its --settings the way claude does, then stays, so that its exit reports
// nothing: the queue holds exactly the hook's event.
constexpr const char* kFakeClaude = R"(#!/usr/bin/python3
import json, subprocess, sys, time
settings = json.loads(sys.argv[sys.argv.index("--settings") + 1])
for group in settings["hooks"].get("Stop", []):
    for hook in group["hooks"]:
        data = json.dumps({"hook_event_name": "Stop", "session_id": "abc"})
        subprocess.run(["/bin/sh", "-c", hook["command"]], input=data.encode(), check=True)
time.sleep(120)
)";

class TmuxCloudTaskDelivery : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        if (home) savedHome_ = home;
        ::setenv("HOME", homeDir.c_str(), 1);
        fsys::create_directories(homeDir / ".local" / "bin");
        fsys::create_directories(tmuxDir);
        fsys::create_directories(project);
        std::ofstream(homeDir / ".local" / "bin" / "claude") << kFakeClaude;
        fsys::permissions(homeDir / ".local" / "bin" / "claude", fsys::perms::owner_all);
    }
    void TearDown() override {
        // Only this test's tmux server, by its own socket.
        tmux().killServer();
        if (savedHome_) {
            ::setenv("HOME", savedHome_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    ProcessResult shell(const std::string& command) const { return tmux().shell(command); }
    tovrelin::testing::TmuxSandbox tmux() const { return {homeDir, tmuxDir}; }

    static double wallNow() { return referenceDateFrom1970(Clock::system().wallSince1970()); }

    tovrelin::testing::TempDir dir;
    fsys::path homeDir = dir / "home";
    fsys::path tmuxDir = dir / "tmux";
    fsys::path project = dir / "project";
    std::optional<std::string> savedHome_;
};

// The database under test and a look at what it stores, past its interface.
struct Backend {
    explicit Backend(const std::string& name) {
        if (name == "cloudkit") {
            cloudKit = std::make_unique<cloud::testing::LocalCloudKitDatabase>();
        } else {
            fake = std::make_unique<cloud::FakeCloudDatabase>();
        }
    }
    cloud::CloudDatabase& database() { return fake ? static_cast<cloud::CloudDatabase&>(*fake) : *cloudKit; }
    std::vector<std::string> recordNames() const {
        return fake ? fake->recordNames() : cloudKit->server.recordNames("_user-a");
    }
    // Over CloudKit, the record as the phone fetches it: records/lookup without a zoneID, that is
    // from the default zone of the user's private database.
    std::optional<cloud::CloudRecord> stored(const std::string& name) const {
        if (fake) return fake->stored(name);
        const Json body{{"records", Json::array({Json{{"recordName", name}}})}};
        const auto [status, answer] = cloudKit->server.call("_user-a", "POST", "private/records/lookup", &body);
        EXPECT_EQ(status, 200) << answer.dump();
        const Json& entry = answer.at("records").at(0);
        if (entry.contains("serverErrorCode")) return std::nullopt;
        return cloud::cloudkit::decodeRecord(entry);
    }
    std::unique_ptr<cloud::FakeCloudDatabase> fake;
    std::unique_ptr<cloud::testing::LocalCloudKitDatabase> cloudKit;
};

TEST_P(TmuxCloudTaskDelivery, AHookedEventReachesTheDeviceAndGoesWhenTheDeviceIsRevoked) {
    // The default folders under the temporary home, as the app and the bridge tool find them.
    ASSERT_EQ(paths::homeDirectory(), homeDir.string());
    auto keys = std::make_shared<terminal::InMemoryCloudTaskSigningKeys>();
    const fsys::path registryFolder = paths::directDirectory();
    TaskPushStore tasks;
    CloudTaskMacStore store(std::nullopt, std::nullopt, keys);

    ManualClock clock(Clock::system().wallSince1970());
    Backend database(GetParam());
    MainLoop loop;
    MacCloudTaskEnvironment environment;
    environment.clock = &clock;
    environment.cloudEnabled = [] { return true; };
    environment.language = [] { return language::AppLanguage::english; };
    environment.signingKeys = keys;
    MacCloudTaskNotifications deliverer(loop, database.database(), environment);

    // One device paired with full rights, registered for notifications.
    deliverer.start();
    ASSERT_TRUE(deliverer.running());
    // The identity is prepared on the delivery queue, before the loop's first pass.
    ASSERT_TRUE(
        tovrelin::testing::eventually([&] { return tasks.readJsonIfPresent("cloud-status.json").has_value(); }));
    const Uuid macID = Uuid::random();
    TestDevice device;
    terminal::testing::writeRegistry(registryFolder, macID, {&device});
    store.registerDevice(device.registration(macID, terminal::CloudTaskRegistration::Action::enable, wallNow() - 5),
                         wallNow());

    // The next pass tells the bridge tool that a device wants notifications.
    deliverer.deliver();
    EXPECT_EQ(*deliverer.recipientCount, 1);
    ASSERT_EQ(tasks.read<Json>("cloud-status.json"), (Json{{"enabled", true}}));

    TerminalSession session(TerminalTool::claude, project.string(), Uuid::random());
    ProcessResult started = shell(session.startCommand(kBridge));
    ASSERT_TRUE(started.exited && started.exitCode == 0) << toString(started.output);
    ASSERT_TRUE(
        tovrelin::testing::eventually([&] { return tasks.names("event-").size() == 1; }, std::chrono::seconds(20)));
    ASSERT_EQ(tasks.names("cloud-event-").size(), 1u);
    const TaskPushEvent event = tasks.read<TaskPushEvent>(tasks.names("cloud-event-").front());
    EXPECT_EQ(event.sessionID, session.id);

    clock.setWall(Clock::system().wallSince1970());
    deliverer.deliver();

    EXPECT_EQ(tasks.read<Json>("cloud-status.json"), (Json{{"enabled", true}}));
    EXPECT_EQ(*deliverer.status, "Task notification sent to iCloud.");
    EXPECT_TRUE(tasks.names("cloud-event-").empty());
    const auto job = deliverer.queue().files().read<CloudTaskDeliveryJob>(CloudTaskDeliveryJob::fileName(event.id));
    const std::string recordName = job.deliveries.at(0).envelope.recordID.string();
    ASSERT_EQ(database.recordNames(), std::vector<std::string>{recordName});
    const cloud::CloudRecord record = *database.stored(recordName);
    EXPECT_EQ(record.recordType, "TovrelinCloudTask");
    EXPECT_EQ(*record.text("recipientID"), store.channelID().string());
    const auto opened = testing::openBatchRecord(record, store.channelID(), device.recipientID, device.recipientKey,
                                                 store.senderPublicKey());
    EXPECT_EQ(opened.macID, macID);
    EXPECT_EQ(TaskPushEvent::fromJson(opened.event), event);

    // Unpaired: the next pass deletes the record and the job, and tells the bridge to stop queueing.
    terminal::testing::writeRegistry(registryFolder, macID, {});
    clock.advance(2);
    deliverer.deliver();
    EXPECT_TRUE(database.recordNames().empty());
    EXPECT_TRUE(deliverer.queue().files().names("job-").empty());
    EXPECT_EQ(tasks.read<Json>("cloud-status.json"), (Json{{"enabled", false}}));
    deliverer.stop();
    deliverer.drain();  // the clock and the database go with this test
}

INSTANTIATE_TEST_SUITE_P(Backends, TmuxCloudTaskDelivery, ::testing::Values("fake", "cloudkit"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tovrelin::task_delivery
