/*
 * Tests the registration rules, the tunnel address rule, the recipient caps, routes, push payloads
 * and the command lines. The rule tests start from a valid value and change one thing, so a
 * failure points to one rule. The store tests share a fixture whose temporary folder is new for
 * each test, and they prepare the caps by writing files straight into that folder. Expected
 * failures name the error case as well, which tells a broken rule apart from a full store.
 */
#include "terminal/task_push_recipient.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

using namespace testing;

const std::string kHomeID = base64Encode(Bytes(32, 0x42));

// Each call draws a new installation id and therefore maps to a new recipient file. The token has
// the least allowed length and the topic is the bare prefix, so both sit on the edge of what
// passes.
TaskPushRegistration pushRegistration() {
    return {Uuid::random(), std::string(64, 'a'), TaskPushRegistration::Environment::production, kHomeID,
            "dev.tovrelin.ios.team"};
}

TEST(TaskPushRegistration, Rules) {
    // 32 bytes whose Base64 ends in a character with spare bits set: decodes, but not canonical.
    std::string spareBits = kHomeID;
    // Index 42 is the last character before the padding. For these bytes it is "I", value 8 or
    // 001000, and "J" is 001001: the four data bits agree and only a spare bit differs, so the
    // decoded bytes are the same and just the comparison after encoding again can refuse it.
    spareBits[42] = 'J';
    struct Case {
        std::string label;
        std::function<void(TaskPushRegistration&)> change;
        bool valid;
    };
    // The lengths are picked so that one rule decides. 514 is even and breaks only the upper
    // limit, while 65 lies within the limits and breaks only the rule on odd lengths. The topic
    // prefix has 21 characters, so 79 more make exactly 100 and 80 more make 101.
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
        // A fresh registration for each case keeps one change from leaking into the next.
        TaskPushRegistration r = pushRegistration();
        c.change(r);
        if (c.valid) {
            EXPECT_NO_THROW(r.validate()) << c.label;
        } else {
            expectTaskPushError([&] { r.validate(); }, TaskPushErrorCase::invalid, c.label);
        }
    }
    // The environment is the one value that decoding itself judges, so this fails with a JsonError
    // before validate could run.
    Json json = pushRegistration().toJson();
    json["environment"] = "staging";
    EXPECT_THROW(TaskPushRegistration::fromJson(json), JsonError);
}

class TaskPushRecipientTest : public ::testing::Test {
protected:
    // The folder has to be declared before the store, because members are initialised in order and
    // the store's path is built from it.
    TempDir dir;
    TaskPushStore store{(dir / "TaskPush").string()};
    // Writes the files without going through registration, so the tests can reach a cap in one
    // step. Only the names are counted, which is why an empty object is enough as content.
    void fill(const std::string& prefix, std::size_t count) {
        // The store's folder does not exist until it is prepared, and the direct writes below need
        // it.
        store.prepare();
        for (std::size_t i = 0; i < count; ++i) {
            std::filesystem::path file = dir / "TaskPush" / (prefix + Uuid::random().string() + ".json");
            tovrelin::testing::writeFile(file, "{}");
            ::chmod(file.c_str(), 0600);
        }
    }
};

// Runs each connection string through both registrations, since the push one reads the client
// address leniently and the direct one wants the exact spelling.
TEST_F(TaskPushRecipientTest, TunnelAddressRule) {
    struct Case {
        std::string connection;
        bool push;
        bool direct;
    };
    // Hosts 2 and 33 are the ends of the accepted range, 1 and 34 lie just outside. The forms
    // ".05", ".." and "+7" separate the two columns: they parse to a valid host but are not
    // spelled the way the address would be rebuilt. The double space passes in both, because empty
    // fields are dropped before the address is looked at.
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
            // The error must be the invalid case: the address is judged before the files are
            // counted, and the few accepted registrations here stay far below the cap.
            expectTaskPushError([&] { registerPush(store, push, c.connection, kNow); }, TaskPushErrorCase::invalid,
                                "push " + c.connection);
        }
        // Both values are valid, so the address alone decides the outcome.
        TaskDirectRegistration direct{Uuid::random(), kHomeID, base64Encode(Bytes(32, 3))};
        if (c.direct) {
            EXPECT_NO_THROW(registerDirect(store, direct, c.connection, kNow)) << c.connection;
        } else {
            expectTaskPushError([&] { registerDirect(store, direct, c.connection, kNow); }, TaskPushErrorCase::invalid,
                                "direct " + c.connection);
        }
    }
}

