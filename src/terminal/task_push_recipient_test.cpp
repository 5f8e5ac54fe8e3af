#include "terminal/task_push_recipient.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "terminal/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

using namespace testing;

const std::string kHomeID = base64Encode(Bytes(32, 0x42));

TaskPushRegistration pushRegistration() {
    return {Uuid::random(), std::string(64, 'a'), TaskPushRegistration::Environment::production, kHomeID,
            "dev.tovrelin.ios.team"};
}

TEST(TaskPushRegistration, Rules) {
    // 32 bytes whose Base64 ends in a character with spare bits set: decodes, but not canonical.
    std::string spareBits = kHomeID;
    spareBits[42] = 'J';
    struct Case {
        std::string label;
        std::function<void(TaskPushRegistration&)> change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"as built", [](auto&) {}, true},
        {"512 digits", [](TaskPushRegistration& r) { r.token = std::string(512, 'f'); }, true},
        {"63 digits", [](TaskPushRegistration& r) { r.token = std::string(63, 'a'); }, false},
        {"514 digits", [](TaskPushRegistration& r) { r.token = std::string(514, 'a'); }, false},
        {"65 digits", [](TaskPushRegistration& r) { r.token = std::string(65, 'a'); }, false},
        {"capital digit", [](TaskPushRegistration& r) { r.token[3] = 'A'; }, false},
        {"home id of 31 bytes", [](TaskPushRegistration& r) { r.homeID = base64Encode(Bytes(31, 1)); }, false},
        {"home id of 33 bytes", [](TaskPushRegistration& r) { r.homeID = base64Encode(Bytes(33, 1)); }, false},
        {"home id without padding", [](TaskPushRegistration& r) { r.homeID.pop_back(); }, false},
        {"home id with spare bits", [&](TaskPushRegistration& r) { r.homeID = spareBits; }, false},
        {"home id with a line break", [](TaskPushRegistration& r) { r.homeID.insert(10, "\n"); }, false},
        {"topic of 100 characters",
         [](TaskPushRegistration& r) { r.topic = "dev.tovrelin.ios.team" + std::string(79, 'x'); }, true},
        {"topic of 101 characters",
         [](TaskPushRegistration& r) { r.topic = "dev.tovrelin.ios.team" + std::string(80, 'x'); }, false},
        {"topic with a capital", [](TaskPushRegistration& r) { r.topic = "dev.tovrelin.ios.teamX"; }, false},
        {"topic with a dash", [](TaskPushRegistration& r) { r.topic = "dev.tovrelin.ios.team-a"; }, false},
        {"topic with an underscore", [](TaskPushRegistration& r) { r.topic = "dev.tovrelin.ios.team_a"; }, false},
        {"topic of another prefix", [](TaskPushRegistration& r) { r.topic = "dev.tovrelin.ios"; }, false},
    };
    for (const Case& c : cases) {
        TaskPushRegistration r = pushRegistration();
        c.change(r);
        if (c.valid) {
            EXPECT_NO_THROW(r.validate()) << c.label;
        } else {
            expectTaskPushError([&] { r.validate(); }, TaskPushErrorCase::invalid, c.label);
        }
    }
    Json json = pushRegistration().toJson();
    json["environment"] = "staging";
    EXPECT_THROW(TaskPushRegistration::fromJson(json), JsonError);
}

class TaskPushRecipientTest : public ::testing::Test {
protected:
    TempDir dir;
    TaskPushStore store{(dir / "TaskPush").string()};
    void fill(const std::string& prefix, std::size_t count) {
        store.prepare();
        for (std::size_t i = 0; i < count; ++i) {
            std::filesystem::path file = dir / "TaskPush" / (prefix + Uuid::random().string() + ".json");
            tovrelin::testing::writeFile(file, "{}");
            ::chmod(file.c_str(), 0600);
        }
    }
};

