// The screen service's lifecycle: construction, start and shutdown, the listener and its endpoint,
// the watchdog, the user's switches, device endpoints and the access watch.

#include "remote_host/remote_desktop_service.h"

#include <algorithm>

#include <asio.hpp>

#include "base/app_info.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/defaults.h"
#include "base/fs.h"
#include "base/loop_check.h"
#include "base/main_loop.h"
#include "base/paths.h"
#include "language/text_lookup.h"
#include "platform/net/accept_errors.h"
#include "remote_host/remote_desktop_endpoint_file.h"
#include "remote_host/remote_desktop_media.h"
#include "remote_host/remote_desktop_service_impl.h"
#include "remote_host/remote_desktop_unlock.h"

namespace tovrelin::remote_host {

namespace {

// The three switches nest: control counts only with view on, the clipboard only with control on.
// The constructor reads them that way, so a stored clipboard switch without control comes up as
// off.
constexpr const char* kViewAllowedKey = "remoteDesktop.viewAllowed";
constexpr const char* kControlAllowedKey = "remoteDesktop.controlAllowed";
constexpr const char* kClipboardAllowedKey = "remoteDesktop.clipboardAllowed";

constexpr double kAcceptBackoffFirst = 0.1;
constexpr double kAcceptBackoffMost = 1.6;

using net::AcceptOutcome;

// Only errors of the system category carry the numbers that net::acceptOutcome sorts. An error of
// another category may reuse the same number for something else, so it counts as failed without a
// lookup.
AcceptOutcome acceptOutcome(const asio::error_code& error) {
    if (!error) return AcceptOutcome::accepted;
    if (error.category() != asio::system_category()) return AcceptOutcome::failed;
    return net::acceptOutcome(error.value());
}

constexpr std::string_view kTextHomeUnavailableAtStart = "컴퓨터 연결을 허용한 뒤 원격 화면을 켜세요.";
constexpr std::string_view kTextCapturePermission = "시스템 설정에서 Tovrelin의 화면 기록을 허용한 뒤 다시 시도하세요.";
constexpr std::string_view kTextStartFailed = "원격 화면 서비스를 시작하지 못했습니다.";
constexpr std::string_view kTextControlPermission = "시스템 설정에서 Tovrelin의 손쉬운 사용을 허용한 뒤 조작을 켜세요.";
constexpr std::string_view kTextViewOnly =
    "이 데스크톱의 컴포지터는 원격 조작을 제공하지 않아 화면 보기만 할 수 있습니다. 조작, 클립보드, 잠금 해제는 사용할 수 없습니다.";
constexpr std::string_view kTextPausedHome = "컴퓨터 연결을 허용하면 원격 화면을 다시 사용할 수 있습니다.";
constexpr std::string_view kTextPausedLocked =
    "컴퓨터가 잠겨 화면 연결을 일시 중지했습니다. 잠금을 해제한 뒤 다시 연결하세요.";

constexpr std::string_view kTextScreenCastRefused =
    "데스크톱이 화면 공유를 거부했습니다. 화면 보기 허용을 다시 켜면 다시 요청합니다.";
constexpr std::string_view kTextNoRenderNode =
    "이 컴퓨터에는 그래픽 렌더 노드(/dev/dri/renderD*)가 없어 데스크톱 포털이 화면을 기록할 수 없습니다.";

std::string localized(std::string_view koreanText) { return language::L(koreanText, language::AppLanguage::current()); }

std::string defaultFolder() {
    const auto identifier = AppInfo::main().string("CFBundleIdentifier");
    const std::string product = identifier && *identifier == "dev.sarnowe.mac" ? "Sarnowe" : "Tovrelin";
    return paths::homeDirectory() + "/Library/Application Support/" + product + "/RemoteDesktop";
}

// Used for the listener's own token at each start and again for every endpoint issued to a device,
// so no two of them share a token.
std::string freshToken() { return base64Encode(crypto::randomBytes(remote::kScreenTokenBytes)); }

}  // namespace

// The loopback listener of one start.
struct RemoteDesktopService::Impl::Listener : std::enable_shared_from_this<Listener> {
    explicit Listener(asio::io_context& context) : acceptor(context) {}
    asio::ip::tcp::acceptor acceptor;
    // The listener is the lasting owner of the accept function. The function itself holds only a
    // weak pointer to the listener and to itself, as strong ones would form a cycle that keeps the
    // acceptor alive after shutdown.
    std::shared_ptr<std::function<void()>> acceptNext;
    // Out of descriptors the pending connection stays ready, so accepting again at once would
    // spin; the next try waits, longer each time, until an accept succeeds.
    double backoff = 0;
    ClockTimers::Handle retry;

