#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tovrelin::paths {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

std::string applicationSupportDirectory() { return homeDirectory() + "/Library/Application Support/Tovrelin"; }
std::string directDirectory() { return applicationSupportDirectory() + "/Direct"; }
std::string taskPushDirectory() { return applicationSupportDirectory() + "/TaskPush"; }
std::string cloudTaskNotificationsDirectory() { return applicationSupportDirectory() + "/CloudTaskNotifications"; }

}  // namespace tovrelin::paths
