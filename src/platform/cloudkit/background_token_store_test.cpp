#include "platform/cloudkit/background_token_store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "platform/cloud/testing/cloud_database_testing.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"

namespace tovrelin::cloud {
namespace {

// A store as slow as its gate: every write waits until the gate opens. Records what it was asked.
class GatedStore final : public CloudKitWebAuthTokenStore {
public:
    std::optional<std::string> load() override {
        std::lock_guard lock(mutex_);
        return token_;
    }
    void store(const std::string& token) override { write(token); }
    void clear() override { write(std::nullopt); }

    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Waits until a write is held at the gate.
    bool waitForWriter() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ > 0; });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void write(std::optional<std::string> token) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
        calls_.push_back(token ? "store " + *token : "clear");
        token_ = std::move(token);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
    std::vector<std::string> calls_;
    std::optional<std::string> token_;
};

TEST(BackgroundWebAuthTokenStore, WritesOnlyTheNewestAndOnlyWhatChanged) {
    auto slow = std::make_shared<GatedStore>();
    BackgroundWebAuthTokenStore tokens(slow);
    tokens.store("a");  // returns although the write waits at the gate
    ASSERT_TRUE(slow->waitForWriter());
    tokens.store("b");
    tokens.store("c");
    EXPECT_EQ(tokens.load(), "c") << "the newest is read back before it is written";
    slow->open();
    tokens.flush();
    EXPECT_EQ(slow->calls(), (std::vector<std::string>{"store a", "store c"}));
    tokens.store("c");
    tokens.flush();
    EXPECT_EQ(slow->calls().size(), 2u) << "an unchanged token is not written again";

    // A sign-out behind pending writes wins.
    tokens.store("d");
    tokens.clear();
    tokens.flush();
    EXPECT_EQ(slow->load(), std::nullopt);
    EXPECT_EQ(tokens.load(), std::nullopt);
}

TEST(BackgroundWebAuthTokenStore, WhatIsPendingIsWrittenBeforeItGoes) {
    auto slow = std::make_shared<GatedStore>();
    slow->open();
    {
        BackgroundWebAuthTokenStore tokens(slow);
        tokens.store("z");
    }
    EXPECT_EQ(slow->load(), "z");
}

// The request that brings the next token does not wait for the store to keep it.
TEST(BackgroundWebAuthTokenStore, RequestsDoNotWaitForTheStore) {
    testing::CloudKitTestServer server;
    auto slow = std::make_shared<GatedStore>();
    auto tokens = std::make_shared<BackgroundWebAuthTokenStore>(slow);
    CloudKitWebDatabase database(server.configuration(), tokens);
    database.signIn(server.issueToken("_user-a"));
    auto requests = std::async(std::launch::async, [&] {
        database.save(testing::makeRecord("r", "x"));
        return database.userRecordID();
    });
    ASSERT_EQ(requests.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a request waited for the store";
    EXPECT_EQ(requests.get(), "_user-a");
    slow->open();
    tokens->flush();
    const auto kept = slow->load();
    ASSERT_TRUE(kept);
    // The newest token is the one kept: a new client signed in with it goes on.
    CloudKitWebDatabase after(server.configuration(), std::make_shared<MemoryWebAuthTokenStore>());
    after.signIn(*kept);
    EXPECT_EQ(after.userRecordID(), "_user-a");
}

}  // namespace
}  // namespace tovrelin::cloud
