/*
 * Finds the application tree by walking up from the running binary's path to a folder with
 * Info.json, then answers lookups from that file. The walk runs once, on the first call to main(),
 * and later calls share its result. An unknown folder leaves contents_ empty, which the path
 * getters pass on as empty strings.
 */
#include "base/app_info.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace tovrelin {

std::string executablePath() {
    std::vector<char> buffer(4096);
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

AppInfo::AppInfo(std::string contentsDirectory, Json info)
    : contents_(std::move(contentsDirectory)), info_(std::move(info)) {
    // The lookups call find() and compare with end(), so info_ must be an object even if the file
    // holds, say, an array.
    if (!info_.is_object()) info_ = Json::object();
}

AppInfo AppInfo::load(const std::string& contentsDirectory) {
    std::ifstream in(contentsDirectory + "/Info.json", std::ios::binary);
    if (!in) return AppInfo(contentsDirectory, Json::object());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        return AppInfo(contentsDirectory, parseJson(text));
    } catch (const JsonError&) {
        // Malformed JSON loses only the keys; the directory is kept, so the path getters still
        // work.
        return AppInfo(contentsDirectory, Json::object());
    }
}

const AppInfo& AppInfo::main() {
    static const AppInfo info = [] {
        // The binary sits in Contents/MacOS or Contents/Resources/Tools; walk up to the folder
        // holding Info.json.
        std::string path = executablePath();
        // From Contents/Resources/Tools/x the third pass reaches Contents; from Contents/MacOS/x
        // the second does.
        for (int level = 0; level < 4 && !path.empty(); ++level) {
            auto slash = path.rfind('/');
            if (slash == std::string::npos) break;
            path.resize(slash);
            std::ifstream probe(path + "/Info.json");
            if (probe) return load(path);
        }
        return AppInfo();
    }();
    return info;
}

std::optional<std::string> AppInfo::string(std::string_view key) const {
    auto it = info_.find(std::string(key));
    if (it == info_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool AppInfo::boolean(std::string_view key) const {
    auto it = info_.find(std::string(key));
    return it != info_.end() && it->is_boolean() && it->get<bool>();
}

std::string AppInfo::resourcesDirectory() const { return contents_.empty() ? std::string() : contents_ + "/Resources"; }

std::string AppInfo::bridgeToolPath() const {
    return contents_.empty() ? std::string() : contents_ + "/Resources/Tools/TovrelinTaskBridge";
}

}  // namespace tovrelin
