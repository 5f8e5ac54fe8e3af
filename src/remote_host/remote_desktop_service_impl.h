#pragma once
// The inside of the screen service: its lifecycle and access watch (service file), the screen rules
// (rules file), the entry check and routing of every message with the hello (dispatch file) and the
// activity it shows (activity file). Everything here runs on the main loop's thread.
//
// Each concern is an object the service holds, with its own message handlers and state: the viewer
// connections (remote_desktop_viewers), the still frames (remote_desktop_still_frames), the stream
// and pointer updates (remote_desktop_video_stream), input (remote_desktop_input_injection), the
// clipboard (remote_desktop_clipboard), the display list (remote_desktop_displays) and unlocking
// (remote_desktop_unlock). They reach each other and the service only through the small interfaces
// of remote_desktop_viewers.h and remote_desktop_media_access.h, which the service serves. A
// viewer's record holds one record per concern beside the viewers code's own part. The service
// also holds the display-list cache (remote_desktop_displays) and the media state with the shared
// capture and its encoders (remote_desktop_media).

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "base/main_loop.h"
#include "platform/desktop/desktop_geometry.h"
#include "remote/remote_desktop_endpoint.h"
#include "remote/remote_desktop_error.h"
#include "remote/remote_desktop_framer.h"
#include "remote/remote_desktop_limits.h"
#include "remote/remote_desktop_message.h"
#include "remote/remote_video_flow.h"
#include "remote_host/clock_timers.h"
#include "remote_host/remote_desktop_clipboard.h"
#include "remote_host/remote_desktop_displays.h"
#include "remote_host/remote_desktop_input_injection.h"
#include "remote_host/remote_desktop_media_access.h"
#include "remote_host/remote_desktop_service.h"
#include "remote_host/remote_desktop_still_frames.h"
#include "remote_host/remote_desktop_unlock.h"
#include "remote_host/remote_desktop_video_stream.h"
#include "remote_host/remote_desktop_viewers.h"
#include "remote_host/viewer_connection.h"

