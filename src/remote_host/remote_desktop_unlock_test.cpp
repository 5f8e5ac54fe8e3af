// The host-state question and unlock requests: when a password is typed, the answers after the
// wait, the attempt cap, and the checks that refuse a request.

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "language/text_lookup.h"
#include "remote_host/testing/remote_desktop_control_fixture.h"
#include "remote_host/remote_desktop_unlock.h"
#include "remote_host/unlock_typing.h"

namespace tovrelin::remote_host::testing {
namespace {

using desktop::ScreenLockState;
using Type = desktop::InputEvent::Type;

std::string localized(std::string_view korean) { return language::L(korean, language::AppLanguage::current()); }

const std::string kNoEvidenceText = "잠금 화면이 입력을 받는지 확인할 수 없어 암호를 입력하지 않았습니다.";
const std::string kInputRefusedText = "데스크톱이 잠금 화면에 원격 입력을 허용하지 않아 잠금을 해제하지 못했습니다.";

// The characters typed through the desktop, Return as "\n".
std::string typed(const desktop::FakeInputInjector& input) {
    std::string text;
    for (auto& event : input.posted()) {
        if (event.type != Type::keyDown) continue;
        if (event.text)
            text += *event.text;
        else if (event.keyCode == kReturnKeyCode)
            text += "\n";
    }
    return text;
}

// The password is typed in pieces on the input worker: it is whole once its Return came.
bool typedWhole(const desktop::FakeInputInjector& input) {
    const std::string text = typed(input);
    return !text.empty() && text.back() == '\n';
}

// The screen unlocks while the host waits after typing: the request is answered without error.
void expectAnswerOnceUnlocked(ScreenServiceFixture& fixture, ScreenViewer& viewer, const Uuid& requestID) {
    fixture.desktop.lock->set(ScreenLockState::unlocked);
    fixture.advance(0.1);
    auto ack = fixture.next(viewer);
    ASSERT_TRUE(ack && ack->kind == Kind::ack && ack->id == requestID);
    EXPECT_EQ(ack->hostLocked, false);
    EXPECT_FALSE(ack->error);
}

// Holds a desktop call until the test opens it; gives up after a few seconds, for a call made on
// the very thread that would open it.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        if (!changed_.wait_for(lock, std::chrono::seconds(3), [&] { return open_; })) timedOut_ = true;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    bool timedOut() const {
        std::lock_guard lock(mutex_);
        return timedOut_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
    bool timedOut_ = false;
};

// The fake lock, whose fresh question to the lock service waits at a gate.
class GatedScreenLock final : public desktop::ScreenLock {
public:
    GatedScreenLock(std::shared_ptr<desktop::FakeScreenLock> lock, Gate& gate) : lock_(std::move(lock)), gate_(gate) {}
    ScreenLockState state() const override { return lock_->state(); }
    ScreenLockState freshState() override {
        gate_.pass();
        return lock_->freshState();
    }
    bool lockerHoldsKeyboard() override { return lock_->lockerHoldsKeyboard(); }
    Subscription onUnlocked(std::function<void()> observer) override { return lock_->onUnlocked(std::move(observer)); }

private:
    std::shared_ptr<desktop::FakeScreenLock> lock_;
    Gate& gate_;
};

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
    ASSERT_TRUE(fixture.loop.runUntil([&] { return typedWhole(*fixture.desktop.input); }));
    EXPECT_EQ(typed(*fixture.desktop.input), password + "\n");
    EXPECT_EQ(fixture.desktop.wake->declarations, 2);  // the desktop's own wake: at the hello and before typing
    fixture.advance(0.1);
    EXPECT_TRUE(viewer->messages().empty() && fixture.stillOpen(*viewer));  // still locked: waiting
    expectAnswerOnceUnlocked(fixture, *viewer, id);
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

// The viewer is read while its unlock waits: a host-state question is answered at once, and a
// second unlock request waits for the first, whose answer goes out first.
TEST_F(RemoteDesktopUnlock, TheViewerIsReadWhileItsUnlockWaits) {
    const auto first = sendUnlock(*viewer, "wrong");
    ASSERT_TRUE(fixture.loop.runUntil([&] { return typedWhole(*fixture.desktop.input); }));
    RemoteDesktopMessage question(Kind::hostStateRequest, Uuid::random());
    viewer->send(question);
    const auto second = sendUnlock(*viewer, "again");
    auto state = fixture.next(*viewer);
    ASSERT_TRUE(state && state->kind == Kind::hostState && state->id == question.id)
        << (state ? state->toJson().dump() : std::string("nothing"));
    EXPECT_EQ(state->hostLocked, true);
    EXPECT_EQ(typed(*fixture.desktop.input), "wrong\n");

    auto ack = replyWhileTimePasses(fixture, *viewer, 8.5);
    ASSERT_TRUE(ack && ack->kind == Kind::ack && ack->id == first);
    EXPECT_EQ(ack->error, "unlockFailed");
    ASSERT_TRUE(fixture.loop.runUntil([&] { return typed(*fixture.desktop.input) == "wrong\nagain\n"; }));
    expectAnswerOnceUnlocked(fixture, *viewer, second);
}

TEST_F(RemoteDesktopUnlock, WithoutEvidenceNothingIsTypedAndTheFailureComesAtOnce) {
    struct Case {
        const char* name;
        std::function<void(desktop::FakeScreenLock&)> prepare;
    };
    const Case cases[] = {
        {"a fresh question finds the lock service gone", [](auto& lock) { lock.fresh = ScreenLockState::unknown; }},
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
        EXPECT_EQ(fixture.service->message.get(), localized(kNoEvidenceText));
    }
}

// A desktop that keeps remote input from its lock screen takes none of the keys: the viewer hears
// at once that the screen is still locked, and the panel says why. Keys it takes only some of
// are skipped, as keys it cannot make are, and the wait for the lock screen's answer follows.
TEST_F(RemoteDesktopUnlock, ADesktopThatTakesNoKeyEndsTheAttemptAtOnce) {
    struct Case {
        const char* name;
        std::size_t taken;  // events the desktop takes before refusing the rest
        std::string typed;
        bool answeredAtOnce;
    };
    const Case cases[] = {
        {"no key taken", 0, "", true},
        {"the first keys taken", 3, "se", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.desktop.input->clear();
        fixture.desktop.input->takeOnly(c.taken);
        sendUnlock(*viewer, "secret");
        if (c.answeredAtOnce) {
            auto ack = replyWhileTimePasses(fixture, *viewer, 1);
            ASSERT_TRUE(ack && ack->kind == Kind::ack);
            EXPECT_EQ(ack->hostLocked, true);
            EXPECT_EQ(ack->error, "unlockFailed");
            EXPECT_EQ(fixture.service->message.get(), localized(kInputRefusedText));
        } else {
            EXPECT_FALSE(replyWhileTimePasses(fixture, *viewer, 7.5));
            auto ack = replyWhileTimePasses(fixture, *viewer, 1);
            ASSERT_TRUE(ack && ack->kind == Kind::ack);
            EXPECT_EQ(ack->error, "unlockFailed");
        }
        EXPECT_EQ(typed(*fixture.desktop.input), c.typed);
        EXPECT_TRUE(fixture.stillOpen(*viewer));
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
        {"128 emoji and one letter",
         [] {
             std::string text;
             for (int i = 0; i < 128; ++i) text += "\xF0\x9F\x98\x80";
             return text + "p";
         }(),
         none},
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

// Asking the lock service, testing the keyboard grab and waking the display wait on other programs:
// while one of them hangs, the loop still serves a second viewer (its hello is refused beside the
// open session), and the first viewer's request completes once the call returns.
TEST(RemoteDesktopDesktopCalls, LoopServesAnotherViewerWhileADesktopCallHangs) {
    enum class Gated { freshLockState, wakeBeforeTyping, wakeAtHello };
    struct Case {
        const char* name;
        Gated gated;
    };
    const Case cases[] = {
        {"fresh question to the lock service", Gated::freshLockState},
        {"display wake before the password is typed", Gated::wakeBeforeTyping},
        {"display wake at hello", Gated::wakeAtHello},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenServiceFixture fixture;
        Gate gate;
        auto platform = fixture.desktop.platform();
        if (c.gated == Gated::freshLockState)
            platform.lock = std::make_shared<GatedScreenLock>(fixture.desktop.lock, gate);
        rebuildService(fixture, platform);
        auto gatedWake = [&gate] {
            gate.pass();
            return true;
        };

        std::unique_ptr<ScreenViewer> first;
        Uuid requestID;
        if (c.gated == Gated::wakeAtHello) {
            fixture.start();
            fixture.service->hooks().wakeDisplay = gatedWake;
            first = fixture.connect();
            HelloOptions hello;
            hello.token = fixture.deviceToken(true);
            first->hello(hello);
        } else {
            first = lockedSession(fixture, [&] { fixture.desktop.lock->set(ScreenLockState::locked); });
            if (c.gated == Gated::wakeBeforeTyping) fixture.service->hooks().wakeDisplay = gatedWake;
            requestID = sendUnlock(*first, "secret");
        }
        ASSERT_TRUE(fixture.loop.runUntil([&] { return gate.entered(); }, std::chrono::seconds(5)));

        auto second = fixture.connect();
        HelloOptions hello;
        hello.token = fixture.deviceToken(true);
        second->hello(hello);
        EXPECT_TRUE(fixture.closedByHost(*second));
        EXPECT_FALSE(gate.timedOut()) << "the loop waited for the desktop";
        EXPECT_TRUE(fixture.desktop.input->posted().empty());

        gate.open();
        if (c.gated == Gated::wakeAtHello) {
            auto ready = fixture.next(*first);
            EXPECT_TRUE(ready && ready->kind == Kind::ready);
            continue;
        }
        ASSERT_TRUE(fixture.loop.runUntil([&] { return typed(*fixture.desktop.input) == "secret\n"; }));
        expectAnswerOnceUnlocked(fixture, *first, requestID);
    }
}

// Typing is for a viewer still open once the desktop answered, and the answer finds the service
// gone without touching it.
TEST(RemoteDesktopDesktopCalls, NothingIsTypedForAViewerOrServiceGoneWhileTheLockWasAsked) {
    for (const bool serviceGone : {false, true}) {
        SCOPED_TRACE(serviceGone ? "service gone" : "viewer closed");
        ScreenServiceFixture fixture;
        Gate gate;
        auto platform = fixture.desktop.platform();
        platform.lock = std::make_shared<GatedScreenLock>(fixture.desktop.lock, gate);
        rebuildService(fixture, platform);
        auto viewer = lockedSession(fixture, [&] { fixture.desktop.lock->set(ScreenLockState::locked); });
        sendUnlock(*viewer, "secret");
        ASSERT_TRUE(fixture.loop.runUntil([&] { return gate.entered(); }, std::chrono::seconds(5)));
        if (serviceGone) {
            gate.open();
            fixture.service.reset();  // finishes the desktop work; its answer is still on the loop
        } else {
            fixture.service->setControl(false);  // the user takes control back: the viewer is closed
            ASSERT_TRUE(fixture.service->viewers().empty());
            gate.open();
            fixture.service->impl().desktopWork.sync([] {});
        }
        fixture.loop.runFor(std::chrono::milliseconds(100));
        if (fixture.service) fixture.service->impl().desktopWork.sync([] {});
        EXPECT_TRUE(fixture.desktop.input->posted().empty());
    }
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