// Fills both kinds to the brim and checks that a new installation is refused, that a known one can
// still register, and that a direct registration takes the place of the push one.
TEST_F(TaskPushRecipientTest, CapsAndReplacement) {
    const std::string tunnel = "10.77.88.9 1 10.77.88.1 22";
    TaskPushRegistration known = pushRegistration();
    registerPush(store, known, tunnel, kNow);
    // Together with the known installation this makes 64 files, so the next new one would be the
    // 65th.
    fill("recipient-", 63);
    expectTaskPushError([&] { registerPush(store, pushRegistration(), tunnel, kNow); }, TaskPushErrorCase::unavailable,
                        "65th installation");
    // The store is full, yet this passes because the file name is already in the list. The later
    // time shows that the file was really replaced.
    registerPush(store, known, tunnel, kNow + 5);
    EXPECT_EQ(store.read<TaskPushRecipient>("recipient-" + known.installationID.string() + ".json").updatedAt,
              kNow + 5);

    // These ten share the "direct-" start but must not count. With the 63 below there are 73
    // matching names, so the registration that follows succeeds only if the ten are left out.
    fill("direct-binding-", 10);
    fill("direct-", 63);
    // Uses the id of the known push installation, so that its earlier files are the ones to
    // disappear.
    TaskDirectRegistration direct{known.installationID, kHomeID, base64Encode(Bytes(32, 3))};
    // Gives the removal something to remove; without this file the check on it below would pass
    // for nothing.
    store.write(Json::object(), "binding-" + known.installationID.string() + ".json");
    registerDirect(store, direct, tunnel, kNow);
    EXPECT_FALSE(store.readJsonIfPresent("recipient-" + known.installationID.string() + ".json"));
    EXPECT_FALSE(store.readJsonIfPresent("binding-" + known.installationID.string() + ".json"));
    // The registration above took the 64th place, so a different id now finds none.
    TaskDirectRegistration another{Uuid::random(), kHomeID, base64Encode(Bytes(32, 3))};
    expectTaskPushError([&] { registerDirect(store, another, tunnel, kNow); }, TaskPushErrorCase::unavailable,
                        "65th direct installation");
}

