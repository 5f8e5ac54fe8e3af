#pragma once
// User notifications. The Linux backend speaks the freedesktop Notifications interface on the
// session bus; a request identifier names one notification, so posting the same identifier again
// replaces it instead of stacking a second bubble. Each notification carries the application's
// icon and names its desktop entry, so the desktop shows and groups it as the application's own.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors.h"

namespace tovrelin::notify {

struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    bool defaultSound = true;
};

class UserNotificationCenter {
public:
    virtual ~UserNotificationCenter() = default;
    // Shows the notification at once; failures are the backend's to drop (nothing is reported).
    virtual void add(const NotificationRequest& request) = 0;
    // The desktop shows notifications without asking; kept so callers stay the same everywhere.
    virtual void requestAuthorization() {}
};

// Talking to the bus (connecting, and each call with its time-out) happens on a queue of its
// own: add() only hands the request over, so the main loop never waits for the notification
// server. Requests are sent in the order they were added.
class FreedesktopNotifications final : public UserNotificationCenter {
public:
    static constexpr const char* kDesktopEntry = "dev.tovrelin.Tovrelin";

    // `busAddress` empty: the session bus of the environment.
    explicit FreedesktopNotifications(std::string appName = "Tovrelin", std::string busAddress = "");
    // Requests not yet sent are dropped; one being sent is finished first.
    ~FreedesktopNotifications() override;

    void add(const NotificationRequest& request) override;

    // The server's id of the last notification posted under `identifier`, once the server
    // answered (tests).
    std::optional<std::uint32_t> serverID(const std::string& identifier) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovrelin::notify