    // Closing the acceptor completes a pending accept with operation_aborted, which its handler
    // takes as the normal end. A retry that fires later finds the acceptor closed and does
    // nothing.
    void cancel() {
        asio::error_code ignored;
        acceptor.close(ignored);
    }
};

// The parameter has the member's name and is moved from in the initializer list, so everything
// after that must read this->options. The timers are built from the clock and so need it
// initialized first.
RemoteDesktopService::Impl::Impl(RemoteDesktopService& owner, MainLoop& loop, RemoteDesktopServiceOptions options)
    : owner(owner),
      loop(loop),
      options(std::move(options)),
      clock(this->options.clock ? *this->options.clock : Clock::system()),
      timers(loop.context(), clock),
      desktop(this->options.desktop) {
    // A desktop with a part left out is refused here, because the hooks below and the rest of the
    // class use its parts without checking them again.
    if (!desktop.complete()) throw remote::RemoteDesktopError::unavailable();
    folder = this->options.directory ? *this->options.directory : defaultFolder();
    inputPermitted = this->options.inputAllowed ? this->options.inputAllowed : [] { return true; };
    preferences = this->options.preferences;
    // The standard store is the default only when no directory was given either. A service with
    // its own directory and no store keeps preferences null: it reads no saved switches and saves
    // none.
    if (!preferences && !this->options.directory) preferences = &UserDefaults::standard();

    hooks.captureAvailable = [platform = desktop.permissions] { return platform->captureAvailable(); };
    hooks.controlAvailable = [platform = desktop.permissions] { return platform->controlAvailable(); };
    hooks.locked = [lock = desktop.lock] { return lock->lockedForAccess(); };
    hooks.positivelyLocked = [lock = desktop.lock] { return lock->positivelyLocked(); };
    // This hook refers to the member clock itself, and the wake hook below holds a plain this, so
    // neither may be called once the Impl is gone.
    hooks.tokenClock = [&clock = clock] { return clock.uptime(); };
    // The wake and the typing hooks run on the desktop worker. The assertion id is only touched
    // there (releaseWake goes there too), and the worker finishes before the rest of this goes.
    // Every service wakes through its desktop's own wake, a test's too: one that a desktop
    // cannot perform must show where the desktop is real.
    hooks.wakeDisplay = [this] {
        return desktop.wake->declareActivity(RemoteDesktopService::kWakeAssertionName, wakeAssertionID);
    };
    hooks.unlockInput = [lock = desktop.lock, input = desktop.input](const std::string& password) {
        // Typing goes to whatever has the keyboard: only when the lock screen is known to have it,
        // checked again right before the first key.
        if (!lock->positivelyLocked()) return;
        typeUnlockPasswordIfLocked(*lock, *input, password);
    };
}

RemoteDesktopService::Impl::~Impl() = default;

// What the panel says, and the log line, when the screen cannot be recorded.
std::pair<std::string_view, std::string> RemoteDesktopService::Impl::captureUnavailable() const {
    // The first part is the untranslated text that setMessage looks up, the second the line for
    // the log. start uses only the first, checkHostAccess uses both.
    const auto refusal = desktop.permissions->captureRefusal();
    if (refusal == desktop::CaptureRefusal::screenCastRefused) {
        return {kTextScreenCastRefused, "screen access revoked: the desktop refused the screen cast"};
    }
    if (refusal == desktop::CaptureRefusal::noRenderNode) {
        return {kTextNoRenderNode, "screen access revoked: the desktop portal cannot record without a render node"};
    }
    return {kTextCapturePermission, "screen access revoked: screen recording permission unavailable"};
}

void RemoteDesktopService::Impl::setMessage(std::optional<std::string_view> koreanText) {
    // The text is translated when it is set, so the panel holds a finished string and not a key.
    owner.message = koreanText ? std::optional<std::string>(localized(*koreanText)) : std::nullopt;
}

// May be called when no wake was taken: an id of 0 means there is nothing to release, and that is
// judged on the worker, where the id belongs.
void RemoteDesktopService::Impl::releaseWake() {
    desktopWork.async([this] {
        if (wakeAssertionID != 0) desktop.wake->release(wakeAssertionID);
    });
}

// Binds the port and sets the switches before it returns, but the endpoint is filled in by
// listenerReady on a later turn of the loop. Until then takesViewers and issuesDeviceEndpoints
// answer no. promptForCapture lets the desktop ask the person for the recording permission.
void RemoteDesktopService::Impl::start(bool promptForCapture) {
    if (*owner.enabled) return;
    if (!homeAvailable()) {
        // Unlike the failures below, this one leaves the saved switches alone, so resumeIfAllowed
        // can try again once the home is available.
        setMessage(kTextHomeUnavailableAtStart);
        return;
    }
    // The entry check's screen rule; a locked screen counts only for a service the person had on.
    if (!screenAnswers(*owner.viewAllowed) && !(promptForCapture && desktop.permissions->requestCaptureAccess())) {
        const auto why = captureUnavailable().first;
        // stop also saves the view switch as off. After this failure the service no longer resumes
        // by itself; it has to be enabled again.
        owner.stop();
        setMessage(why);
        return;
    }
    // Clears what an earlier start may have left and renews the epoch. It has to come before
    // startEpoch is read below, or the callbacks of this start would carry an outdated epoch and
    // all give up.
    owner.shutdown();

    std::string listenerToken;
    auto newListener = std::make_shared<Listener>(loop.context());
    try {
        listenerToken = freshToken();
        // Port 0 lets the system pick a free port, which listenerReady receives later. The
        // loopback address keeps the listener reachable from this computer only.
        asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
        newListener->acceptor.open(local.protocol());
        newListener->acceptor.bind(local);
        newListener->acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const std::exception&) {
        owner.stop();
        setMessage(kTextStartFailed);
        return;
    }

    const Uuid startEpoch = epoch;
    // From here the listener belongs to the service, so a later shutdown finds it and closes it.
    // Failures above leave only the local pointer, and the acceptor closes with it.
    listener = newListener;
    owner.enabled = true;
    owner.viewAllowed = true;
    owner.message = std::nullopt;
    // The panel says at once why the device will get no control, not only when control is asked for.
    if (desktop.permissions->viewOnly()) setMessage(kTextViewOnly);
    // A saved control switch survives the start only if the desktop grants control now, and the
    // clipboard follows it. With both saved as on and the permission gone, both become off, and
    // savePreferences stores that.
    if (*owner.controlAllowed) owner.controlAllowed = hooks.controlAvailable();
    if (*owner.clipboardAllowed) owner.clipboardAllowed = *owner.controlAllowed;
    owner.savePreferences();

    // weak_from_this works only once a shared_ptr owns the Impl, so start cannot be called from
    // the Impl constructor.
    std::weak_ptr<Impl> weak = weak_from_this();
    // Accepting: every connection is checked against the epoch of the start that opened it.
    auto acceptNext = std::make_shared<std::function<void()>>();
    std::weak_ptr<Listener> weakListener = newListener;
    *acceptNext = [weak, weakListener, startEpoch, acceptNextWeak = std::weak_ptr(acceptNext)] {
        auto current = weakListener.lock();
        if (!current || !current->acceptor.is_open()) return;
        // The pending accept holds the function strongly through next, so it can call it again
        // even if the listener lets go of it meanwhile.
        auto next = acceptNextWeak.lock();
        current->acceptor.async_accept(
            [weak, weakListener, startEpoch, next](const asio::error_code& error, asio::ip::tcp::socket socket) {
                auto self = weak.lock();
                if (error == asio::error::operation_aborted) return;
                if (!self || self->epoch != startEpoch) return;  // the socket closes as it goes
                auto current = weakListener.lock();
                if (!current) return;
                switch (acceptOutcome(error)) {
                    case AcceptOutcome::accepted: {
                        current->backoff = 0;
                        asio::error_code ignored;
                        // Small messages go out at once instead of waiting to be joined with later
                        // ones. A failure is ignored because the connection works without the
                        // option, only with more delay.
                        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                        self->viewers.accept(makeSocketViewerConnection(self->loop.context(), &socket,
                                                                        self->options.maximumQueuedBytes));
                        break;
                    }
                    // Leaves the switch and accepts again at once through the call below it,
                    // without touching the backoff.
                    case AcceptOutcome::retry: break;
                    case AcceptOutcome::backOff:
                        // Starting from 0, the doubled value is clamped up to 0.1, and repeated
                        // failures then give 0.2, 0.4, 0.8 and 1.6, where it stays. The next
                        // accepted connection sets it back to 0.
                        current->backoff = std::clamp(current->backoff * 2, kAcceptBackoffFirst, kAcceptBackoffMost);
                        current->retry = self->timers.after(current->backoff, [next] {
                            if (next) (*next)();
                        });
                        // Returns past the immediate accept at the end of the handler. Falling
                        // through would start a second accept beside the timer's one and undo the
                        // wait.
                        return;
                    case AcceptOutcome::failed: self->listenerFailed(startEpoch); return;
                }
                if (next) (*next)();
            });
    };
    newListener->acceptNext = acceptNext;
    // Posted so that start has finished setting its state before the endpoint is published or a
    // failure stops the service. A shutdown in between changes the epoch, and this then does
    // nothing.
    asio::post(loop.context(), [weak, startEpoch, listenerToken, newListener] {
        auto self = weak.lock();
        if (!self || self->epoch != startEpoch) return;
        asio::error_code error;
        const auto local = newListener->acceptor.local_endpoint(error);
        if (error) {
            self->listenerFailed(startEpoch);
            return;
        }
        self->listenerReady(startEpoch, listenerToken, local.port());
    });
    (*acceptNext)();

    // The cached display list is stale once the displays change, so it is dropped here and not
    // updated in place.
    screenObserver = desktop.displays->onChange([weak] {
        if (auto self = weak.lock()) self->displayCache.drop();
    });
    scheduleWatchdog(startEpoch);
}

// A failure reported by an earlier start must not stop the present one, hence the epoch check. The
// message is set after stop.
void RemoteDesktopService::Impl::listenerFailed(const Uuid& startEpoch) {
    if (epoch != startEpoch) return;
    owner.stop();
    setMessage(kTextStartFailed);
}

void RemoteDesktopService::Impl::listenerReady(const Uuid& startEpoch, const std::string& listenerToken,
                                               std::uint16_t port) {
    if (epoch != startEpoch) return;
    try {
        remote::RemoteDesktopEndpoint ready(port, listenerToken);
        // With direct screen security the listener's token is not written to disk, and a file left
        // from the other mode is removed. Otherwise the port and token go into the endpoint file.
        if (usesDirectScreenSecurity) {
            fs::createDirectories(folder, 0700);
            removeEndpointFile(folder);
        } else {
            writeEndpointFile(folder, ready.encodeJson());
        }
        // Set last, so that a failed write leaves no endpoint behind. The exception then goes
        // through listenerFailed and turns the service off.
        endpoint = ready;
    } catch (const std::exception&) {
        listenerFailed(startEpoch);
    }
}

void RemoteDesktopService::Impl::scheduleWatchdog(const Uuid& startEpoch) {
    std::weak_ptr<Impl> weak = weak_from_this();
    // The timer fires once, and each pass arms the next at its end. A pass that returns early
    // therefore ends the chain, as it should when its start is over.
    watchdog = timers.after(kWatchdogInterval, [weak, startEpoch] {
        if (auto self = weak.lock()) self->watchdogPass(startEpoch);
    });
}

void RemoteDesktopService::Impl::watchdogPass(const Uuid& startEpoch) {
    if (epoch != startEpoch) return;
    // False means the service is now off, so there is nothing to watch. The epoch is compared
    // again afterwards because the check can run the tokenConsumed hook, which may have restarted
    // the service.
    if (!checkHostAccess()) return;
    if (epoch != startEpoch) return;
    // Skipped during a pause: setControl(false) would save control as off and close every viewer,
    // including those kept to unlock the screen.
    if (!pausedMessage && *owner.controlAllowed && !hooks.controlAvailable()) owner.setControl(false);
    const double now = uptime();
    // The ids are collected first and closed after the walk, so that closing a viewer cannot
    // disturb the iteration over them.
    std::vector<Uuid> idle;
    for (auto& [id, client] : viewers) {
        const double limit = client->authenticated ? kIdleAuthenticated : kIdleUnauthenticated;
        if (now - client->lastRequest > limit) idle.push_back(id);
    }
    for (auto& id : idle) close(id);
    if (usesDirectScreenSecurity) updateActivity();
    if (epoch == startEpoch) scheduleWatchdog(startEpoch);
}

// Returns whether the service is still on, not whether the screen may be shown: a paused service
// returns true. A lost home or a lock only pauses it, while a withdrawn recording permission stops
// it and clears the saved switches.
bool RemoteDesktopService::Impl::checkHostAccess() {
    if (!*owner.enabled) return false;
    const auto access = hostAccess();
    if (access == HostAccess::homeUnavailable || access == HostAccess::locked) {
        const auto reason = localized(access == HostAccess::locked ? kTextPausedLocked : kTextPausedHome);
        // Already paused for this reason, so tokens are revoked and the log written once and not
        // on every pass. If the reason changes, say from a missing home to a lock, the whole pause
        // is done again.
        if (pausedMessage == reason) return true;
        RemoteDesktopService::accessLog().notice("screen access paused: " + reason + "; local grant retained");
        // Tokens go before the viewers, so a viewer closed below cannot come back on a token it
        // already holds.
        deviceTokens.revokeAll();
        oneUseTokens.revokeAll();
        std::vector<Uuid> closing;
        for (auto& [id, client] : viewers) {
            if (!keptThroughPause(access, *client)) closing.push_back(id);
        }
        for (auto& id : closing) close(id);
        displayCache.drop();
        stopCapture();
        pausedMessage = reason;
        owner.message = reason;
        // A device comes to a locked screen on a fresh one-use token.
        if (access == HostAccess::locked && usesDirectScreenSecurity && tokenConsumed) return renewTokens();
        return true;
    }
    if (access == HostAccess::open) {
        // Only a pause that was actually announced is lifted, so an ordinary pass leaves other
        // messages, such as the view-only one, in place.
        if (pausedMessage) {
            RemoteDesktopService::accessLog().notice("screen access resumed: host available and unlocked");
            pausedMessage.reset();
            owner.message = std::nullopt;
            if (tokenConsumed) return renewTokens();
        }
        return true;
    }
    // Reached only with the home available and the screen unlocked, as hostAccess tests those
    // first. A permission withdrawn behind the lock screen is therefore acted on after unlocking.
    const auto [text, line] = captureUnavailable();
    RemoteDesktopService::accessLog().notice(line);
    owner.stop();
    setMessage(text);
    return false;
}

// The callers make sure the hook is set. If it throws, devices would be left without usable
// tokens, so the service stops, and false tells checkHostAccess to report it as off.
bool RemoteDesktopService::Impl::renewTokens() {
    try {
        tokenConsumed();
    } catch (const std::exception&) {
        owner.stop();
        setMessage(kTextStartFailed);
        return false;
    }
    return true;
}

void RemoteDesktopService::Impl::viewerLeft(bool anyAuthenticated) {
    owner.connected = anyAuthenticated;
    // Viewers that have not authenticated do not count: capture stops and the wake is released
    // even if some are still connected.
    if (!anyAuthenticated) {
        stopCapture();
        releaseWake();
    }
    updateActivity();
}

void RemoteDesktopService::Impl::closeAll() {
    for (auto& id : viewers.ids()) close(id);
}

// --- the public face ---

RemoteDesktopService::RemoteDesktopService(MainLoop& loop, RemoteDesktopServiceOptions options)
    : impl_(std::make_shared<Impl>(*this, loop, std::move(options))) {
    // Only restores the switches; nothing listens until enable or resumeIfAllowed is called.
    // Without a store they keep their initial values.
    if (auto* store = impl_->preferences) {
        viewAllowed = store->boolean(kViewAllowedKey);
        controlAllowed = *viewAllowed && store->boolean(kControlAllowedKey);
        clipboardAllowed = *controlAllowed && store->boolean(kClipboardAllowedKey);
    }
    // The person at the computer stopped the sharing with the desktop's own control (GNOME's stop
    // in its top bar): the same stop as our indicator's button, and the message it may have left
    // on the way (a permission the desktop withdrew meanwhile) is not the reason.
    std::weak_ptr<Impl> weak = impl_;
    impl_->computerStopObserver = impl_->desktop.permissions->onStoppedAtComputer([weak] {
        auto self = weak.lock();
        if (!self) return;
        accessLog().notice("screen sharing stopped at the computer through the desktop's own control");
        self->owner.stop();
        self->setMessage(std::nullopt);
    });
}

RemoteDesktopService::~RemoteDesktopService() {
    // Renewed first, so that callbacks already queued on the loop see a different epoch and give
    // up. stop is not called here, because it would save the switches as off and the service would
    // not resume next time.
    impl_->epoch = Uuid::random();
    impl_->watchdog.cancel();
    if (impl_->listener) impl_->listener->cancel();
    impl_->closeAll();
    impl_->releaseWake();
}

RemoteDesktopMedia& RemoteDesktopService::Impl::sharedMedia() {
    // Built on first use and then shared by all captures. stopCapture tests the pointer itself, so
    // that stopping does not create it.
    if (!media) {
        media = std::make_shared<RemoteDesktopMedia>(
            RemoteDesktopCaptureStream::Environment{loop, timers, clock, *desktop.capture, options.audio},
            captureCloser, encoderCloser);
    }
    return *media;
}

RemoteDesktopMedia& mediaOf(RemoteDesktopService& service) { return service.impl().sharedMedia(); }

void RemoteDesktopService::Impl::stopCapture() {
    if (media) media->stopCapture();
}

std::shared_ptr<RemoteDesktopCaptureStream> RemoteDesktopService::Impl::captureFor(
    const desktop::ScreenCaptureKey& key) {
    std::weak_ptr<RemoteDesktopService::Impl> weak = weak_from_this();
    auto deliver = [weak, &loop = loop](std::vector<Bytes> units) {
        // Sound is handed over to the loop, where deliverAudio runs. The weak pointer lets units
        // that arrive after the service has gone be dropped.
        loop.post([weak, units = std::move(units)] {
            if (auto self = weak.lock()) self->owner.deliverAudio(units);
        });
    };
    return sharedMedia().captureFor(key, std::move(deliver), [this] { return *owner.enabled; });
}

const Logger& remoteDesktopPerformanceLog() {
    static const Logger logger("dev.tovrelin.remote-desktop", "performance");
    return logger;
}

const Logger& RemoteDesktopService::accessLog() {
    static const Logger logger("dev.tovrelin.remote-desktop", "access");
    return logger;
}

void RemoteDesktopService::enable() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    impl_->start(true);
}

