// Viewer sessions end to end over the loopback port: tokens, the hello and its reply, the limits
// that protect the service from peers that never authenticate, and the routing of message kinds.

#include <sys/socket.h>

#include <functional>
#include <set>

#include "base/log.h"
#include "base/testing/expect.h"
#include "language/text_lookup.h"
#include "language/app_language.h"
#include "remote_host/testing/memory_viewer_connection.h"
#include "remote_host/remote_desktop_service_impl.h"
#include "remote_host/testing/remote_desktop_test_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using Kind = RemoteDesktopMessage::Kind;

HelloOptions helloWith(std::string token) {
    HelloOptions options;
    options.token = std::move(token);
    options.control = true;
    return options;
}

TEST(RemoteDesktopSession, OneUseTokenOpensSessionWithExactlyTheReadyFields) {
    ScreenServiceFixture fixture;
    fixture.start();
    fixture.service->setControl(true);
    const auto token = fixture.deviceToken(true);

    auto viewer = fixture.connect();
    auto hello = helloWith(token);
    hello.videoCodecs = std::vector<std::string>{"H264", "h264"};
    hello.audioCodecs = std::vector<std::string>{"AAC"};  // letter case counts
    const auto id = viewer->hello(hello);
    auto ready = fixture.next(*viewer);
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->kind, Kind::ready);
    EXPECT_EQ(ready->id, id);

    std::set<std::string> keys;
    const auto json = ready->toJson();
    for (auto& [key, value] : json.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"kind", "id", "control", "hostLocked", "canUnlock", "clipboard", "keyChords",
                                           "liveInput", "highQualityBitrate", "pointer", "selectedDisplayID",
                                           "frameEdges", "videoCodec"}));
    EXPECT_EQ(ready->control, true);
    EXPECT_EQ(ready->hostLocked, false);
    EXPECT_EQ(ready->canUnlock, true);
    EXPECT_EQ(ready->clipboard, false);
    EXPECT_EQ(ready->selectedDisplayID, 1u);
    EXPECT_EQ(ready->frameEdges, (std::vector<std::int64_t>{2048, 2560, 3840}));
    EXPECT_EQ(ready->videoCodec, "h264");
    EXPECT_FALSE(ready->audioCodec);

    EXPECT_EQ(fixture.tokenConsumedCalls, 1);
    EXPECT_TRUE(*fixture.service->connected);
    EXPECT_EQ(fixture.service->activity.get(), RemoteDesktopActivity::controlling);
}

TEST(RemoteDesktopSession, DeviceWithoutControlGetsNeitherControlNorUnlock) {
    ScreenServiceFixture fixture;
    fixture.start();
    fixture.service->setControl(true);
    auto viewer = fixture.connect();
    viewer->hello(helloWith(fixture.deviceToken(false)));
    auto ready = fixture.next(*viewer);
    ASSERT_TRUE(ready && ready->kind == Kind::ready);
    EXPECT_EQ(ready->control, false);
    EXPECT_EQ(ready->canUnlock, false);
    EXPECT_EQ(fixture.service->activity.get(), RemoteDesktopActivity::viewing);
}

TEST(RemoteDesktopSession, UsedUnknownAndOutdatedHellosCloseTheViewer) {
    ScreenServiceFixture fixture;
    fixture.start();
    const auto token = fixture.deviceToken();

    // Version 1 is told to update and does not use the token up.
    {
        auto viewer = fixture.connect();
        auto hello = helloWith(token);
        hello.screenProtocolVersion = 1;
        viewer->hello(hello);
        auto reply = fixture.next(*viewer);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, Kind::failure);
        EXPECT_EQ(reply->error, "updateRequired");
        EXPECT_TRUE(fixture.closedByHost(*viewer));
    }
    // The token still opens one session...
    {
        auto viewer = fixture.session(helloWith(token));
        viewer.reset();
        ASSERT_TRUE(fixture.loop.runUntil([&] { return fixture.service->viewers().empty(); }));
    }
    // ...and only one; an unknown token opens none. Neither gets a reply.
    for (const auto& presented : {token, std::string(43, 'A') + "="}) {
        auto viewer = fixture.connect();
        viewer->hello(helloWith(presented));
        EXPECT_TRUE(fixture.closedByHost(*viewer));
        EXPECT_TRUE(viewer->messages().empty());
    }
    EXPECT_EQ(fixture.tokenConsumedCalls, 1);
}

