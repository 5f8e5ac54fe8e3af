#pragma once
// Information about the installed application tree. The build lays out
//   Tovrelin.app/Contents/Info.json
//   Tovrelin.app/Contents/MacOS/Tovrelin
//   Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge
// and everything is found from the running binary's own location, so the tree works anywhere.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tovrelin {

class AppInfo {
public:
    // The tree of the running binary; an empty AppInfo (no keys) when Info.json is not found.
    static const AppInfo& main();
    static AppInfo load(const std::string& contentsDirectory);  // reads <dir>/Info.json
    AppInfo() = default;
    AppInfo(std::string contentsDirectory, Json info);

    std::optional<std::string> string(std::string_view key) const;
    bool boolean(std::string_view key) const;  // false when absent or not a bool
    const Json& values() const { return info_; }

    const std::string& contentsDirectory() const { return contents_; }  // empty when unknown
    std::string resourcesDirectory() const;                             // Contents/Resources
    std::string bridgeToolPath() const;                                 // Contents/Resources/Tools/TovrelinTaskBridge

private:
    std::string contents_;
    Json info_ = Json::object();
};

// Path of the running executable (/proc/self/exe).
std::string executablePath();

}  // namespace tovrelin