void RemoteDesktopService::resumeIfAllowed() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    // Passes false, so resuming does not bring up a permission prompt; only enable does.
    if (*viewAllowed && impl_->homeAvailable()) impl_->start(false);
}

// The lasting off: the switches are cleared and saved before shutting down. shutdown alone leaves
// them, so a service ended that way can still be resumed.
void RemoteDesktopService::stop() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    viewAllowed = false;
    controlAllowed = false;
    clipboardAllowed = false;
    savePreferences();
    shutdown();
}

void RemoteDesktopService::shutdown() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    auto& self = *impl_;
    self.releaseWake();
    invalidateDeviceAccess();
    // Every callback of the running start compares against this value, so accepts, the posted
    // ready step and a watchdog already due turn into no-ops.
    self.epoch = Uuid::random();
    self.watchdog.cancel();
    if (self.listener) {
        self.listener->cancel();
        self.listener.reset();
    }
    self.endpoint.reset();
    enabled = false;
    self.pausedMessage.reset();
    self.closeAll();
    self.screenObserver.cancel();
    self.displayCache.drop();
    self.stopCapture();
    self.stills.resetStatistics();
    // Otherwise the file would go on naming a port that no longer listens.
    removeEndpointFile(self.folder);
}

// Drops all viewers, device tokens and cached state but keeps the listener, its port and the
// epoch. Renewing the epoch here would make the running accept loop give up. Returns false if the
// service is off or its endpoint is not ready yet.
bool RemoteDesktopService::resetSessions() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    auto& self = *impl_;
    if (!*enabled || !self.listener || !self.endpoint) return false;
    self.releaseWake();
    invalidateDeviceAccess();
    self.watchdog.cancel();
    self.pausedMessage.reset();
    self.setMessage(std::nullopt);
    self.displayCache.drop();
    self.stopCapture();
    self.stills.resetStatistics();
    self.scheduleWatchdog(self.epoch);
    return true;
}