TEST_F(TaskPushRecipientTest, TunnelAddressRule) {
    struct Case {
        std::string connection;
        bool push;
        bool direct;
    };
    const Case cases[] = {
        {"10.77.88.5 50000 10.77.88.1 22", true, true},
        {"10.77.88.5  50000 10.77.88.1 22", true, true},
        {"10.77.88.2 1 10.77.88.1 22", true, true},
        {"10.77.88.33 1 10.77.88.1 22", true, true},
        {"10.77.88.05 1 10.77.88.1 22", true, false},
        {"10..77.88.7 1 10.77.88.1 22", true, false},
        {"10.77.88.+7 1 10.77.88.1 22", true, false},
        {"10.77.88.34 1 10.77.88.1 22", false, false},
        {"10.77.88.1 1 10.77.88.1 22", false, false},
        {"192.168.1.5 1 10.77.88.1 22", false, false},
        {"10.77.88.5 1 10.77.88.1 2222", false, false},
        {"10.77.88.5 1 10.77.88.2 22", false, false},
        {"10.77.88.5 1 10.77.88.1", false, false},
        {"10.77.88.256 1 10.77.88.1 22", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        TaskPushRegistration push = pushRegistration();
        if (c.push) {
            EXPECT_NO_THROW(registerPush(store, push, c.connection, kNow)) << c.connection;
            auto stored = store.read<TaskPushRecipient>("recipient-" + push.installationID.string() + ".json");
            EXPECT_EQ(stored.address, c.connection.substr(0, c.connection.find(' ')));
            EXPECT_EQ(stored.registration, push);
            EXPECT_EQ(stored.updatedAt, kNow);
        } else {
            expectTaskPushError([&] { registerPush(store, push, c.connection, kNow); }, TaskPushErrorCase::invalid,
                                "push " + c.connection);
        }
        TaskDirectRegistration direct{Uuid::random(), kHomeID, base64Encode(Bytes(32, 3))};
        if (c.direct) {
            EXPECT_NO_THROW(registerDirect(store, direct, c.connection, kNow)) << c.connection;
        } else {
            expectTaskPushError([&] { registerDirect(store, direct, c.connection, kNow); }, TaskPushErrorCase::invalid,
                                "direct " + c.connection);
        }
    }
}

TEST_F(TaskPushRecipientTest, CapsAndReplacement) {
    const std::string tunnel = "10.77.88.9 1 10.77.88.1 22";
    TaskPushRegistration known = pushRegistration();
    registerPush(store, known, tunnel, kNow);
    fill("recipient-", 63);
    expectTaskPushError([&] { registerPush(store, pushRegistration(), tunnel, kNow); }, TaskPushErrorCase::unavailable,
                        "65th installation");
    registerPush(store, known, tunnel, kNow + 5);
    EXPECT_EQ(store.read<TaskPushRecipient>("recipient-" + known.installationID.string() + ".json").updatedAt, kNow + 5);

    fill("direct-binding-", 10);
    fill("direct-", 63);
    TaskDirectRegistration direct{known.installationID, kHomeID, base64Encode(Bytes(32, 3))};
    store.write(Json::object(), "binding-" + known.installationID.string() + ".json");
    registerDirect(store, direct, tunnel, kNow);
    EXPECT_FALSE(store.readJsonIfPresent("recipient-" + known.installationID.string() + ".json"));
    EXPECT_FALSE(store.readJsonIfPresent("binding-" + known.installationID.string() + ".json"));
    TaskDirectRegistration another{Uuid::random(), kHomeID, base64Encode(Bytes(32, 3))};
    expectTaskPushError([&] { registerDirect(store, another, tunnel, kNow); }, TaskPushErrorCase::unavailable,
                        "65th direct installation");
}

TEST(TaskDirectRegistration, Rules) {
    std::string spareBits = base64Encode(Bytes(32, 3));
    spareBits[42] = 'J';
    const std::pair<std::string, bool> tokens[] = {
        {base64Encode(Bytes(32, 3)), true},       {base64Encode(Bytes(31, 3)), false},
        {base64Encode(Bytes(33, 3)), false},      {base64Encode(Bytes(32, 3)).substr(0, 43), false},
        {spareBits, false},
    };
    for (const auto& [token, valid] : tokens) {
        TaskDirectRegistration r{Uuid::random(), kHomeID, token};
        if (valid) {
            EXPECT_NO_THROW(r.validate()) << token;
        } else {
            expectTaskPushError([&] { r.validate(); }, TaskPushErrorCase::invalid, token);
        }
    }
}

}  // namespace
}  // namespace tovrelin::terminal
