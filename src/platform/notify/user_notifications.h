#pragma once
// User notifications. The Linux backend speaks the freedesktop Notifications interface on the
// session bus; a request identifier names one notification, so posting the same identifier again
// replaces it instead of stacking a second bubble.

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

class FreedesktopNotifications final : public UserNotificationCenter {
public:
    // `busAddress` empty: the session bus of the environment.
    explicit FreedesktopNotifications(std::string appName = "Tovrelin", std::string busAddress = "");
    ~FreedesktopNotifications() override;

    void add(const NotificationRequest& request) override;

    // The server's id of the last notification posted under `identifier` (tests).
    std::optional<std::uint32_t> serverID(const std::string& identifier) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovrelin::notify
