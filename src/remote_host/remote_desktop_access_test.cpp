// The access watch (pausing for Mac connections off and a locked screen, resuming) and the
// lifecycle around it: switches, start gates, restarts and the endpoint file.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/base64.h"
#include "base/fs.h"
#include "base/log.h"
#include "language/text_lookup.h"
#include "remote_host/remote_desktop_endpoint_file.h"
#include "remote_host/testing/remote_desktop_test_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using Kind = RemoteDesktopMessage::Kind;

// Looks the text up in the language in force at the call, so the expected messages do not depend
// on the language the tests run in.
std::string localized(std::string_view korean) { return language::L(korean, language::AppLanguage::current()); }

const std::string kLockedText = "컴퓨터가 잠겨 화면 연결을 일시 중지했습니다. 잠금을 해제한 뒤 다시 연결하세요.";
const std::string kHomeOffText = "컴퓨터 연결을 허용하면 원격 화면을 다시 사용할 수 있습니다.";

// Asks for control in each hello. supportsUnlock is set only when true; with false the field keeps
// the default of HelloOptions instead of getting an explicit false.
HelloOptions helloWith(std::string token, bool supportsUnlock = false) {
    HelloOptions options;
    options.token = std::move(token);
    options.control = true;
    if (supportsUnlock) options.supportsUnlock = true;
    return options;
}

std::size_t countLogged(const LogCapture& capture, std::string_view part) {
    std::size_t count = 0;
    // Each comparison adds 0 or 1, so an entry counts once however often the part occurs in it.
    for (auto& entry : capture.entries()) count += entry.message.find(part) != std::string::npos;
    return count;
}

// Follows tokenConsumedCalls through a whole lock cycle: 1 after the session opens, 2 after the
// pause, still 2 on later passes while locked, 3 after the resume. A count that grew on each pass
// would mean the pause is carried out again and again.
TEST(RemoteDesktopAccessWatch, LockPausesClosesRevokesAndRenewsTokensOnceThenUnlockResumes) {
    LogCapture log;
    ScreenServiceFixture fixture;
    fixture.start();
    auto viewer = fixture.session(helloWith(fixture.deviceToken()));
    const auto unused = fixture.deviceToken();
    ASSERT_EQ(fixture.tokenConsumedCalls, 1);

    fixture.desktop.lock->set(desktop::ScreenLockState::locked);
    fixture.advance(1);
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_FALSE(*fixture.service->connected);
    EXPECT_EQ(fixture.tokenConsumedCalls, 2);
    EXPECT_EQ(fixture.service->pausedMessage(), localized(kLockedText));
    EXPECT_EQ(fixture.service->message.get(), localized(kLockedText));
    const auto pausedLine = "screen access paused: " + localized(kLockedText) + "; local grant retained";
    EXPECT_EQ(countLogged(log, pausedLine), 1u);
    for (const auto& entry : log.entries()) {
        if (entry.message == pausedLine) {
            EXPECT_EQ(entry.category, "access");
            EXPECT_EQ(entry.level, LogLevel::Default);
        }
    }

    // The grants issued before the lock are gone.
    auto late = fixture.connect();
    // The token was issued before the lock but not presented until now. The hello claims unlock
    // support, the kind of viewer the next test keeps on a locked screen, so the close points to
    // the old token and not to the lock.
    late->hello(helloWith(unused, true));
    EXPECT_TRUE(fixture.closedByHost(*late));

    // Further passes while locked change nothing.
    fixture.advance(1);
    fixture.advance(1);
    EXPECT_EQ(fixture.tokenConsumedCalls, 2);
    EXPECT_EQ(countLogged(log, pausedLine), 1u);

    fixture.desktop.lock->set(desktop::ScreenLockState::unlocked);
    fixture.advance(1);
    EXPECT_FALSE(fixture.service->pausedMessage());
    EXPECT_FALSE(fixture.service->message.get());
    EXPECT_EQ(fixture.tokenConsumedCalls, 3);
    EXPECT_EQ(countLogged(log, "screen access resumed: host available and unlocked"), 1u);
    auto again = fixture.session(helloWith(fixture.deviceToken()));
    EXPECT_TRUE(*fixture.service->connected);
}

