#pragma once
// The user's home and the application's folders under it. Devices name
// "$HOME/Library/Application Support/Tovrelin/..." verbatim, so the tree keeps that shape on Linux.

#include <string>

namespace tovrelin::paths {

std::string homeDirectory();  // $HOME, else the password database
// The home folder with every symbolic link on its way resolved (on several systems /home is a
// link); as it stands when it cannot be resolved. The private stores below it refuse links from
// here down, so a linked home must not count as one.
std::string resolvedHomeDirectory();
std::string applicationSupportDirectory();      // <resolved home>/Library/Application Support/Tovrelin
std::string directDirectory();                  // .../Tovrelin/Direct
std::string taskPushDirectory();                // .../Tovrelin/TaskPush
std::string cloudTaskNotificationsDirectory();  // .../Tovrelin/CloudTaskNotifications

}  // namespace tovrelin::paths