void RemoteDesktopService::setControl(bool allowed) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    auto& self = *impl_;
    if (allowed) {
        // The desktop is asked for control only while the service is on; otherwise the switch
        // simply stays off.
        controlAllowed = *enabled && self.desktop.permissions->requestControlAccess();
        if (!*controlAllowed) {
            self.setMessage(self.desktop.permissions->viewOnly() ? kTextViewOnly : kTextControlPermission);
        }
    } else {
        controlAllowed = false;
    }
    if (!*controlAllowed) clipboardAllowed = false;
    // Viewers learn whether they have control when they are let in, so all are closed and must
    // connect again to be told the new state.
    self.closeAll();
    savePreferences();
}

void RemoteDesktopService::setClipboard(bool allowed) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    clipboardAllowed = allowed && *enabled && *controlAllowed;
    impl_->closeAll();
    savePreferences();
}

void RemoteDesktopService::savePreferences() {
    if (auto* store = impl_->preferences) {
        store->set(kViewAllowedKey, Json(*viewAllowed));
        store->set(kControlAllowedKey, Json(*controlAllowed));
        store->set(kClipboardAllowedKey, Json(*clipboardAllowed));
    }
}

void RemoteDesktopService::configure(std::function<bool()> homeAvailable) {
    // An empty function counts as a home that is never available, so start refuses instead of
    // calling nothing.
    impl_->homeAvailable = homeAvailable ? std::move(homeAvailable) : [] { return false; };
}