// A viewer that arrived during the lock and supports unlocking stays, though the service counts as
// paused. Switching home off weighs more than the lock: the next pass closes the viewer and
// replaces the lock message, even though the screen is still locked.
TEST(RemoteDesktopAccessWatch, ViewerThatCameToALockedMacIsKeptUntilMacConnectionsGoOff) {
    LogCapture log;
    ScreenServiceFixture fixture;
    fixture.start();
    fixture.desktop.lock->set(desktop::ScreenLockState::locked);
    auto viewer = fixture.session(helloWith(fixture.deviceToken(), true));
    fixture.advance(1);
    EXPECT_TRUE(fixture.stillOpen(*viewer));
    EXPECT_EQ(fixture.service->pausedMessage(), localized(kLockedText));

    fixture.home = false;
    fixture.advance(1);
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_EQ(fixture.service->pausedMessage(), localized(kHomeOffText));
    EXPECT_EQ(countLogged(log, "screen access paused: " + localized(kHomeOffText)), 1u);
    EXPECT_TRUE(*fixture.service->enabled);  // the listener keeps running through a pause
}

// An unknown state counts as not locked for the watch, so an ordinary viewer stays, and as not
// positively locked for the password, so nothing is typed.
TEST(RemoteDesktopAccessWatch, UnknownLockStateNeitherPausesNorLetsAnUnlockPasswordBeTyped) {
    ScreenServiceFixture fixture;
    fixture.start();
    fixture.desktop.lock->set(desktop::ScreenLockState::unknown);
    auto viewer = fixture.session(helloWith(fixture.deviceToken()));
    fixture.advance(1);
    EXPECT_TRUE(fixture.stillOpen(*viewer));
    EXPECT_FALSE(fixture.service->pausedMessage());
    EXPECT_FALSE(fixture.service->hooks().locked());
    EXPECT_FALSE(fixture.service->hooks().positivelyLocked());

    fixture.service->hooks().unlockInput("secret");
    EXPECT_TRUE(fixture.desktop.input->posted().empty());

    // The fixture's time is not advanced between this change and the call, so the hook has to go
    // by the new lock state without waiting for a watch pass.
    fixture.desktop.lock->set(desktop::ScreenLockState::locked);
    fixture.service->hooks().unlockInput("ab");
    EXPECT_EQ(fixture.desktop.input->posted().size(), 6u);  // a, b and Return, each down and up
}

