// The record file held by another process when the application starts (a copy that is quitting,
// a device-side peer in the middle of a write): the store opens in the background without holding
// the start up, and once that process lets the file go the endpoint publisher's records reach it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/process.h"
#include "base/testing/openssl_cli.h"
#include "cloud_sync/mac_cloud_endpoint_updates.h"
#include "cloud_sync/testing/mac_cloud_test_host.h"
#include "platform/cloud/deferred_cloud_database.h"
#include "platform/cloud/sqlite_cloud_database.h"

namespace tovrelin::cloud_sync {
namespace {

using namespace std::chrono_literals;

// Another process holding the file's write lock (an open write transaction) until released.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        SpawnOptions options;
        options.executable = "/usr/bin/python3";
        options.arguments = {"-c",
                             "import sqlite3, sys\n"
                             "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                             "c.execute('BEGIN IMMEDIATE')\n"
                             "print('held', flush=True)\n"
                             "sys.stdin.read()\n"
                             "c.execute('COMMIT')\n",
                             path};
        options.descriptors = {{0, in[0]}, {1, out[1]}};
        child_ = ChildProcess::spawn(options);
        ::close(in[0]);
        ::close(out[1]);
        release_ = in[1];
        char said[5] = {};
        EXPECT_EQ(::read(out[0], said, 4), 4);
        EXPECT_EQ(std::string(said), "held");
        ::close(out[0]);
    }
    ~LockHolder() { release(); }
    void release() {
        if (release_ < 0) return;
        ::close(release_);
        release_ = -1;
        EXPECT_TRUE(child_.wait(60s));
    }

private:
    ChildProcess child_;
    int release_ = -1;
};

TEST(RecordFileHeldAtStart, TheEndpointIsPublishedOnceTheFileIsLetGo) {
    tovrelin::testing::TempDir dir;
    const std::string path = (dir / "cloud-records.sqlite").string();
    { cloud::SqliteCloudDatabase made(path); }  // the other process made it
    LockHolder holder(path);

    auto store = cloud::openRecordFileInBackground(path, {50ms, 200ms});
    // Returned while the file is held: the start goes on.
    EXPECT_EQ(store->state(), cloud::DeferredCloudDatabase::State::waiting);

    MainLoop loop;
    testing::TestMacCloudHost host{(dir / "Direct").string()};
    host.mapping = {.mapped = true, .externalAddress = "81.2.69.161", .externalPort = 47000};
    host.lan = "192.168.1.20";
    MacCloudEnvironment environment;
    environment.cloudEnabled = [] { return true; };
    environment.language = [] { return language::AppLanguage::english; };
    MacCloudEndpointUpdates publisher(loop, host, *store, environment);
    publisher.start();
    // While it is held nothing is published, and the loop is not held up either.
    loop.runFor(300ms);
    EXPECT_FALSE(publisher.published().has_value());
    EXPECT_EQ(store->state(), cloud::DeferredCloudDatabase::State::waiting);

    holder.release();
    ASSERT_TRUE(loop.runUntil([&] { return publisher.published().has_value(); }, 60s))
        << "nothing published after the file was let go";
    EXPECT_EQ(store->state(), cloud::DeferredCloudDatabase::State::open);
    publisher.stop();
    // In the file, where the other side reads it.
    cloud::SqliteCloudDatabase reader(path);
    const Uuid macID = host.store.state().macID;
    EXPECT_NO_THROW(reader.fetch(signed_records::DirectEndpointUpdate::recordName(macID)));
}

}  // namespace
}  // namespace tovrelin::cloud_sync
