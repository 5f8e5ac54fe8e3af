#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/testing/openssl_cli.h"
#include "base/testing/scoped_env.h"

namespace tovrelin::paths {
namespace {

namespace stdfs = std::filesystem;

// A home reached through a link (as where /home itself is one) and a home spelled with extra
// slashes both give the folders under the real path, which is what the stores check from.
TEST(Paths, HomeIsResolvedBeforeTheApplicationFolders) {
    tovrelin::testing::TempDir dir;
    const stdfs::path real = dir / "var-home" / "kim";
    stdfs::create_directories(real);
    stdfs::create_directory_symlink(dir / "var-home", dir / "home");
    const std::string expected = real.string() + "/Library/Application Support/Tovrelin";
    for (const std::string& home :
         std::vector<std::string>{(dir / "home" / "kim").string(), (dir / "home" / "kim").string() + "/",
                                  dir.path().string() + "//home/./kim//", real.string()}) {
        SCOPED_TRACE(home);
        tovrelin::testing::ScopedEnv scoped("HOME", home);
        EXPECT_EQ(homeDirectory(), home);
        EXPECT_EQ(resolvedHomeDirectory(), real.string());
        EXPECT_EQ(applicationSupportDirectory(), expected);
        EXPECT_EQ(directDirectory(), expected + "/Direct");
        EXPECT_EQ(taskPushDirectory(), expected + "/TaskPush");
        EXPECT_EQ(cloudTaskNotificationsDirectory(), expected + "/CloudTaskNotifications");
    }
    // A home that is not there yet is taken as it stands.
    tovrelin::testing::ScopedEnv missing("HOME", (dir / "nobody").string());
    EXPECT_EQ(applicationSupportDirectory(), (dir / "nobody").string() + "/Library/Application Support/Tovrelin");
}

}  // namespace
}  // namespace tovrelin::paths