TEST(RemoteDesktopSession, LockedMacNeedsAViewerThatCanUnlockAndUsesTheTokenUpAnyway) {
    ScreenServiceFixture fixture;
    fixture.start();
    const auto token = fixture.deviceToken();
    fixture.desktop.lock->set(desktop::ScreenLockState::locked);

    auto viewer = fixture.connect();
    viewer->hello(helloWith(token));
    auto reply = fixture.next(*viewer);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, "updateRequired");
    EXPECT_TRUE(fixture.closedByHost(*viewer));

    auto again = fixture.connect();
    auto hello = helloWith(token);
    hello.supportsUnlock = true;
    again->hello(hello);
    EXPECT_TRUE(fixture.closedByHost(*again));
    EXPECT_TRUE(again->messages().empty());

    auto fresh = fixture.connect();
    hello.token = fixture.deviceToken();
    fresh->hello(hello);
    auto ready = fixture.next(*fresh);
    ASSERT_TRUE(ready && ready->kind == Kind::ready);
    EXPECT_EQ(ready->hostLocked, true);
    EXPECT_EQ(ready->clipboard, false);
    EXPECT_EQ(fixture.service->viewers().front().waitingForUnlock, true);
}

TEST(RemoteDesktopSession, ListenerTokenAndDeviceTokensOutsideOneUseMode) {
    ScreenServiceFixture fixture(false);
    fixture.start();
    fixture.service->setControl(true);

    HelloOptions listener;
    listener.token = fixture.service->connectionEndpoint()->token();
    listener.screenProtocolVersion.reset();  // not looked at outside one-use mode
    listener.control = true;
    auto first = fixture.session(listener);
    first.reset();
    ASSERT_TRUE(fixture.loop.runUntil([&] { return fixture.service->viewers().empty(); }));

    // A standing device token opens a session more than once, with that device's control flag.
    const auto device = fixture.deviceToken(false);
    for (int round = 0; round < 2; ++round) {
        auto viewer = fixture.connect();
        viewer->hello(helloWith(device));
        auto ready = fixture.next(*viewer);
        ASSERT_TRUE(ready && ready->kind == Kind::ready);
        EXPECT_EQ(ready->control, false);
        EXPECT_EQ(ready->canUnlock, false);  // unlocking exists only in one-use mode
        viewer.reset();
        ASSERT_TRUE(fixture.loop.runUntil([&] { return fixture.service->viewers().empty(); }));
    }
    EXPECT_EQ(fixture.tokenConsumedCalls, 0);
}

// A hello the host cannot take is told so with the protocol's failure before the connection
// closes: a wake the desktop has and that failed (a lost display server; the service's wake is the
// desktop's own), which the panel and the log explain, or a screen that cannot be recorded since
// the viewer connected (a new connection is not even taken in then).
TEST(RemoteDesktopSession, RefusedHelloIsAnsweredWithFailure) {
    for (const bool wakeFails : {true, false}) {
        SCOPED_TRACE(wakeFails ? "wake failed" : "screen recording gone");
        LogCapture log;
        ScreenServiceFixture fixture;
        fixture.start();
        const auto hello = helloWith(fixture.deviceToken());
        auto viewer = fixture.connect();
        if (wakeFails) {
            fixture.desktop.wake->refuse = true;
        } else {
            fixture.desktop.permissions->capture = false;
        }
        viewer->hello(hello);
        auto reply = fixture.next(*viewer);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, Kind::failure);
        EXPECT_FALSE(reply->error);
        EXPECT_TRUE(fixture.closedByHost(*viewer));
        EXPECT_FALSE(*fixture.service->connected);
        if (!wakeFails) continue;
        EXPECT_EQ(fixture.desktop.wake->declarations, 1);
        EXPECT_EQ(*fixture.service->message, language::L("디스플레이를 깨우지 못해 기기의 화면 연결을 거부했습니다.",
                                                         language::AppLanguage::current()));
        EXPECT_TRUE(log.contains("screen access refused: the display could not be woken"));
    }
}