void RemoteDesktopService::useDirectScreenSecurity() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    // A running service may have published its endpoint file and given out standing tokens, so it
    // is stopped before the mode changes. This also clears the saved switches.
    if (*enabled) stop();
    impl_->usesDirectScreenSecurity = true;
    removeEndpointFile(impl_->folder);
}

bool RemoteDesktopService::usesDirectScreenSecurity() const { return impl_->usesDirectScreenSecurity; }

std::optional<std::string> RemoteDesktopService::deviceEndpoint(const Uuid& deviceID, bool control) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    auto& self = *impl_;
    if (!self.issuesDeviceEndpoints()) return std::nullopt;
    try {
        // Every device gets the listener's port with a token of its own.
        remote::RemoteDesktopEndpoint issued(self.endpoint->port(), freshToken());
        return issueEndpointText(
            issued, [](const remote::RemoteDesktopEndpoint& value) { return value.encodeJson(); },
            [&] {
                if (self.usesDirectScreenSecurity) {
                    // A one-use grant also records the current uptime; a standing grant takes no
                    // time.
                    self.oneUseTokens.grant(deviceID, issued, control, self.hooks.tokenClock());
                } else {
                    self.deviceTokens.grant(deviceID, issued, control);
                }
            });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<remote::RemoteDesktopEndpoint> RemoteDesktopService::connectionEndpoint() const {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    return impl_->endpoint;
}

void RemoteDesktopService::invalidateDeviceAccess() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    // Revoked before the viewers are closed, so none can reconnect on its old token. The listener
    // stays open for newly issued ones.
    impl_->deviceTokens.revokeAll();
    impl_->oneUseTokens.revokeAll();
    impl_->closeAll();
}

