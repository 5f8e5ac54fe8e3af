#pragma once
// "router-networks.json": the fingerprints of the router networks on which the user switched
// outside access on by hand, oldest first, at most 32. When the host switches outside access on by
// itself it asks a router for a mapping only on one of these. The file is private (0600 from the
// moment it exists) and read only after the owner, type, link-count and size checks; anything
// unreadable counts as an empty list, and no failure here is ever reported.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovrelin::host_service {

class RouterNetworks {
public:
    static constexpr std::string_view kFileName = "router-networks.json";
    static constexpr std::size_t kMaximumEntries = 32;
    // 32 fingerprints of 64 characters with their quotes and commas need about 2.2 KB.
    static constexpr std::size_t kMaximumFileBytes = 8192;

    explicit RouterNetworks(std::string directory) : directory_(std::move(directory)) {}

    std::vector<std::string> read() const;
    // Moves (or adds) the fingerprint to the end and keeps the newest 32. Failures are ignored.
    void remember(std::string_view fingerprint) const;

private:
    std::string directory_;
};

}  // namespace tovrelin::host_service
