#include "host_service/router_networks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tovrelin::host_service {
namespace {

std::string fingerprint(int n) {
    std::string text = std::to_string(n);
    return std::string(64 - text.size(), '0') + text;
}

class RouterNetworksTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/router-networks-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void write(const std::string& text) {
        std::ofstream(file()) << text;
        ::chmod(file().c_str(), 0600);
    }
    std::string file() const { return (folder / RouterNetworks::kFileName).string(); }

    std::filesystem::path folder;
};

TEST_F(RouterNetworksTest, RememberingMovesToTheEndAndKeepsTheNewest32InAPrivateFile) {
    RouterNetworks networks(folder.string());
    networks.remember(fingerprint(1));
    networks.remember(fingerprint(2));
    networks.remember(fingerprint(1));
    EXPECT_EQ(networks.read(), (std::vector<std::string>{fingerprint(2), fingerprint(1)}));

    struct stat status {};
    ASSERT_EQ(::stat(file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    for (int n = 3; n <= 40; ++n) networks.remember(fingerprint(n));
    const auto list = networks.read();
    ASSERT_EQ(list.size(), RouterNetworks::kMaximumEntries);
    EXPECT_EQ(list.front(), fingerprint(9));
    EXPECT_EQ(list.back(), fingerprint(40));
}

TEST_F(RouterNetworksTest, AnythingUnreadableCountsAsNoApprovedNetwork) {
    const std::string valid = "[\"" + fingerprint(1) + "\"]";
    struct Case {
        std::string name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}},
        {"not an array", [&] { write("{\"a\":1}"); }},
        {"a number inside", [&] { write("[\"" + fingerprint(1) + "\",3]"); }},
        {"not JSON", [&] { write("[\"abc"); }},
        {"too large", [&] { write("[\"" + std::string(RouterNetworks::kMaximumFileBytes, 'a') + "\"]"); }},
        {"a symbolic link",
         [&] {
             std::ofstream(folder / "elsewhere.json") << valid;
             std::filesystem::create_symlink(folder / "elsewhere.json", file());
         }},
        {"a second hard link",
         [&] {
             write(valid);
             std::filesystem::create_hard_link(file(), folder / "second.json");
         }},
        {"another owner",
         [&] {
             write(valid);
             // Only root can give a file away; elsewhere the case reads like a missing file.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
             } else {
                 std::filesystem::remove(file());
             }
         }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        entry.make();
        RouterNetworks networks(folder.string());
        EXPECT_TRUE(networks.read().empty());
        // Remembering starts a fresh private list in its place.
        networks.remember(fingerprint(7));
        EXPECT_EQ(networks.read(), std::vector<std::string>{fingerprint(7)});
    }
}

}  // namespace
}  // namespace tovrelin::host_service