void RemoteDesktopService::setTokenConsumed(std::function<void()> hook) { impl_->tokenConsumed = std::move(hook); }

RemoteDesktopService::Hooks& RemoteDesktopService::hooks() { return impl_->hooks; }

std::vector<RemoteDesktopService::ViewerState> RemoteDesktopService::viewers() const {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    // A copy taken at the time of the call; it does not follow later changes.
    std::vector<ViewerState> result;
    for (auto& [id, client] : impl_->viewers) {
        result.push_back({id, client->authenticated, RemoteDesktopUnlock::waitsForUnlock(*client),
                          RemoteDesktopStreaming::sendsSound(*client), client->connection->queuedBytes(),
                          client->messagesHandled});
    }
    return result;
}

std::optional<std::string> RemoteDesktopService::pausedMessage() const { return impl_->pausedMessage; }
Uuid RemoteDesktopService::epoch() const { return impl_->epoch; }
const std::string& RemoteDesktopService::folder() const { return impl_->folder; }
void RemoteDesktopService::runDueTimers() { impl_->timers.runDue(); }

void acceptViewerConnection(RemoteDesktopService& service, std::shared_ptr<ViewerConnection> connection) {
    service.impl().viewers.accept(std::move(connection));
}

}  // namespace tovrelin::remote_host
