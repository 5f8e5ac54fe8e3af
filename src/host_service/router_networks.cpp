#include "host_service/router_networks.h"

#include "base/fs.h"
#include "base/json.h"

namespace tovrelin::host_service {

std::vector<std::string> RouterNetworks::read() const {
    try {
        fs::ReadChecks checks;
        checks.maxSize = kMaximumFileBytes;
        checks.singleLink = true;
        const auto bytes = fs::readFile(fs::joinPath(directory_, kFileName), checks);
        if (!bytes) return {};
        const Json value = parseJson(*bytes);
        if (!value.is_array()) return {};
        std::vector<std::string> list;
        for (const auto& entry : value) {
            if (!entry.is_string()) return {};
            list.push_back(entry.get<std::string>());
        }
        return list;
    } catch (const std::exception&) {
        return {};
    }
}

void RouterNetworks::remember(std::string_view fingerprint) const {
    std::vector<std::string> list;
    for (auto& entry : read()) {
        if (entry != fingerprint) list.push_back(std::move(entry));
    }
    list.emplace_back(fingerprint);
    if (list.size() > kMaximumEntries) list.erase(list.begin(), list.end() - kMaximumEntries);
    try {
        Json array = Json::array();
        for (const auto& entry : list) array.push_back(entry);
        fs::atomicWrite(fs::joinPath(directory_, kFileName), writeJsonBytes(array), 0600);
    } catch (const std::exception&) {
        // The list only saves the user a question next time; losing an update is harmless.
    }
}

}  // namespace tovrelin::host_service
