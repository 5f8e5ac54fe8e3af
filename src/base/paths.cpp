/*
 * Builds the application's folder paths as strings, working out the home again on every call and
 * creating nothing on disk.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace tovrelin::paths {

std::string homeDirectory() {
    // A HOME that is set but empty counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // pw_dir points into buffer, so it is copied into the returned string before buffer goes; a
    // failed lookup falls through to "/".
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

std::string resolvedHomeDirectory() {
    const std::string home = homeDirectory();
    // realpath allocates its result with malloc, hence the free deleter, and gives null if part of
    // the path is missing.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(home.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : home;
}

std::string applicationSupportDirectory() {
    std::string home = resolvedHomeDirectory();
    while (!home.empty() && home.back() == '/') home.pop_back();  // "/" itself, or a home that is not there
    // A home of "/" is empty by now, giving "/Library/..." rather than "//Library/...".
    return home + "/Library/Application Support/Tovrelin";
}
std::string directDirectory() { return applicationSupportDirectory() + "/Direct"; }
std::string taskPushDirectory() { return applicationSupportDirectory() + "/TaskPush"; }
std::string cloudTaskNotificationsDirectory() { return applicationSupportDirectory() + "/CloudTaskNotifications"; }

}  // namespace tovrelin::paths
