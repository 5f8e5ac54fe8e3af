#pragma once
// In-memory stand-ins for the desktop layer, for tests of the screen host. Each records what was
// asked of it and answers what the test set. They deliver nothing by themselves: tests call the
// emit/set functions on the thread that should see the callbacks.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/desktop_platform.h"

namespace tovrelin::desktop {

namespace fake_detail {
// Observers keyed by id; a Subscription removes its entry.
struct Observers {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t next = 0;

    Subscription add(std::function<void()> observer) {
        auto id = ++next;
        callbacks.emplace(id, std::move(observer));
        return Subscription([this, id] { callbacks.erase(id); });
    }
    void notify() {
        auto copy = callbacks;
        for (auto& [id, callback] : copy) {
            if (callbacks.count(id)) callback();
        }
    }
};
}  // namespace fake_detail

class FakeDesktopDisplays final : public DesktopDisplays {
public:
    FakeDesktopDisplays() { list_.push_back({1, "Fake-1", {0, 0, 1440, 900}, true, 60}); }

    std::vector<DesktopDisplay> displays() const override { return list_; }
    std::uint32_t mainDisplayID() const override { return mainID_; }
    Subscription onChange(std::function<void()> observer) override { return observers_.add(std::move(observer)); }

    void set(std::vector<DesktopDisplay> displays, std::uint32_t mainID) {
        list_ = std::move(displays);
        mainID_ = mainID;
        observers_.notify();
    }

private:
    std::vector<DesktopDisplay> list_;
    std::uint32_t mainID_ = 1;
    fake_detail::Observers observers_;
};

class FakeScreenCaptureSession final : public ScreenCaptureSession {
public:
    FakeScreenCaptureSession(ScreenCaptureKey key, ScreenCaptureCallbacks callbacks)
        : key(std::move(key)), callbacks(std::move(callbacks)) {}
    void start() override {
        if (failStart) throw DesktopError::unavailable();
        started = true;
    }
    void stop() override { stopped = true; }

    ScreenCaptureKey key;
    ScreenCaptureCallbacks callbacks;
    bool failStart = false;
    bool started = false;
    bool stopped = false;
};

class FakeScreenCapture final : public ScreenCapture {
public:
    std::unique_ptr<ScreenCaptureSession> open(const ScreenCaptureKey& key, ScreenCaptureCallbacks callbacks) override {
        if (failOpen) throw DesktopError::unavailable();
        auto session = std::make_unique<FakeScreenCaptureSession>(key, std::move(callbacks));
        sessions.push_back(session.get());
        return session;
    }
    std::optional<media::PixelBuffer> screenshot(std::uint32_t) override { return picture; }

    // Sessions opened so far; entries dangle once the owner destroyed them, so tests read them
    // only while the capture is known to run.
    std::vector<FakeScreenCaptureSession*> sessions;
    bool failOpen = false;
    std::optional<media::PixelBuffer> picture;
};

class FakeInputInjector final : public InputInjector {
public:
    bool post(const InputEvent& event) override {
        std::lock_guard lock(mutex_);
        if (takes_ && posted_.size() >= *takes_) return false;
        posted_.push_back(event);
        return true;
    }
    // The desktop takes only the next `count` events and refuses the rest.
    void takeOnly(std::size_t count) {
        std::lock_guard lock(mutex_);
        takes_ = posted_.size() + count;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        posted_.clear();
        takes_.reset();
    }
    std::optional<DesktopPoint> pointerLocation() const override {
        std::lock_guard lock(mutex_);
        return pointer_;
    }
    // A text holding any byte sequence of `untypeable` cannot be typed, as a keyboard layout lacks keys.
    bool canType(const std::string& text) const override {
        std::lock_guard lock(mutex_);
        for (const auto& missing : untypeable_) {
            if (text.find(missing) != std::string::npos) return false;
        }
        return true;
    }
    void setUntypeable(std::vector<std::string> characters) {
        std::lock_guard lock(mutex_);
        untypeable_ = std::move(characters);
    }
    void beginBatch() override {
        std::lock_guard lock(mutex_);
        ++openBatches_;
    }
    void endBatch() override {
        std::lock_guard lock(mutex_);
        --openBatches_;
    }
    int openBatches() const {
        std::lock_guard lock(mutex_);
        return openBatches_;
    }
    std::vector<InputEvent> posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    void setPointer(std::optional<DesktopPoint> point) {
        std::lock_guard lock(mutex_);
        pointer_ = point;
    }

private:
    mutable std::mutex mutex_;
    std::vector<InputEvent> posted_;
    std::optional<std::size_t> takes_;
    std::vector<std::string> untypeable_;
    std::optional<DesktopPoint> pointer_;
    int openBatches_ = 0;
};

class FakeCursorSource final : public CursorSource {
public:
    std::optional<CursorImage> current() override { return image; }
    std::optional<CursorImage> image;
};

class FakeDesktopClipboard final : public DesktopClipboard {
public:
    std::optional<std::string> readText() override { return text; }
    // Replaces the text in one step; a refused write keeps the old one.
    bool writeText(const std::string& value) override {
        if (refuseWrites) return false;
        text = value;
        return true;
    }
    std::optional<std::string> text;
    bool refuseWrites = false;
};

class FakeScreenLock final : public ScreenLock {
public:
    ScreenLockState state() const override { return state_; }
    ScreenLockState freshState() override { return fresh.value_or(state_); }
    bool lockerHoldsKeyboard() override { return keyboardHeld && state_ == ScreenLockState::locked; }
    Subscription onUnlocked(std::function<void()> observer) override { return observers_.add(std::move(observer)); }