namespace tovrelin::remote_host {

struct RemoteDesktopMedia;

struct RemoteDesktopService::Impl final : std::enable_shared_from_this<RemoteDesktopService::Impl>,
                                          ViewerReplies,
                                          ViewerAccess,
                                          MediaAccess,
                                          ViewerMessages,
                                          ViewerEvents {
    Impl(RemoteDesktopService& owner, MainLoop& loop, RemoteDesktopServiceOptions options);
    ~Impl();

    // Idle limits of viewer connections.
    static constexpr double kIdleUnauthenticated = 5;
    static constexpr double kIdleAuthenticated = 15;
    static constexpr double kWatchdogInterval = 1;
    static constexpr std::int64_t kScreenProtocolVersion = 2;

    RemoteDesktopService& owner;
    MainLoop& loop;
    RemoteDesktopServiceOptions options;
    const Clock& clock;
    ClockTimers timers;
    desktop::DesktopPlatform desktop;
    RemoteDesktopDisplayCache displayCache{desktop.displays, clock};
    // Where captures and stream encoders that were let go end, off the main loop (ending them joins
    // their threads). After what they use, so they have ended before it goes, and before all that
    // may hold them; a capture that ends lets go of encoders, so its closer ends first. Encoders
    // hold their closer weakly: a frame's callback still queued on the main loop can let go of the
    // last one after the service has gone, and then closes it where it is.
    std::shared_ptr<SerialQueue> encoderCloser =
        std::make_shared<SerialQueue>("dev.tovrelin.remote-desktop.encode-close");
    SerialQueue captureCloser{"dev.tovrelin.remote-desktop.capture-close"};

    // Stored state of the service.
    std::optional<remote::RemoteDesktopEndpoint> endpoint;
    RemoteDesktopViewers viewers{{timers, clock, desktop.input, *this, *this}};
    ClockTimers::Handle watchdog;
    std::function<bool()> homeAvailable = [] { return false; };
    Uuid epoch = Uuid::random();
    remote::RemoteDesktopDeviceTokens deviceTokens;
    remote::RemoteDesktopOneUseTokens oneUseTokens;
    bool usesDirectScreenSecurity = false;
    std::function<void()> tokenConsumed;
    std::string folder;
    std::function<bool()> inputPermitted;  // the options' extra check on input and control
    UserDefaults* preferences = nullptr;
    std::optional<std::string> pausedMessage;
    std::uint32_t wakeAssertionID = 0;  // desktop worker only
    RemoteDesktopService::Hooks hooks;
    Subscription screenObserver;
    // The person's stop through the desktop's own control, heard for the service's whole life.
    Subscription computerStopObserver;
    // The capture belongs to the capture code (remote_desktop_media); the service only ends it at
    // the moments its lifecycle says.
    std::shared_ptr<RemoteDesktopMedia> media;  // made by the capture code on first use
    RemoteDesktopActivityIndicatorFactory activityIndicatorFactory;
    std::shared_ptr<RemoteDesktopActivityIndicator> activityIndicator;

    // The concerns, each with its message handlers and the state it keeps of its own (its file and
    // queues are in its comment). They reach the viewers and the service only through the
    // interfaces above, which this serves.
    RemoteDesktopClipboardRequests clipboardRequests{loop, desktopWork, desktop.clipboard, *this, *this};
    RemoteDesktopDisplayRequests displayRequests{displayCache, desktop.displays, *this, *this};
    RemoteDesktopUnlock unlockRequests{
        {concernContext(), desktop.lock, hooks, [this](std::string_view koreanText) { setMessage(koreanText); }}};
    RemoteDesktopInputInjection inputInjection{timers, clock, desktop.input, *this, *this};
    RemoteDesktopStreaming streaming{{concernContext(), displayCache, *this, desktop.cursor, desktop.input}};
    RemoteDesktopStills stills{{concernContext(), displayCache, *this, desktop.capture, *this}};

    struct Listener;
    std::shared_ptr<Listener> listener;

    // Desktop calls that wait on other programs (the clipboard's owner, the lock service, the
    // display server) run here, never on the main loop; results are posted back. Declared last: it
    // finishes its work before the rest goes, so work on it may use what this holds.
    SerialQueue desktopWork{"dev.tovrelin.remote-desktop.desktop"};

    // Lifecycle (service file).
    void start(bool promptForCapture);
    void listenerReady(const Uuid& startEpoch, const std::string& listenerToken, std::uint16_t port);
    void listenerFailed(const Uuid& startEpoch);
    void watchdogPass(const Uuid& startEpoch);
    void scheduleWatchdog(const Uuid& startEpoch);
    void setMessage(std::optional<std::string_view> koreanText);
    std::pair<std::string_view, std::string> captureUnavailable() const;
    void releaseWake();
    // Ends the shared capture; nothing to do while the media state has not been made.
    void stopCapture();

    // Access watch.
    bool checkHostAccess();
    // Asks for fresh one-use tokens; a failing token store stops the service (false then).
    bool renewTokens();

    // Viewer connections: the viewers object's.
    void close(Uuid id) override { viewers.close(id); }
    void closeAll();
    void send(const remote::RemoteDesktopMessage& message, const ClientRef& client) override {
        viewers.send(message, client);
    }

    // Message handling. `done` is called once, with an error or none, when the message's handling
    // and reply are finished; the next message of the viewer waits for it. An unlock request is
    // done once taken in: its answer comes later, and a refusal then closes the viewer.
    using Done = RequestDone;
    void handle(const remote::RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id,
                Done done) override;
    // Checks the hello and authenticates the viewer; throws what refuses it.
    void handleHello(const remote::RemoteDesktopMessage& message, const ClientRef& client);
    // Answers a hello with the protocol's refusal, then throws RefusedAfterReply.
    void refuseHello(const Uuid& messageID, const ClientRef& client);
    // Fails the handling with `error` once what the viewer was told has left.
    void failAfterReply(const ClientRef& client, const Done& done, const remote::RemoteDesktopError& error);
    // Wakes the display for the authenticated viewer, then answers "ready".
    void finishHello(const Uuid& messageID, const ClientRef& client, const Uuid& id, Done done);
    void sendReady(const Uuid& messageID, const ClientRef& client);
    void handleAuthenticated(const remote::RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id,
                             Done done);
    void admitInput(const remote::RemoteDesktopMessage& message, const ClientRef& client);

    // The screen rules (rules file): every answer to what may happen now, from the switches, the
    // user's home, the lock, the desktop's permissions and each viewer's rights.
    //
    // The entry check's first step: the service answers viewers' messages now. A locked screen in
    // one-use token mode still lets a device in, to unlock it.
    bool serviceAnswers() const;
    // The screen's part of that rule, which a start asks too: the screen can be recorded, or it is
    // locked in one-use token mode. `lockedCounts` false leaves the locked screen out (a start the
    // person had not switched on needs the recording permission).
    bool screenAnswers(bool lockedCounts) const;
    // The rules' one answer to a message of a viewer that is in, asked before it is routed: none
    // when it may go on, else the error that refuses it. Its kind's row in the rules file's table
    // says whether it passes while the screen is locked and what it needs.
    std::optional<remote::RemoteDesktopError> refusal(const remote::RemoteDesktopMessage& message,
                                                      const RemoteDesktopClient& client) const;
    // What the access watch does now, the first that holds: pause while the user's home is away,
    // pause while the screen is locked, stop when the recording permission went, else stay open
    // (pictures flow only then).
    enum class HostAccess { homeUnavailable, locked, captureWithdrawn, open };
    HostAccess hostAccess() const;
    // A pause closes every viewer but one that came to a locked screen to unlock it.
    static bool keptThroughPause(HostAccess pause, const RemoteDesktopClient& client);
    // A new device endpoint may be given out now: stricter than the entry check, a locked screen
    // gets new devices only when they can unlock it (one-use token mode).
    bool issuesDeviceEndpoints() const;
    // What one viewer may do by its rights: the switches, the device's right and what it asked
    // for, the desktop's control and the host's input check. The ready answer and the indicator
    // report them; the concerns ask the ViewerAccess answers below.
    struct ViewerRights {
        bool control = false;    // what `ready` reports: switched on, granted to the device, asked for
        bool input = false;      // control, and the desktop takes input now
        bool unlock = false;     // input, with the one-use screen tokens
        bool clipboard = false;  // the clipboard policy's answer (never while the screen is locked)
    };
    ViewerRights rights(const RemoteDesktopClient& client) const;
    bool serving() const override;
    bool picturesAllowed() const override;
    bool inputAllowed(const RemoteDesktopClient& client) const override;
    bool unlockAllowed(const RemoteDesktopClient& client) const override;
    bool clipboardAllowed(const RemoteDesktopClient& client) const override;
    bool takesViewers() const override;

    void updateActivity();
    // The indicator's part of updateActivity, and the window captures leave out.
    void showActivity(std::optional<RemoteDesktopActivity> activity);
    std::optional<std::uint32_t> indicatorWindow() const;

    double uptime() const { return clock.uptime(); }

    // What the concerns ask of the service.
    ConcernContext concernContext() { return {loop, timers, clock, desktopWork, *this, *this}; }
    std::weak_ptr<void> life() override { return weak_from_this(); }
    bool isCurrent(const Uuid& id, const ClientRef& client) const override { return viewers.isCurrent(id, client); }
    std::optional<Uuid> idOf(const ClientRef& client) const override { return viewers.idOf(client); }
    bool oneUseTokenMode() const override { return usesDirectScreenSecurity; }
    void queueFrame(const remote::RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id) override {
        stills.queue(message, client, id);
    }
    void viewerLeft(bool anyAuthenticated) override;
    RemoteDesktopMedia& sharedMedia() override;  // made on first use
    std::shared_ptr<RemoteDesktopCaptureStream> captureFor(const desktop::ScreenCaptureKey& key) override;
};

// A refusal that is told to the viewer first: the handling fails with `error` once the reply has
// left, so that closing the connection cannot drop it.
class RefusedAfterReply : public Error {
public:
    explicit RefusedAfterReply(remote::RemoteDesktopError error) : Error(error.what()), error(std::move(error)) {}
    remote::RemoteDesktopError error;
};

}  // namespace tovrelin::remote_host
