#pragma once
// Test support: a notification center that keeps what was posted.

#include <vector>

#include "platform/notify/user_notifications.h"

namespace tovrelin::notify::testing {

class FakeNotifications : public UserNotificationCenter {
public:
    void add(const NotificationRequest& request) override { posted.push_back(request); }
    std::vector<NotificationRequest> posted;
};

}  // namespace tovrelin::notify::testing