    // Changes the state; leaving `locked` for `unlocked` notifies the observers.
    void set(ScreenLockState state) {
        const bool unlocking = state_ == ScreenLockState::locked && state == ScreenLockState::unlocked;
        state_ = state;
        if (unlocking) observers_.notify();
    }

    // What a fresh question to the lock service answers, when it differs from the last state heard.
    std::optional<ScreenLockState> fresh;
    // Whether a locker holds the keyboard while locked.
    bool keyboardHeld = true;

private:
    ScreenLockState state_ = ScreenLockState::unlocked;
    fake_detail::Observers observers_;
};

class FakeDisplayWake final : public DisplayWake {
public:
    bool declareActivity(const std::string& name, std::uint32_t& assertionID) override {
        ++declarations;
        lastName = name;
        if (refuse) return false;
        if (assertionID == 0) assertionID = ++nextID;
        held = assertionID;
        return true;
    }
    void release(std::uint32_t& assertionID) override {
        if (assertionID == 0) return;
        ++releases;
        if (held == assertionID) held = 0;
        assertionID = 0;
    }

    bool refuse = false;
    int declarations = 0;
    int releases = 0;
    std::uint32_t held = 0;
    std::uint32_t nextID = 0;
    std::string lastName;
};

class FakeDesktopPermissions final : public DesktopPermissions {
public:
    bool captureAvailable() const override { return capture; }
    bool requestCaptureAccess() override {
        ++captureRequests;
        if (grantOnRequest) capture = true;
        return capture;
    }
    bool controlAvailable() const override { return control; }
    bool requestControlAccess() override {
        ++controlRequests;
        return control;
    }
    std::optional<CaptureRefusal> captureRefusal() const override { return refusal; }

    bool capture = true;
    bool control = true;
    bool grantOnRequest = false;
    std::optional<CaptureRefusal> refusal;  // told with capture off
    int captureRequests = 0;
    int controlRequests = 0;
};

// A whole fake desktop: the bundle plus typed access to each fake.
struct FakeDesktop {
    std::shared_ptr<FakeDesktopDisplays> displays = std::make_shared<FakeDesktopDisplays>();
    std::shared_ptr<FakeScreenCapture> capture = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeInputInjector> input = std::make_shared<FakeInputInjector>();
    std::shared_ptr<FakeCursorSource> cursor = std::make_shared<FakeCursorSource>();
    std::shared_ptr<FakeDesktopClipboard> clipboard = std::make_shared<FakeDesktopClipboard>();
    std::shared_ptr<FakeScreenLock> lock = std::make_shared<FakeScreenLock>();
    std::shared_ptr<FakeDisplayWake> wake = std::make_shared<FakeDisplayWake>();
    std::shared_ptr<FakeDesktopPermissions> permissions = std::make_shared<FakeDesktopPermissions>();

    DesktopPlatform platform() const { return {displays, capture, input, cursor, clipboard, lock, wake, permissions}; }
};

}  // namespace tovrelin::desktop
