#pragma once
// The screen host: one service on the main loop that owns the user's three screen switches, the
// loopback listener with its token, the viewers connected to it, the screen-token tables and a
// one-second watchdog that pauses sharing while Mac connections are off or the screen is locked.
//
// The host service never calls it directly: the application wires the hooks below
// (homeAvailable, tokenConsumed) and hands deviceEndpoint, connectionEndpoint and
// invalidateDeviceAccess to the host service as its providers.
//
// Every operation must be called on the main loop's thread. Deadlines (hello, idle, watchdog,
// token life) are read from the injected clock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/published.h"
#include "base/uuid.h"
#include "platform/audio/audio_capture.h"
#include "platform/desktop/desktop_platform.h"
#include "remote/remote_desktop_endpoint.h"
#include "remote_host/remote_desktop_activity_indicator.h"
#include "remote_host/remote_desktop_shared.h"

namespace tovrelin {
class MainLoop;
class UserDefaults;
class Logger;
}  // namespace tovrelin

namespace tovrelin::remote_host {

enum class RemoteDesktopActivity { viewing, controlling };

struct RemoteDesktopServiceOptions {
    // Folder of "endpoint.json"; the application's "RemoteDesktop" folder when absent.
    std::optional<std::string> directory;
    // Where the three switches are saved; with no directory given and none here, the standard store.
    UserDefaults* preferences = nullptr;
    // Extra check on input and control; always true by default.
    std::function<bool()> inputAllowed;
    // Uptime for tokens and idle times, continuous time for deadlines. The system clock when absent.
    const Clock* clock = nullptr;
    desktop::DesktopPlatform desktop;  // must be complete
    std::shared_ptr<audio::AudioCapture> audio;
    // Bytes a viewer's outgoing queue may hold before the viewer counts as not reading and is closed.
    // Never below one frame of the largest size.
    std::size_t maximumQueuedBytes = 2 * (12'582'912 + 4);
};

class RemoteDesktopService {
public:
    static constexpr const char* kWakeAssertionName = "Tovrelin remote desktop connection";

    // Construction never starts the service.
    RemoteDesktopService(MainLoop& loop, RemoteDesktopServiceOptions options);
    ~RemoteDesktopService();  // closes its viewers and listener without touching the saved switches
    RemoteDesktopService(const RemoteDesktopService&) = delete;
    RemoteDesktopService& operator=(const RemoteDesktopService&) = delete;

    static const Logger& accessLog();

    // Published state for the UI and the application.
    Published<bool> viewAllowed;
    Published<bool> enabled;
    Published<bool> controlAllowed;
    Published<bool> clipboardAllowed;
    Published<bool> connected;
    Published<std::optional<std::string>> message;
    Published<std::optional<RemoteDesktopActivity>> activity;

    // The user's switches and the lifecycle.
    void enable();           // start, allowed to ask for the capture permission
    void resumeIfAllowed();  // start when the user wants it and Mac connections are on
    void stop();             // user's off switch: clears and saves the switches, then shutdown()
    void shutdown();         // tears down what runs, keeps the saved switches
    // Ends every viewer's access and what their sessions set going, as shutdown() does, but keeps
    // the listener and its endpoint: the service is then as a fresh start leaves it, its watchdog
    // one interval from now. For drivers that run many sessions one after another (the fuzz
    // target). False, with nothing done, when the service is not running.
    bool resetSessions();
    void setControl(bool allowed);
    void setClipboard(bool allowed);
    void savePreferences();

    // Device endpoints and token hooks.
    void configure(std::function<bool()> homeAvailable);
    void useDirectScreenSecurity();
    bool usesDirectScreenSecurity() const;
    // A fresh endpoint text ({"version":1,"port":…,"token":…}) for one device, or none.
    std::optional<std::string> deviceEndpoint(const Uuid& deviceID, bool control);
    std::optional<remote::RemoteDesktopEndpoint> connectionEndpoint() const;
    void invalidateDeviceAccess();
    // Run after a one-use token was used and whenever fresh one-use tokens are wanted; may throw.
    void setTokenConsumed(std::function<void()> hook);

    // Platform hooks; each defaults to the desktop layer's answer and may be replaced.
    using Hooks = RemoteDesktopHooks;
    Hooks& hooks();

    // The indicator shown in one-use token mode while a viewer is authenticated; made on first use.
    void setActivityIndicatorFactory(RemoteDesktopActivityIndicatorFactory factory);

    // Hands one batch of encoded sound units to every authenticated viewer that turned sound on.
    void deliverAudio(const std::vector<std::vector<std::uint8_t>>& units);

    // What the service holds now, for diagnostics and tests.
    struct ViewerState {
        Uuid id;
        bool authenticated = false;
        bool waitingForUnlock = false;
        bool audioEnabled = false;
        std::size_t queuedBytes = 0;
        std::uint64_t messagesHandled = 0;  // messages that passed the entry check
    };
    std::vector<ViewerState> viewers() const;
    std::optional<std::string> pausedMessage() const;
    Uuid epoch() const;
    const std::string& folder() const;

    // Runs the deadlines that the clock says are due (hello deadlines, the watchdog). The loop does
    // this by itself as time passes; tests call it after moving a manual clock.
    void runDueTimers();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

class ViewerConnection;
// Hands a connection to the service's admission as if the listener had accepted it: for drivers
// without a network (the fuzz target, tests and benchmarks, with a MemoryViewerConnection).
void acceptViewerConnection(RemoteDesktopService& service, std::shared_ptr<ViewerConnection> connection);

}  // namespace tovrelin::remote_host