// The panel and the log say why the screen cannot be recorded, as far as the desktop knows.
TEST(RemoteDesktopAccessWatch, WithdrawnCapturePermissionStopsTheServiceAndSaysWhy) {
    // Each row pairs a refusal with the log line and the panel text it must produce. std::nullopt
    // is a desktop that gives no reason, which falls back to the permission wording.
    const struct {
        std::optional<desktop::CaptureRefusal> refusal;
        const char* line;
        const char* text;
    } cases[] = {
        {std::nullopt, "screen access revoked: screen recording permission unavailable",
         "시스템 설정에서 Tovrelin의 화면 기록을 허용한 뒤 다시 시도하세요."},
        {desktop::CaptureRefusal::screenCastRefused, "screen access revoked: the desktop refused the screen cast",
         "데스크톱이 화면 공유를 거부했습니다. 화면 보기 허용을 다시 켜면 다시 요청합니다."},
        {desktop::CaptureRefusal::noRenderNode,
         "screen access revoked: the desktop portal cannot record without a render node",
         "이 컴퓨터에는 그래픽 렌더 노드(/dev/dri/renderD*)가 없어 데스크톱 포털이 화면을 기록할 수 없습니다."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        ScreenServiceFixture fixture;
        fixture.start();
        fixture.desktop.permissions->capture = false;
        fixture.desktop.permissions->refusal = c.refusal;
        fixture.advance(1);
        // A lock only pauses and leaves the service enabled; losing the capture permission stops
        // it and clears viewAllowed as well.
        EXPECT_FALSE(*fixture.service->enabled);
        EXPECT_FALSE(*fixture.service->viewAllowed);
        EXPECT_EQ(countLogged(log, c.line), 1u);
        EXPECT_EQ(fixture.service->message.get(), localized(c.text));
        EXPECT_NE(language::L(c.text, language::AppLanguage::english), c.text);  // the table has it
    }
}

// A pause normally leaves the service enabled, so the switch going off here comes from the
// exception. It must end in a stopped service with a message, not escape from the watch pass.
TEST(RemoteDesktopAccessWatch, FailingTokenRenewalDuringAPauseStopsTheService) {
    ScreenServiceFixture fixture;
    fixture.start();
    fixture.service->setTokenConsumed([] { throw std::runtime_error("host service failed"); });
    fixture.desktop.lock->set(desktop::ScreenLockState::locked);
    fixture.advance(1);
    EXPECT_FALSE(*fixture.service->enabled);
    EXPECT_EQ(fixture.service->message.get(), localized("원격 화면 서비스를 시작하지 못했습니다."));
}

TEST(RemoteDesktopWriteQueue, ViewerThatStopsReadingIsClosedAndTheQueueStaysBounded) {
    constexpr std::size_t cap = 1 << 20;
    ScreenServiceFixture fixture(true, cap);
    fixture.start();
    auto hello = helloWith(fixture.deviceToken());
    hello.audioCodecs = std::vector<std::string>{"aac"};
    auto viewer = fixture.session(hello);
    viewer->send(RemoteDesktopMessage(Kind::audioStart, Uuid::random()));
    ASSERT_TRUE(fixture.loop.runUntil([&] {
        auto viewers = fixture.service->viewers();
        return !viewers.empty() && viewers.front().audioEnabled;
    }));

    // The viewer never reads again; the host keeps pushing sound.
    const std::vector<Bytes> units(16, Bytes(4096, 0x5A));
    std::size_t largestQueue = 0;
    bool closed = false;
    // Each batch is 16 x 4096 = 65,536 bytes, so the payload of 16 batches fills the
    // 1,048,576-byte cap. The bound of 4000 batches, 250 MiB, leaves room for what the socket
    // buffers take up first, and still ends the loop if the viewer is never dropped.
    for (int batch = 0; batch < 4000 && !closed; ++batch) {
        fixture.service->deliverAudio(units);
        fixture.loop.poll();
        auto viewers = fixture.service->viewers();
        closed = viewers.empty();
        for (auto& state : viewers) largestQueue = std::max(largestQueue, state.queuedBytes);
    }
    EXPECT_TRUE(closed);
    EXPECT_LE(largestQueue, cap);
    EXPECT_FALSE(*fixture.service->connected);
}

TEST(RemoteDesktopWriteQueue, RepliesAndPushedFramesArriveWholeAndInOrder) {
    ScreenServiceFixture fixture;
    fixture.start();
    auto hello = helloWith(fixture.deviceToken());
    hello.audioCodecs = std::vector<std::string>{"aac"};
    auto viewer = fixture.session(hello);
    viewer->send(RemoteDesktopMessage(Kind::audioStart, Uuid::random()));
    ASSERT_TRUE(fixture.loop.runUntil([&] { return fixture.service->viewers().front().audioEnabled; }));
    const std::vector<Bytes> units(16, Bytes(4096, 0x11));
    // The 50 batches, 3,276,800 bytes of sound, are handed over without a loop turn between them.
    // Each becomes one frame with its own sequence number, 1 to 50, so expected stands at 51 once
    // the last has arrived; a gap, repeat or swap fails the comparison.
    for (int batch = 0; batch < 50; ++batch) fixture.service->deliverAudio(units);
    std::uint64_t expected = 1;
    ASSERT_TRUE(fixture.loop.runUntil([&] {
        viewer->pump();
        while (auto message = viewer->take()) {
            EXPECT_EQ(message->kind, Kind::audioFrame);
            EXPECT_EQ(message->audio->sequence, expected++);
        }
        return expected == 51 || viewer->closed();
    }));
    EXPECT_FALSE(viewer->protocolError());
}

// View carries control, and control carries clipboard. View off turns all three off, control off
// leaves view alone, and a missing view counts as off, so the control stored in the last row is
// not loaded.
TEST(RemoteDesktopLifecycle, SwitchesLoadAsTheirChainAllows) {
    struct Case {
        std::optional<bool> view, control, clipboard;
        bool loadedView, loadedControl, loadedClipboard;
    };
    const std::vector<Case> cases{
        {true, true, true, true, true, true},
        {false, true, true, false, false, false},
        {true, false, true, true, false, false},
        {std::nullopt, true, std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        tovrelin::testing::TempDir temp;
        UserDefaults store((temp / "defaults.json").string());
        if (c.view) store.set("remoteDesktop.viewAllowed", *c.view);
        if (c.control) store.set("remoteDesktop.controlAllowed", *c.control);
        if (c.clipboard) store.set("remoteDesktop.clipboardAllowed", *c.clipboard);
        MainLoop loop;
        desktop::FakeDesktop desktop;
        RemoteDesktopServiceOptions options;
        options.directory = (temp / "RemoteDesktop").string();
        options.preferences = &store;
        options.desktop = desktop.platform();
        // The options hold the address of store, and locals are destroyed in reverse order, so
        // store and its folder must be declared before the service to outlast it.
        RemoteDesktopService service(loop, std::move(options));
        EXPECT_EQ(*service.viewAllowed, c.loadedView);
        EXPECT_EQ(*service.controlAllowed, c.loadedControl);
        EXPECT_EQ(*service.clipboardAllowed, c.loadedClipboard);
        EXPECT_FALSE(*service.enabled);  // construction never starts it
    }
}

// Each gate has a block and a fixture of its own, so no switch or count carries over.
// captureRequests tells a start that asked for the permission from one that went ahead without
// asking.
TEST(RemoteDesktopLifecycle, StartGates) {
    {  // Mac connections off: nothing starts, the switches stay.
        ScreenServiceFixture fixture;
        fixture.home = false;
        fixture.service->enable();
        EXPECT_FALSE(*fixture.service->enabled);
        EXPECT_EQ(fixture.service->message.get(), localized("컴퓨터 연결을 허용한 뒤 원격 화면을 켜세요."));
        fixture.service->resumeIfAllowed();
        EXPECT_FALSE(*fixture.service->enabled);
    }
    {  // No capture permission and the prompt refuses: stopped, saved switch off.
        ScreenServiceFixture fixture;
        fixture.desktop.permissions->capture = false;
        fixture.service->enable();
        EXPECT_FALSE(*fixture.service->enabled);
        EXPECT_EQ(fixture.desktop.permissions->captureRequests, 1);
        EXPECT_EQ(fixture.preferences.optionalBool("remoteDesktop.viewAllowed"), false);
    }
    {  // Locked in one-use mode with the switch on: starts without the permission, and without asking.
        ScreenServiceFixture fixture;
        fixture.start();
        fixture.service->shutdown();
        fixture.desktop.permissions->capture = false;
        fixture.desktop.lock->set(desktop::ScreenLockState::locked);
        fixture.service->resumeIfAllowed();
        EXPECT_TRUE(*fixture.service->enabled);
        EXPECT_EQ(fixture.desktop.permissions->captureRequests, 0);
    }
    {  // Locked in one-use mode but never switched on: the first start needs the permission, and asks.
        ScreenServiceFixture fixture;
        fixture.desktop.permissions->capture = false;
        fixture.desktop.lock->set(desktop::ScreenLockState::locked);
        fixture.service->enable();
        EXPECT_FALSE(*fixture.service->enabled);
        EXPECT_EQ(fixture.desktop.permissions->captureRequests, 1);
    }
}

// A second enable must leave the endpoint and the epoch as they were. After shutdown and resume
// the token is new and the old port refuses a connection, so a viewer holding the earlier endpoint
// cannot come back with it.
TEST(RemoteDesktopLifecycle, RestartGivesANewListenerAndEnableWhileRunningChangesNothing) {
    ScreenServiceFixture fixture;
    fixture.start();
    const auto first = fixture.service->connectionEndpoint();
    const auto epoch = fixture.service->epoch();
    fixture.service->enable();
    EXPECT_EQ(fixture.service->connectionEndpoint(), first);
    EXPECT_EQ(fixture.service->epoch(), epoch);

    fixture.service->shutdown();
    EXPECT_FALSE(fixture.service->connectionEndpoint());
    EXPECT_TRUE(*fixture.service->viewAllowed);  // shutdown keeps the wish
    fixture.service->resumeIfAllowed();
    ASSERT_TRUE(fixture.loop.runUntil([&] { return fixture.service->connectionEndpoint().has_value(); }));
    EXPECT_NE(fixture.service->connectionEndpoint()->token(), first->token());
    EXPECT_THROW(ScreenViewer(static_cast<std::uint16_t>(first->port())), screen_viewer::ScreenViewerError);
}

// The service's listening socket, found among this process's descriptors by its port.
int listeningSocket(std::uint16_t port) {
    for (int fd = 0; fd < 65536; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

// Handlers the loop runs in a short while: a listener that spins runs thousands.
std::size_t handlersRun(MainLoop& loop) {
    std::size_t count = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) {
        count += loop.poll();
        ::usleep(1000);
    }
    return count;
}

// The kernel completes the viewer's connection before the host accepts it, and then the host has
// no descriptor left to accept it with. The service must hold back, stay enabled and take the
// waiting viewer later.
TEST(RemoteDesktopLifecycle, ListenerOutOfDescriptorsWaitsThenAcceptsAgain) {
    ScreenServiceFixture fixture;
    fixture.start();
    auto viewer = std::make_unique<ScreenViewer>(fixture.port());  // waits in the backlog

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, and the soft limit bars new descriptors at or above its
    // value. If dup gives 23, then 0 to 22 are in use and a limit of 23 leaves nothing to hand
    // out, while descriptors already open above it keep working.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor left to take
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Both results are kept in variables and checked after the limit is restored, so a failed
    // check cannot end the test with the process still short of descriptors.
    const std::size_t whileOut = handlersRun(fixture.loop);
    const bool acceptedWhileOut = !fixture.service->viewers().empty();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_LT(whileOut, 20u) << "the listener retried at once";
    EXPECT_FALSE(acceptedWhileOut);
    EXPECT_TRUE(*fixture.service->enabled) << "running out of descriptors is no listener failure";
    fixture.advance(0.1);
    EXPECT_TRUE(fixture.loop.runUntil([&] { return fixture.service->viewers().size() == 1; }, std::chrono::seconds(5)));
    // The wait starts short again after an accept.
    auto next = fixture.connect();
    EXPECT_EQ(fixture.service->viewers().size(), 2u);
}

// Breaks the listener through the service's own descriptor, which stays open and in its ownership.
// Unlike a shortage of descriptors, this failure must stop the service, and viewAllowed goes off
// too, whereas shutdown keeps it.
TEST(RemoteDesktopLifecycle, ListenerThatFailsStopsTheServiceWithTheStartFailureText) {
    ScreenServiceFixture fixture;
    fixture.start();
    const int fd = listeningSocket(fixture.port());
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RD);  // accepting fails from now on
    ASSERT_TRUE(fixture.loop.runUntil([&] { return !*fixture.service->enabled; }, std::chrono::seconds(5)));
    EXPECT_FALSE(*fixture.service->viewAllowed);
    EXPECT_EQ(fixture.service->message.get(), localized("원격 화면 서비스를 시작하지 못했습니다."));
}

TEST(RemoteDesktopLifecycle, ControlAndClipboardSwitches) {
    ScreenServiceFixture fixture;
    fixture.service->setControl(true);  // off: nothing granted
    EXPECT_FALSE(*fixture.service->controlAllowed);
    EXPECT_EQ(fixture.service->message.get(),
              localized("시스템 설정에서 Tovrelin의 손쉬운 사용을 허용한 뒤 조작을 켜세요."));

    fixture.start();
    fixture.service->setControl(true);
    fixture.service->setClipboard(true);
    EXPECT_TRUE(*fixture.service->clipboardAllowed);
    auto viewer = fixture.session(helloWith(fixture.deviceToken()));
    // The clipboard depends on control: turning control off also clears the clipboard switch, in
    // the service and in the preferences, and closes the connected viewer.
    fixture.service->setControl(false);
    EXPECT_FALSE(*fixture.service->clipboardAllowed);
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_EQ(fixture.preferences.optionalBool("remoteDesktop.clipboardAllowed"), false);

    // Trust withdrawn while running: the watchdog turns control off.
    fixture.service->setControl(true);
    fixture.desktop.permissions->control = false;
    fixture.advance(1);
    EXPECT_FALSE(*fixture.service->controlAllowed);
}

TEST(RemoteDesktopLifecycle, OneUseModeOnARunningServiceStopsItAndClearsTheSwitch) {
    // false puts the fixture in the standing mode, the one that writes endpoint.json; the default
    // is the one-use mode.
    ScreenServiceFixture fixture(false);
    fixture.start();
    fixture.service->useDirectScreenSecurity();
    EXPECT_FALSE(*fixture.service->enabled);
    EXPECT_FALSE(*fixture.service->viewAllowed);
    EXPECT_TRUE(fixture.service->usesDirectScreenSecurity());
    EXPECT_FALSE(std::filesystem::exists(fixture.service->folder() + "/endpoint.json"));
}

// lstat looks at the path itself, so a link is not followed. The mask drops the file type but
// keeps the set-id and sticky bits, so a comparison with 0600 also fails when one of those is set.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(RemoteDesktopEndpointFile, StandingModeWritesAPrivateFileInAPrivateFolder) {
    ScreenServiceFixture fixture(false);
    // Making the folder beforehand with mode 0755 means the start has to tighten an existing
    // folder to 0700 and cannot pass just by creating a new one correctly.
    std::filesystem::create_directories(fixture.service->folder());
    ::chmod(fixture.service->folder().c_str(), 0755);  // left open by someone earlier
    fixture.start();
    const auto path = fixture.service->folder() + "/endpoint.json";
    EXPECT_EQ(modeOf(fixture.service->folder()), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    const auto json = parseJson(*fs::readFile(path));
    EXPECT_EQ(json.at("port"), fixture.port());
    EXPECT_EQ(json.at("token"), fixture.service->connectionEndpoint()->token());
    EXPECT_EQ(json.at("version"), 1);
    fixture.service->shutdown();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RemoteDesktopEndpointFile, OneUseModeRemovesAStaleFileAndWritesNone) {
    ScreenServiceFixture fixture;
    std::filesystem::create_directories(fixture.service->folder());
    const auto path = fixture.service->folder() + "/endpoint.json";
    // Plays the part of a file left by an earlier run; the test is about its removal, not its
    // content.
    tovrelin::testing::writeFile(path, toBytes("{}"));
    fixture.start();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Either folder would put the endpoint token where someone else may control it, so the start must
// fail without writing endpoint.json. The failure may come later on the loop, so each block waits
// for enabled to go off and then checks it.
TEST(RemoteDesktopEndpointFile, FolderThatIsALinkOrSomeoneElsesFailsTheStart) {
    {
        ScreenServiceFixture fixture(false);
        const auto elsewhere = fixture.temp / "elsewhere";
        std::filesystem::create_directories(elsewhere);
        std::filesystem::create_directory_symlink(elsewhere, fixture.service->folder());
        fixture.service->enable();
        fixture.loop.runUntil([&] { return !*fixture.service->enabled; }, std::chrono::seconds(10));
        EXPECT_FALSE(*fixture.service->enabled);
        EXPECT_FALSE(std::filesystem::exists(elsewhere / "endpoint.json"));
        EXPECT_EQ(fixture.service->message.get(), localized("원격 화면 서비스를 시작하지 못했습니다."));
    }
    // Giving a folder to another user needs root, so this half runs only then. With the process at
    // uid 0, owner 65534 is someone else.
    if (::geteuid() == 0) {
        ScreenServiceFixture fixture(false);
        std::filesystem::create_directories(fixture.service->folder());
        ASSERT_EQ(::chown(fixture.service->folder().c_str(), 65534, 65534), 0);
        fixture.service->enable();
        fixture.loop.runUntil([&] { return !*fixture.service->enabled; }, std::chrono::seconds(10));
        EXPECT_FALSE(*fixture.service->enabled);
        EXPECT_FALSE(std::filesystem::exists(fixture.service->folder() + "/endpoint.json"));
    }
}

// The encoder and the grant step are passed separately, which makes their order visible: when the
// encoder throws JsonError the result is empty and grants stays 0, and when it returns a text
// grants becomes 1. Recording first would leave a grant for a text that was never issued.
TEST(RemoteDesktopEndpointFile, GrantIsRecordedOnlyForAnEncodedText) {
    const remote::RemoteDesktopEndpoint endpoint(40000, base64Encode(Bytes(32, 7)));
    int grants = 0;
    auto failing = issueEndpointText(
        endpoint, [](const remote::RemoteDesktopEndpoint&) -> std::string { throw JsonError("cannot encode"); },
        [&] { ++grants; });
    EXPECT_FALSE(failing);
    EXPECT_EQ(grants, 0);
    auto text = issueEndpointText(
        endpoint, [](const remote::RemoteDesktopEndpoint& value) { return value.encodeJson(); }, [&] { ++grants; });
    EXPECT_EQ(text, endpoint.encodeJson());
    EXPECT_EQ(grants, 1);
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