TEST(TaskDirectRegistration, Rules) {
    std::string spareBits = base64Encode(Bytes(32, 3));
    // Here the original character is "M", value 12 or 001100, so "J", 001001, changes a data bit
    // as well and the last byte becomes 2 instead of 3. The spare bit that is set still makes the
    // text non-canonical.
    spareBits[42] = 'J';
    // Cutting the text to 43 characters removes just the padding sign.
    const std::pair<std::string, bool> tokens[] = {
        {base64Encode(Bytes(32, 3)), true},
        {base64Encode(Bytes(31, 3)), false},
        {base64Encode(Bytes(33, 3)), false},
        {base64Encode(Bytes(32, 3)).substr(0, 43), false},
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

TEST(TaskPushRoute, CheckedConstructorAndJson) {
    TaskPushRoute route = TaskPushRoute::checked(kHomeID, kSession);
    // The round trip goes through text, so it covers the written form as well as the field names.
    EXPECT_EQ(TaskPushRoute::fromJson(parseJson(writeJson(route.toJson()))), route);
    expectTaskPushError([] { TaskPushRoute::checked(kHomeID.substr(0, 43), kSession); }, TaskPushErrorCase::invalid,
                        "unpadded home id");
    expectTaskPushError([] { TaskPushRoute::checked(kHomeID, "tovrelin-claude-x"); }, TaskPushErrorCase::invalid,
                        "unmanaged session");
    // Decoding applies no rule.
    EXPECT_EQ(TaskPushRoute::fromJson(Json{{"homeID", "x"}, {"sessionID", "y"}}).sessionID, "y");
    // Two digits are far below the least token length, which shows that the checked constructor
    // runs validate and does not merely fill the fields.
    expectTaskPushError(
        [] {
            TaskPushRegistration::checked(Uuid::random(), "ab", TaskPushRegistration::Environment::development, kHomeID,
                                          "dev.tovrelin.ios.team");
        },
        TaskPushErrorCase::invalid, "checked registration");
}

// Compares the payload first as parsed JSON, where white space does not matter, and then as bytes,
// where it does.
TEST(TaskPushEvent, PushPayload) {
    // The turn text is given to the event so that its absence from the payload can be checked
    // below.
    TaskPushEvent event = makeEvent(kNow, TaskPushKind::completed, std::string("turn-7"));
    Json payload = parseJson(event.payload(kHomeID));
    Json expected = {
        {"aps",
         {{"alert", {{"title", "Tovrelin"}, {"body", "A task has finished responding. Open Tovrelin to view it."}}},
          {"sound", "default"},
          {"thread-id", kSession}}},
        {"tovrelin",
         {{"homeID", kHomeID}, {"sessionID", kSession}, {"eventID", event.id.string()}, {"kind", "completed"}}}};
    EXPECT_EQ(payload, expected);
    Bytes payloadBytes = event.payload(kHomeID);
    std::string compact(payloadBytes.begin(), payloadBytes.end());
    EXPECT_EQ(compact.find("turn-7"), std::string::npos);
    EXPECT_EQ(compact, writeJson(payload));  // compact: no white space between tokens

    const std::pair<TaskPushKind, std::string_view> bodies[] = {
        {TaskPushKind::approval, "A task needs your approval. Open Tovrelin to respond."},
        {TaskPushKind::attention, "A task needs your input. Open Tovrelin to continue."},
        {TaskPushKind::completed, "A task has finished responding. Open Tovrelin to view it."},
        {TaskPushKind::error, "A task encountered an error. Open Tovrelin to check it."},
    };
    for (const auto& [kind, body] : bodies) EXPECT_EQ(kind.body(), body);

    // Setting the field on a copy leaves the original event valid for the check after it, and
    // makes the payload's own session check the one that fires.
    TaskPushEvent unmanaged = event;
    unmanaged.sessionID = "plain-session";
    expectTaskPushError([&] { unmanaged.payload(kHomeID); }, TaskPushErrorCase::invalid, "unmanaged session");
    expectTaskPushError([&] { event.payload(base64Encode(Bytes(31, 1))); }, TaskPushErrorCase::invalid, "short home");
}

// Takes the command lines apart again: the quoted argument must decode to an equal registration,
// and a broken registration must throw instead of giving a line.
TEST(TerminalCommands, RegistrationCommandLines) {
    TaskPushRegistration push = pushRegistration();
    std::string line = TerminalCommands::registerPush(push);
    const std::string bridge = "'/Applications/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge'";
    ASSERT_TRUE(line.starts_with(bridge + " register '")) << line;
    // The text " register '" is 11 characters long, so the argument starts there; taking 12 off
    // the length also drops the closing quote. The direct form below has 18 and 19 for its longer
    // subcommand.
    std::string argument = line.substr(bridge.size() + 11, line.size() - bridge.size() - 12);
    auto decoded = base64Decode(argument);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(TaskPushRegistration::fromJson(parseJson(*decoded)), push);

    TaskPushRegistration badPush = push;
    // Leaves 63 digits, one below the least length.
    badPush.token.pop_back();
    expectTaskPushError([&] { TerminalCommands::registerPush(badPush); }, TaskPushErrorCase::invalid, "bad push");

    TaskDirectRegistration direct{Uuid::random(), kHomeID, base64Encode(Bytes(32, 9))};
    std::string directLine = TerminalCommands::registerDirect(direct);
    ASSERT_TRUE(directLine.starts_with(bridge + " register-direct '")) << directLine;
    auto directDecoded = base64Decode(directLine.substr(bridge.size() + 18, directLine.size() - bridge.size() - 19));
    ASSERT_TRUE(directDecoded);
    EXPECT_EQ(TaskDirectRegistration::fromJson(parseJson(*directDecoded)), direct);
    for (const std::string& token :
         {base64Encode(Bytes(31, 9)), base64Encode(Bytes(33, 9)), base64Encode(Bytes(32, 9)).substr(0, 43)}) {
        TaskDirectRegistration bad{direct.installationID, kHomeID, token};
        expectTaskPushError([&] { TerminalCommands::registerDirect(bad); }, TaskPushErrorCase::invalid, token);
    }

    // The id is parsed from lower case and expected in upper case, the form in which it is written
    // out.
    Uuid id = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(TerminalCommands::unregisterPush(id), bridge + " unregister '0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D'");
}

}  // namespace
}  // namespace tovrelin::terminal
