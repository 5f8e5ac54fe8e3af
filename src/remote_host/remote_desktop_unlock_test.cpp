// The host-state question and unlock requests: when a password is typed, the answers after the
// wait, the attempt cap, and the checks that refuse a request.

#include "base/log.h"
#include "remote_host/remote_desktop_control_fixture.h"
#include "remote_host/remote_desktop_unlock.h"
#include "remote_host/unlock_typing.h"

namespace tovrelin::remote_host::testing {
namespace {

using desktop::ScreenLockState;
using Type = desktop::InputEvent::Type;

// The characters typed through the desktop, Return as "\n".
std::string typed(const desktop::FakeInputInjector& input) {
    std::string text;
    for (auto& event : input.posted()) {
        if (event.type != Type::keyDown) continue;
        if (event.text) text += *event.text;
        else if (event.keyCode == kReturnKeyCode) text += "\n";
    }
    return text;
}

class RemoteDesktopUnlock : public ::testing::Test {
protected:
    void SetUp() override {
        viewer = lockedSession(fixture, [&] { fixture.desktop.lock->set(ScreenLockState::locked); });
    }
    ScreenServiceFixture fixture;
    std::unique_ptr<ScreenViewer> viewer;
};

TEST_F(RemoteDesktopUnlock, RightPasswordIsTypedOnceAndAnsweredWhenTheScreenUnlocks) {
    LogCapture capture;
    const std::string password = "c\xC3\xA9sar \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!";  // césar 👍🏽!
    const auto id = sendUnlock(*viewer, password);
    ASSERT_TRUE(fixture.loop.runUntil([&] { return !typed(*fixture.desktop.input).empty(); }));
    EXPECT_EQ(typed(*fixture.desktop.input), password + "\n");
    EXPECT_EQ(fixture.desktop.wake->declarations, 0);  // the test service wakes through its default hook
    fixture.advance(0.1);
    EXPECT_TRUE(viewer->messages().empty() && fixture.stillOpen(*viewer));  // still locked: waiting
    fixture.desktop.lock->set(ScreenLockState::unlocked);
    fixture.advance(0.1);
    auto ack = fixture.next(*viewer);
    ASSERT_TRUE(ack && ack->kind == Kind::ack && ack->id == id);
    EXPECT_EQ(ack->hostLocked, false);
    EXPECT_FALSE(ack->error);
    for (auto& entry : capture.entries()) EXPECT_EQ(entry.message.find("sar"), std::string::npos) << entry.message;
}

TEST_F(RemoteDesktopUnlock, WrongPasswordGetsUnlockFailedAfterTheWait) {
    sendUnlock(*viewer, "wrong");
    auto early = replyWhileTimePasses(fixture, *viewer, 7.8);
    EXPECT_FALSE(early) << (early ? early->toJson().dump() : std::string()) << viewer->closed();
    auto ack = replyWhileTimePasses(fixture, *viewer, 0.5);
    ASSERT_TRUE(ack && ack->kind == Kind::ack);
    EXPECT_EQ(ack->hostLocked, true);
    EXPECT_EQ(ack->error, "unlockFailed");
    EXPECT_TRUE(fixture.stillOpen(*viewer));
}

TEST_F(RemoteDesktopUnlock, WithoutEvidenceNothingIsTypedAndTheFailureComesAtOnce) {
    struct Case {
        const char* name;
        std::function<void(desktop::FakeScreenLock&)> prepare;
    };
    const Case cases[] = {
        {"a fresh question finds the lock service gone",
         [](auto& lock) { lock.fresh = ScreenLockState::unknown; }},
        {"a fresh question finds the screen unlocked", [](auto& lock) { lock.fresh = ScreenLockState::unlocked; }},
        {"the locker does not hold the keyboard", [](auto& lock) { lock.keyboardHeld = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.desktop.lock->fresh.reset();
        fixture.desktop.lock->keyboardHeld = true;
        c.prepare(*fixture.desktop.lock);
        sendUnlock(*viewer, "secret");
        auto ack = fixture.next(*viewer);
        ASSERT_TRUE(ack && ack->kind == Kind::ack);
        EXPECT_EQ(ack->hostLocked, true);
        EXPECT_EQ(ack->error, "unlockFailed");
        EXPECT_TRUE(fixture.desktop.input->posted().empty());
    }
}

TEST_F(RemoteDesktopUnlock, FailedAttemptsPerSessionAreCapped) {
    fixture.desktop.lock->keyboardHeld = false;  // every attempt fails at once
    for (int attempt = 0; attempt < kMaximumUnlockFailures; ++attempt) {
        sendUnlock(*viewer, "guess");
        auto ack = fixture.next(*viewer);
        ASSERT_TRUE(ack && ack->error == "unlockFailed") << attempt;
    }
    sendUnlock(*viewer, "guess");
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_TRUE(viewer->messages().empty());
}

TEST_F(RemoteDesktopUnlock, HostStateWhileLockedOffersUnlockAndLockRuleHolds) {
    RemoteDesktopMessage question(Kind::hostStateRequest, Uuid::random());
    viewer->send(question);
    auto state = fixture.next(*viewer);
    ASSERT_TRUE(state && state->kind == Kind::hostState && state->id == question.id);
    EXPECT_EQ(state->hostLocked, true);
    EXPECT_EQ(state->canUnlock, true);
    EXPECT_TRUE(fixture.service->viewers().front().waitingForUnlock);

    fixture.desktop.lock->set(ScreenLockState::unlocked);
    viewer->send(question);
    state = fixture.next(*viewer);
    ASSERT_TRUE(state && state->kind == Kind::hostState);
    EXPECT_EQ(state->hostLocked, false);
    EXPECT_FALSE(fixture.service->viewers().front().waitingForUnlock);

    // Already unlocked: answered at once, nothing typed.
    sendUnlock(*viewer, "secret");
    auto ack = fixture.next(*viewer);
    ASSERT_TRUE(ack && ack->kind == Kind::ack);
    EXPECT_EQ(ack->hostLocked, false);
    EXPECT_FALSE(ack->error);
    EXPECT_TRUE(fixture.desktop.input->posted().empty());

    fixture.desktop.lock->set(ScreenLockState::locked);
    viewer->send(RemoteDesktopMessage(Kind::displaysRequest, Uuid::random()));
    EXPECT_TRUE(fixture.closedByHost(*viewer));
}

TEST(RemoteDesktopUnlockRefusal, MalformedPasswordsAndMissingRightsCloseWithoutTyping) {
    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::function<void(ScreenServiceFixture&)> prepare;
    };
    const auto none = [](ScreenServiceFixture&) {};
    const Case cases[] = {
        {"no password", std::nullopt, none},
        {"empty", std::string(), none},
        {"257 units", std::string(257, 'p'), none},
        {"128 emoji and one letter", [] {
             std::string text;
             for (int i = 0; i < 128; ++i) text += "\xF0\x9F\x98\x80";
             return text + "p";
         }(), none},
        {"line feed", std::string("pass\nword"), none},
        {"zero-width space (a format character)", std::string("pass\xE2\x80\x8Bword"), none},
        {"accessibility withdrawn, as the hook says", std::string("secret"),
         [](auto& fixture) { fixture.service->hooks().controlAvailable = [] { return false; }; }},
        {"display wake refused", std::string("secret"),
         [](auto& fixture) { fixture.service->hooks().wakeDisplay = [] { return false; }; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenServiceFixture fixture;
        auto viewer = lockedSession(fixture, [&] { fixture.desktop.lock->set(ScreenLockState::locked); });
        c.prepare(fixture);
        sendUnlock(*viewer, c.password);
        EXPECT_TRUE(fixture.closedByHost(*viewer));
        EXPECT_TRUE(viewer->messages().empty());
        EXPECT_TRUE(fixture.desktop.input->posted().empty());
    }
}

TEST(RemoteDesktopUnlockRefusal, OutsideOneUseModeUnlockIsNotOffered) {
    ScreenServiceFixture fixture(false);
    auto viewer = lockedSession(fixture, [&] { fixture.desktop.lock->set(ScreenLockState::locked); });
    RemoteDesktopMessage question(Kind::hostStateRequest, Uuid::random());
    viewer->send(question);
    auto state = fixture.next(*viewer);
    ASSERT_TRUE(state && state->kind == Kind::hostState);
    EXPECT_EQ(state->hostLocked, true);
    EXPECT_EQ(state->canUnlock, false);
    sendUnlock(*viewer, "secret");
    EXPECT_TRUE(fixture.closedByHost(*viewer));
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