TEST(RemoteDesktopSession, HelloFailsWithoutReadyWhenTokenRenewalFails) {
    ScreenServiceFixture fixture;
    fixture.start();
    fixture.service->setTokenConsumed([] { throw std::runtime_error("refresh failed"); });
    auto viewer = fixture.connect();
    viewer->hello(helloWith(fixture.deviceToken()));
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_TRUE(viewer->messages().empty());
    EXPECT_FALSE(*fixture.service->connected);
}

TEST(RemoteDesktopSession, SecondHelloWhileASessionIsOpenClosesOnlyTheSecondViewer) {
    ScreenServiceFixture fixture;
    fixture.start();
    auto first = fixture.session(helloWith(fixture.deviceToken()));
    auto second = fixture.connect();
    second->hello(helloWith(fixture.deviceToken()));
    EXPECT_TRUE(fixture.closedByHost(*second));
    EXPECT_TRUE(fixture.stillOpen(*first));
}

// The refusal closes the connection from inside the handler that saw its reply leave; with a
// second viewer open the service still has clients to look the closed one up among.
TEST(RemoteDesktopSession, OutdatedHelloBesideAnotherViewerClosesOnlyThatViewer) {
    ScreenServiceFixture fixture;
    fixture.start();
    auto waiting = fixture.connect();
    auto outdated = fixture.connect();
    auto hello = helloWith(fixture.deviceToken());
    hello.screenProtocolVersion = 1;
    outdated->hello(hello);
    auto reply = fixture.next(*outdated);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, "updateRequired");
    EXPECT_TRUE(fixture.closedByHost(*outdated));
    EXPECT_TRUE(fixture.stillOpen(*waiting));
    EXPECT_EQ(fixture.service->viewers().size(), 1u);

    // The one left can still open its session.
    waiting->hello(helloWith(fixture.deviceToken()));
    auto ready = fixture.next(*waiting);
    EXPECT_TRUE(ready && ready->kind == Kind::ready);
}

// Both token modes keep unauthenticated peers on a short leash.
class RemoteDesktopUnauthenticated : public ::testing::TestWithParam<bool> {};

TEST_P(RemoteDesktopUnauthenticated, HelloDeadlineClosesASilentViewer) {
    ScreenServiceFixture fixture(GetParam());
    fixture.start();
    auto viewer = fixture.connect();
    ASSERT_EQ(fixture.service->viewers().size(), 1u);
    fixture.advance(2.9);
    EXPECT_TRUE(fixture.stillOpen(*viewer));
    fixture.advance(0.2);
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_TRUE(fixture.service->viewers().empty());
}

TEST_P(RemoteDesktopUnauthenticated, ByteBudgetClosesAtTheFirstByteBeyond4096) {
    ScreenServiceFixture fixture(GetParam());
    fixture.start();
    auto viewer = fixture.connect();
    // A frame header announcing more than will ever come, then filler.
    Bytes bytes{0x00, 0x00, 0x20, 0x00};
    bytes.resize(4096, '{');
    ASSERT_TRUE(viewer->sendRaw(bytes));
    EXPECT_TRUE(fixture.stillOpen(*viewer));
    const std::uint8_t one = '{';
    viewer->sendRaw(ByteView(&one, 1));
    EXPECT_TRUE(fixture.closedByHost(*viewer));
}

