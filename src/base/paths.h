#pragma once
// The user's home and the application's folders under it. Devices name
// "$HOME/Library/Application Support/Tovrelin/..." verbatim, so the tree keeps that shape on Linux.

#include <string>

namespace tovrelin::paths {

std::string homeDirectory();               // $HOME, else the password database
std::string applicationSupportDirectory();  // ~/Library/Application Support/Tovrelin
std::string directDirectory();              // .../Tovrelin/Direct
std::string taskPushDirectory();            // .../Tovrelin/TaskPush
std::string cloudTaskNotificationsDirectory();  // .../Tovrelin/CloudTaskNotifications

}  // namespace tovrelin::paths