INSTANTIATE_TEST_SUITE_P(TokenModes, RemoteDesktopUnauthenticated, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OneUse" : "Standing"; });

TEST(RemoteDesktopSession, ConnectionCapsRefuseTheExtraViewer) {
    ScreenServiceFixture fixture;
    fixture.start();
    auto a = fixture.connect();
    auto b = fixture.connect();
    auto refused = fixture.connect();  // a third peer that has not authenticated
    EXPECT_TRUE(fixture.closedByHost(*refused));
    EXPECT_EQ(fixture.service->viewers().size(), 2u);

    a->hello(helloWith(fixture.deviceToken()));
    ASSERT_TRUE(fixture.next(*a));
    auto c = fixture.connect();  // two unauthenticated again, three in all
    EXPECT_TRUE(fixture.stillOpen(*c));
    auto fourth = fixture.connect();
    EXPECT_TRUE(fixture.closedByHost(*fourth));
    EXPECT_EQ(fixture.service->viewers().size(), 3u);

    ScreenServiceFixture standing(false);
    standing.start();
    std::vector<std::unique_ptr<ScreenViewer>> viewers;
    for (int i = 0; i < 4; ++i) viewers.push_back(standing.connect());
    EXPECT_EQ(standing.service->viewers().size(), 4u);
    auto fifth = standing.connect();
    EXPECT_TRUE(standing.closedByHost(*fifth));
}

TEST(RemoteDesktopSession, IdleViewersAreClosedByTheWatchdog) {
    ScreenServiceFixture fixture;
    fixture.start();
    auto viewer = fixture.session(helloWith(fixture.deviceToken()));
    for (int second = 0; second < 15; ++second) fixture.advance(1);
    EXPECT_TRUE(fixture.stillOpen(*viewer));
    fixture.advance(1);
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_FALSE(*fixture.service->connected);
}

// A viewer on a slow link: many replies wait in the host's queue (the viewer's receive buffer is
// tiny and it does not read), yet what it keeps sending is still read and handled, so the idle
// rule does not close it.
TEST(RemoteDesktopSession, ViewerIsReadWhileItsRepliesWait) {
    ScreenServiceFixture fixture;
    fixture.start();
    fixture.service->setControl(true);
    fixture.service->setClipboard(true);
    fixture.desktop.clipboard->text = std::string(65536, 'x');
    HelloOptions hello = helloWith(fixture.deviceToken());
    hello.supportsUnlock = true;
    auto viewer = fixture.session(hello);
    const int tiny = 4096;
    ASSERT_EQ(::setsockopt(viewer->fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
    auto handled = [&] {
        auto viewers = fixture.service->viewers();
        return viewers.size() == 1 ? viewers.front().messagesHandled : 0;
    };
    ASSERT_EQ(fixture.service->viewers().size(), 1u);
    auto handledReaches = [&](std::uint64_t count) {
        fixture.loop.runUntil([&] { return handled() >= count; }, std::chrono::seconds(10));
    };

    // Far more than the kernel's buffers take (a send buffer grows to 4 MiB), in batches that each
    // fit the framer's per-read message limit.
    constexpr int kBatches = 4, kPerBatch = 50;
    std::uint64_t expected = handled();
    for (int batch = 0; batch < kBatches; ++batch) {
        Bytes bytes;
        for (int n = 0; n < kPerBatch; ++n) {
            auto frame = RemoteDesktopMessage(Kind::clipboardRead, Uuid::random()).frame();
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(viewer->sendRaw(bytes));
        handledReaches(expected += kPerBatch);
    }
    for (int second = 0; second < 20; ++second) {
        if (!viewer->sendRaw(RemoteDesktopMessage(Kind::hostStateRequest, Uuid::random()).frame())) break;
        handledReaches(++expected);
        fixture.advance(1);
    }
    const auto viewers = fixture.service->viewers();
    ASSERT_EQ(viewers.size(), 1u) << "closed as idle while its requests waited unread";
    EXPECT_EQ(viewers.front().messagesHandled, expected);
    EXPECT_GT(viewers.front().queuedBytes, 0u) << "the replies should still be waiting";
}

TEST(RemoteDesktopSession, MessageKindsAreRoutedByTheirRules) {
    struct Case {
        const char* name;
        std::vector<std::string> videoCodecs;
        std::vector<std::string> audioCodecs;
        Kind kind;
        bool staysOpen;
    };
    const std::vector<Case> cases{
        {"stream stop without a stream", {}, {}, Kind::streamStop, true},
        {"sound off", {}, {}, Kind::audioStop, true},
        {"sound on with the codec", {}, {"aac"}, Kind::audioStart, true},
        {"sound on without the codec", {}, {}, Kind::audioStart, false},
        {"key frame with the codec", {"h264"}, {}, Kind::streamKeyframe, true},
        {"key frame without the codec", {}, {"aac"}, Kind::streamKeyframe, false},
        {"stream start without the codec", {"vp9"}, {}, Kind::streamStart, false},
        {"acknowledgement of nothing sent", {"h264"}, {}, Kind::streamAck, false},
        {"input before any picture", {}, {}, Kind::input, false},
        {"second hello", {}, {}, Kind::hello, false},
        {"host kind frame", {}, {}, Kind::frame, false},
        {"host kind hostState", {}, {}, Kind::hostState, false},
        {"host kind cursor", {}, {}, Kind::cursor, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenServiceFixture fixture;
        fixture.start();
        fixture.service->setControl(true);
        auto hello = helloWith(fixture.deviceToken());
        if (!c.videoCodecs.empty()) hello.videoCodecs = c.videoCodecs;
        if (!c.audioCodecs.empty()) hello.audioCodecs = c.audioCodecs;
        auto viewer = fixture.session(hello);
        RemoteDesktopMessage message(c.kind, Uuid::random());
        if (c.kind == Kind::streamAck) message.streamSequence = 1;
        if (c.kind == Kind::hello) message.token = fixture.deviceToken();
        viewer->send(message);
        EXPECT_EQ(fixture.stillOpen(*viewer), c.staysOpen);
        EXPECT_TRUE(viewer->messages().empty());  // none of these kinds is answered
    }
}

TEST(RemoteDesktopSession, WhileLockedOnlyHostStateAndUnlockPassTheLockRule) {
    ScreenServiceFixture fixture;
    fixture.start();
    fixture.desktop.lock->set(desktop::ScreenLockState::locked);
    auto hello = helloWith(fixture.deviceToken());
    hello.supportsUnlock = true;
    auto viewer = fixture.session(hello);
    viewer->send(RemoteDesktopMessage(Kind::audioStop, Uuid::random()));
    EXPECT_TRUE(fixture.closedByHost(*viewer));
}

TEST(RemoteDesktopSession, DeviceEndpointsFollowTheServiceState) {
    ScreenServiceFixture fixture;
    const auto device = Uuid::random();
    EXPECT_FALSE(fixture.service->deviceEndpoint(device, true));  // not started
    fixture.start();
    const auto text = fixture.service->deviceEndpoint(device, true);
    ASSERT_TRUE(text);
    const auto json = parseJson(*text);
    EXPECT_EQ(json.at("version"), 1);
    EXPECT_EQ(json.at("port"), fixture.port());
    EXPECT_NE(json.at("token"), fixture.service->connectionEndpoint()->token());
    EXPECT_NE(fixture.service->deviceEndpoint(device, true), text);

    fixture.desktop.lock->set(desktop::ScreenLockState::locked);
    EXPECT_TRUE(fixture.service->deviceEndpoint(device, true));  // one-use mode: a viewer may unlock
    fixture.desktop.lock->set(desktop::ScreenLockState::unlocked);
    fixture.desktop.permissions->capture = false;
    EXPECT_FALSE(fixture.service->deviceEndpoint(device, true));
    fixture.desktop.permissions->capture = true;
    fixture.home = false;
    EXPECT_FALSE(fixture.service->deviceEndpoint(device, true));
    fixture.home = true;

    ScreenServiceFixture standing(false);
    standing.start();
    standing.desktop.lock->set(desktop::ScreenLockState::locked);
    EXPECT_FALSE(standing.service->deviceEndpoint(device, true));
}

// Ends access the way `end` does while a session is open and another granted token is unused:
// the viewer is closed, the unused token refused, and the same listener stays.
void expectAccessEndedButTheListenerKept(ScreenServiceFixture& fixture, const std::function<void()>& end) {
    const auto endpoint = fixture.service->connectionEndpoint();
    const auto unused = fixture.deviceToken();
    auto viewer = fixture.session(helloWith(fixture.deviceToken()));
    end();
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_EQ(fixture.service->connectionEndpoint(), endpoint);
    auto late = fixture.connect();
    late->hello(helloWith(unused));
    EXPECT_TRUE(fixture.closedByHost(*late));
    EXPECT_FALSE(*fixture.service->connected);
}

TEST(RemoteDesktopSession, InvalidatingDeviceAccessRevokesTokensAndClosesViewersButKeepsTheListener) {
    ScreenServiceFixture fixture;
    fixture.start();
    expectAccessEndedButTheListenerKept(fixture, [&] { fixture.service->invalidateDeviceAccess(); });
}

// A reset between sessions leaves the service as its start did: every grant and viewer gone, a
// pause forgotten, the same listener taking viewers, and a watchdog that still closes idle ones.
// It does nothing to a service that is not running.
// Work that comes back for a viewer asks whether it is still the one connected under its id;
// once closed it is not, under its own id or any other, and the one beside it still is.
TEST(RemoteDesktopSession, OnlyAListedViewerIsCurrentAndOnlyUnderItsOwnId) {
    ScreenServiceFixture fixture;
    fixture.start();
    auto& viewers = fixture.service->impl().viewers;
    std::shared_ptr<MemoryViewerConnection> connections[] = {std::make_shared<MemoryViewerConnection>(),
                                                             std::make_shared<MemoryViewerConnection>()};
    for (auto& connection : connections) acceptViewerConnection(*fixture.service, connection);
    const std::vector<std::pair<Uuid, ClientRef>> listed(viewers.begin(), viewers.end());
    ASSERT_EQ(listed.size(), 2u);
    for (std::size_t n = 0; n < 2; ++n) {
        const auto& [id, client] = listed[n];
        EXPECT_TRUE(viewers.isCurrent(id, client));
        EXPECT_EQ(viewers.idOf(client), id);
        EXPECT_FALSE(viewers.isCurrent(listed[1 - n].first, client));
    }
    EXPECT_FALSE(viewers.isCurrent(listed[0].first, nullptr));
    EXPECT_FALSE(viewers.idOf(nullptr));

    viewers.close(listed[0].first);
    EXPECT_FALSE(viewers.isCurrent(listed[0].first, listed[0].second));
    EXPECT_FALSE(viewers.idOf(listed[0].second));
    EXPECT_TRUE(viewers.isCurrent(listed[1].first, listed[1].second));
    EXPECT_EQ(viewers.idOf(listed[1].second), listed[1].first);
    auto connectionOf = [](const ClientRef& client) {
        return std::static_pointer_cast<MemoryViewerConnection>(client->connection);
    };
    EXPECT_TRUE(connectionOf(listed[0].second)->closed());
    EXPECT_FALSE(connectionOf(listed[1].second)->closed());
}

TEST(RemoteDesktopSession, ResettingSessionsEndsAccessButKeepsTheStart) {
    ScreenServiceFixture fixture;
    fixture.start();
    expectAccessEndedButTheListenerKept(fixture, [&] { EXPECT_TRUE(fixture.service->resetSessions()); });
    EXPECT_TRUE(*fixture.service->enabled);

    fixture.desktop.lock->set(desktop::ScreenLockState::locked);
    fixture.advance(1);
    ASSERT_TRUE(fixture.service->pausedMessage());
    fixture.desktop.lock->set(desktop::ScreenLockState::unlocked);
    EXPECT_TRUE(fixture.service->resetSessions());
    EXPECT_FALSE(fixture.service->pausedMessage());
    EXPECT_FALSE(fixture.service->message.get());

    auto next = fixture.session(helloWith(fixture.deviceToken()));
    for (int second = 0; second < 15; ++second) fixture.advance(1);
    EXPECT_TRUE(fixture.stillOpen(*next));
    fixture.advance(1);
    EXPECT_TRUE(fixture.closedByHost(*next));

    fixture.service->shutdown();
    EXPECT_FALSE(fixture.service->resetSessions());
    EXPECT_FALSE(*fixture.service->enabled);
    EXPECT_FALSE(fixture.service->connectionEndpoint());
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
