#include "terminal/task_push_protocol.h"

#include <gtest/gtest.h>

namespace tovrelin::terminal {
namespace {

const std::string kSession = "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const Uuid kId = *Uuid::parse("11111111-2222-4333-8444-555555555555");
constexpr double kNow = 800'000'000.0;

template <class F>
void expectTaskPushError(F&& f, TaskPushErrorCase expected) {
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const TaskPushError& error) {
        EXPECT_EQ(error.errorCase(), expected);
    }
}

TEST(TaskPushKind, Texts) {
    const std::string_view raw[] = {"approval", "attention", "completed", "error"};
    ASSERT_EQ(TaskPushKind::allCases().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(TaskPushKind::allCases()[i].rawValue(), raw[i]);
        EXPECT_EQ(TaskPushKind::fromRawValue(raw[i]), TaskPushKind::allCases()[i]);
    }
    EXPECT_FALSE(TaskPushKind::fromRawValue("Approval"));
    EXPECT_FALSE(TaskPushKind::fromRawValue(""));
}

TEST(TaskPushEvent, ValidIdentifier) {
    const std::pair<std::string, bool> cases[] = {
        {"Turn-1_abcXYZ09", true},
        {std::string(128, 'a'), true},
        {"", false},
        {std::string(129, 'a'), false},
        {"with.dot", false},
        {"with blank", false},
        {"é", false},
        {"tab\t", false},
        {std::string("nul\0", 4), false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(TaskPushEvent::validIdentifier(text), valid) << text;
}

TEST(TaskPushEvent, ConstructorChecks) {
    TaskPushEvent event(kSession, TaskPushKind::approval, std::string("t1"), kNow, kId);
    EXPECT_EQ(event.id, kId);
    EXPECT_EQ(event.sessionID, kSession);
    EXPECT_EQ(event.kind, TaskPushKind::approval);
    EXPECT_EQ(event.turnID, "t1");
    EXPECT_EQ(event.createdAt, kNow);

    const std::pair<std::string, std::optional<std::string>> refused[] = {
        {"main", std::nullopt},
        {"tovrelin-claude-AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", std::nullopt},
        {kSession, std::string("bad turn")},
        {kSession, std::string("")},
    };
    for (const auto& [session, turn] : refused) {
        expectTaskPushError([&] { TaskPushEvent(session, TaskPushKind::completed, turn, kNow, kId); },
                            TaskPushErrorCase::invalid);
    }
}

TEST(TaskPushEvent, ValidateTimeWindow) {
    const std::pair<double, bool> cases[] = {
        {kNow, true}, {kNow + 30, true}, {kNow - 300, true}, {kNow + 30.5, false}, {kNow - 300.5, false},
    };
    for (auto [createdAt, valid] : cases) {
        TaskPushEvent event(kSession, TaskPushKind::completed, std::nullopt, createdAt, kId);
        if (valid) {
            EXPECT_NO_THROW(event.validate(kNow)) << createdAt - kNow;
        } else {
            expectTaskPushError([&] { event.validate(kNow); }, TaskPushErrorCase::invalid);
        }
    }
    // A decoded event is checked again: foreign session ids and bad turn ids do not slip through.
    auto decoded = TaskPushEvent::fromJson(
        Json{{"id", kId.string()}, {"sessionID", "foreign"}, {"kind", "error"}, {"createdAt", kNow}});
    expectTaskPushError([&] { decoded.validate(kNow); }, TaskPushErrorCase::invalid);
    decoded = TaskPushEvent::fromJson(
        Json{{"id", kId.string()}, {"sessionID", kSession}, {"kind", "error"}, {"turnID", "a b"}, {"createdAt", kNow}});
    expectTaskPushError([&] { decoded.validate(kNow); }, TaskPushErrorCase::invalid);
}

TEST(TaskPushEvent, JsonForm) {
    TaskPushEvent event(kSession, TaskPushKind::attention, std::nullopt, 12.5, kId);
    EXPECT_EQ(writeJson(event.toJson()),
              "{\"createdAt\":12.5,\"id\":\"11111111-2222-4333-8444-555555555555\",\"kind\":\"attention\","
              "\"sessionID\":\"" +
                  kSession + "\"}");
    EXPECT_EQ(TaskPushEvent::fromJson(event.toJson()), event);

    auto lower = TaskPushEvent::fromJson(parseJson(
        "{\"id\":\"11111111-2222-4333-8444-555555555555\",\"sessionID\":\"s\",\"kind\":\"error\",\"turnID\":null,"
        "\"createdAt\":3}"));
    EXPECT_EQ(lower.id, kId);
    EXPECT_FALSE(lower.turnID);
    EXPECT_EQ(lower.createdAt, 3);
    EXPECT_FALSE(lower.toJson().contains("turnID"));

    TaskPushEvent withTurn(kSession, TaskPushKind::completed, std::string("T_1"), 1, kId);
    EXPECT_EQ(TaskPushEvent::fromJson(withTurn.toJson()).turnID, "T_1");

    const char* broken[] = {
        R"({"sessionID":"s","kind":"error","createdAt":1})",
        R"({"id":"not-a-uuid","sessionID":"s","kind":"error","createdAt":1})",
        R"({"id":"11111111-2222-4333-8444-555555555555","sessionID":"s","kind":"Error","createdAt":1})",
        R"({"id":"11111111-2222-4333-8444-555555555555","sessionID":5,"kind":"error","createdAt":1})",
        R"({"id":"11111111-2222-4333-8444-555555555555","sessionID":"s","kind":"error","createdAt":"1"})",
        R"({"id":"11111111-2222-4333-8444-555555555555","sessionID":"s","kind":"error","turnID":7,"createdAt":1})",
        R"({"id":"11111111-2222-4333-8444-555555555555","sessionID":"s","kind":"error"})",
        R"([])",
    };
    for (const char* text : broken) EXPECT_THROW(TaskPushEvent::fromJson(parseJson(text)), JsonError) << text;
}

TEST(TaskPushDeduplicator, Windows) {
    struct Step {
        TaskPushKind kind;
        std::optional<std::string> turn;
        double at;
        bool delivered;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"completed repeats counted from the first let through",
         {{TaskPushKind::completed, {}, 0, true},
          {TaskPushKind::completed, {}, 9, false},
          {TaskPushKind::completed, {}, 12, true}}},
        {"errors have a minute",
         {{TaskPushKind::error, {}, 0, true},
          {TaskPushKind::error, {}, 59, false},
          {TaskPushKind::error, {}, 60, true}}},
        {"turn ids keep five minutes, per kind and turn",
         {{TaskPushKind::approval, "t1", 0, true},
          {TaskPushKind::approval, "t1", 299, false},
          {TaskPushKind::approval, "t2", 299, true},
          {TaskPushKind::completed, "t1", 299, true},
          {TaskPushKind::approval, "t1", 300, true}}},
        {"kinds without turn do not suppress each other",
         {{TaskPushKind::approval, {}, 0, true},
          {TaskPushKind::attention, {}, 1, true},
          {TaskPushKind::completed, {}, 2, true},
          {TaskPushKind::error, {}, 3, true}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TaskPushDeduplicator deduplicator;
        for (const Step& step : test.steps) {
            TaskPushEvent event(kSession, step.kind, step.turn, kNow + step.at, Uuid::random());
            EXPECT_EQ(deduplicator.shouldDeliver(event, kNow + step.at), step.delivered) << step.at;
        }
    }
}

TEST(TaskPushDeduplicator, PruneAndClockGoingBack) {
    TaskPushEvent completed(kSession, TaskPushKind::completed, std::nullopt, kNow, kId);
    TaskPushEvent turn(kSession, TaskPushKind::approval, std::string("t"), kNow, kId);

    // An entry exactly 300 s old is gone before the lookup; the key format is session:kind:turn.
    TaskPushDeduplicator deduplicator;
    deduplicator.recent[kSession + ":approval:t"] = kNow - 300;
    EXPECT_TRUE(deduplicator.shouldDeliver(turn, kNow));
    EXPECT_EQ(deduplicator.recent.at(kSession + ":approval:t"), kNow);

    // Pruning happens on every call, whatever the outcome, and only for old entries.
    deduplicator.recent = {{"old", kNow - 301}, {"young", kNow - 299}, {kSession + ":completed:", kNow - 5}};
    EXPECT_FALSE(deduplicator.shouldDeliver(completed, kNow));
    EXPECT_EQ(deduplicator.recent.count("old"), 0u);
    EXPECT_EQ(deduplicator.recent.count("young"), 1u);
    EXPECT_EQ(deduplicator.recent.at(kSession + ":completed:"), kNow - 5);

    // An entry from the future suppresses its key until now passes it by the window.
    deduplicator.recent = {{kSession + ":completed:", kNow + 20}};
    EXPECT_FALSE(deduplicator.shouldDeliver(completed, kNow));
    EXPECT_FALSE(deduplicator.shouldDeliver(completed, kNow + 29));
    EXPECT_TRUE(deduplicator.shouldDeliver(completed, kNow + 30));
}

TEST(TaskPushDeduplicator, TheEventLetThroughPassesAgainButNoOtherRepeat) {
    // Its job was dropped for a revoked device and is prepared again for the remaining ones.
    TaskPushEvent first(kSession, TaskPushKind::approval, std::string("t"), kNow, Uuid::random());
    TaskPushEvent repeat(kSession, TaskPushKind::approval, std::string("t"), kNow + 1, Uuid::random());
    TaskPushDeduplicator deduplicator;
    ASSERT_TRUE(deduplicator.shouldDeliver(first, kNow));
    EXPECT_TRUE(deduplicator.shouldDeliver(first, kNow + 30));
    EXPECT_FALSE(deduplicator.shouldDeliver(repeat, kNow + 31));
    EXPECT_EQ(deduplicator.recent.at(kSession + ":approval:t"), kNow) << "the window is not stretched";
    EXPECT_FALSE(deduplicator.shouldDeliver(repeat, kNow + 299));
    EXPECT_TRUE(deduplicator.shouldDeliver(repeat, kNow + 300));
    EXPECT_FALSE(deduplicator.shouldDeliver(first, kNow + 301)) << "the key now belongs to the later event";
}

// --- hook data ---

std::optional<TaskPushEvent> mapHook(const std::string& json, TerminalTool tool = TerminalTool::claude,
                                     const std::string& session = kSession) {
    return TaskPushEvent::fromHook(session, tool, toBytes(json), kNow, kId);
}

TEST(TaskPushHookMapping, Kinds) {
    using K = TaskPushKind;
    struct Case {
        std::string json;
        TerminalTool tool;
        std::optional<K> kind;
    };
    const TerminalTool claude = TerminalTool::claude;
    const Case cases[] = {
        {R"({})", claude, {}},
        {R"({"hook_event_name":"PermissionRequest"})", TerminalTool::codex, K::approval},
        {R"({"hook_event_name":"Notification"})", claude, {}},
        {R"({"hook_event_name":"Notification","notification_type":"permission_prompt"})", claude, K::approval},
        {R"({"hook_event_name":"Notification","notification_type":"idle_prompt"})", claude, K::attention},
        {R"({"hook_event_name":"Notification","notification_type":"elicitation_dialog"})", claude, K::attention},
        {R"({"hook_event_name":"Notification","notification_type":"other"})", claude, {}},
        {R"({"hook_event_name":"Notification","notification_type":1})", claude, {}},
        {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion"})", claude, K::attention},
        {R"({"hook_event_name":"PreToolUse","tool_name":"request_user_input"})", TerminalTool::codex, K::attention},
        {R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})", claude, {}},
        {R"({"hook_event_name":"PreToolUse"})", claude, {}},
        {R"({"hook_event_name":"Stop"})", claude, K::completed},
        {R"({"hook_event_name":"Stop"})", TerminalTool::codex, {}},
        {R"({"hook_event_name":"Stop"})", TerminalTool::copilot, {}},
        {R"({"hook_event_name":"Stop"})", TerminalTool::shell, {}},
        {R"({"hook_event_name":"Stop","type":"agent-turn-complete"})", TerminalTool::codex, {}},
        {R"({"hook_event_name":"StopFailure"})", TerminalTool::shell, K::error},
        {R"({"hook_event_name":"PostToolUseFailure"})", claude, K::error},
        {R"({"hook_event_name":"PostModelRequest","status":"failed"})", TerminalTool::codex, K::error},
        {R"({"hook_event_name":"PostModelRequest","status":"ok"})", TerminalTool::codex, {}},
        {R"({"hook_event_name":"PostModelRequest"})", TerminalTool::codex, {}},
        {R"({"hook_event_name":"PostToolUse","tool_response":{"isError":true,"exit_code":0}})", claude, K::error},
        {R"({"hook_event_name":"PostToolUse","tool_response":{"isError":false,"exit_code":1}})", claude, K::error},
        {R"({"hook_event_name":"PostToolUse","tool_response":{"isError":"true","exit_code":-2}})", claude, K::error},
        {R"({"hook_event_name":"PostToolUse","tool_response":{"exit_code":2.0}})", claude, K::error},
        {R"({"hook_event_name":"PostToolUse","tool_response":{"exit_code":0}})", claude, {}},
        {R"({"hook_event_name":"PostToolUse","tool_response":{"exit_code":1.5}})", claude, {}},
        {R"({"hook_event_name":"PostToolUse","tool_response":{"exit_code":"1"}})", claude, {}},
        {R"({"hook_event_name":"PostToolUse","tool_response":{"isError":false}})", claude, {}},
        {R"({"hook_event_name":"PostToolUse","tool_response":"failed"})", claude, {}},
        {R"({"hook_event_name":"PostToolUse","isError":true})", claude, {}},
        {R"({"type":"agent-turn-complete"})", TerminalTool::codex, K::completed},
        {R"({"hook_event_name":7,"type":"agent-turn-complete"})", TerminalTool::shell, K::completed},
        {R"({"hook_event_name":"stop","type":"agent-turn-complete"})", claude, K::completed},
        {R"({"hook_event_name":"Other","type":"agent-turn-completed"})", claude, {}},
        {R"({"type":["agent-turn-complete"]})", claude, {}},
    };
    for (const Case& test : cases) {
        auto event = mapHook(test.json, test.tool);
        ASSERT_EQ(event.has_value(), test.kind.has_value()) << test.json << " " << test.tool.rawValue();
        if (!event) continue;
        EXPECT_EQ(event->kind, *test.kind) << test.json;
        EXPECT_EQ(event->sessionID, kSession);
        EXPECT_EQ(event->id, kId);
        EXPECT_EQ(event->createdAt, kNow);
    }
}

TEST(TaskPushHookMapping, TurnIdentifier) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"hook_event_name":"Stop","turn_id":"abc-1"})", "abc-1"},
        {R"({"hook_event_name":"Stop","turn-id":"abc_2"})", "abc_2"},
        {R"({"hook_event_name":"Stop","turn_id":5,"turn-id":"abc"})", std::nullopt},
        {R"({"hook_event_name":"Stop","turn_id":null,"turn-id":"abc"})", std::nullopt},
        {R"({"hook_event_name":"Stop","turn_id":"a b"})", std::nullopt},
        {R"({"hook_event_name":"Stop","turn_id":""})", std::nullopt},
        {R"({"hook_event_name":"Stop","turn_id":"first","turn_id":"second"})", "second"},
    };
    for (const auto& [json, turn] : cases) {
        auto event = mapHook(json);
        ASSERT_TRUE(event) << json;
        EXPECT_EQ(event->turnID, turn) << json;
    }
}

TEST(TaskPushHookMapping, SessionCheckedOnlyWhenAKindResults) {
    EXPECT_FALSE(mapHook("{}", TerminalTool::claude, "main"));
    expectTaskPushError([] { mapHook(R"({"hook_event_name":"PermissionRequest"})", TerminalTool::claude, "main"); },
                        TaskPushErrorCase::invalid);
}

TEST(TaskPushHookMapping, ShapeAndSize) {
    EXPECT_THROW(mapHook(""), JsonError);
    EXPECT_THROW(mapHook("7"), JsonError);
    EXPECT_THROW(mapHook("\"text\""), JsonError);
    EXPECT_THROW(mapHook("{\"a\":"), JsonError);
    EXPECT_THROW(mapHook("{} {}"), JsonError);
    expectTaskPushError([] { mapHook("[]"); }, TaskPushErrorCase::invalid);
    expectTaskPushError([] { mapHook(R"([{"hook_event_name":"Stop"}])"); }, TaskPushErrorCase::invalid);

    // Exactly 1 MiB is read; one byte more is refused before parsing.
    const std::string head = R"({"hook_event_name":"Stop","pad":")";
    std::string exact = head + std::string(kMaximumHookDataBytes - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), kMaximumHookDataBytes);
    EXPECT_TRUE(mapHook(exact));
    std::string over = head + std::string(kMaximumHookDataBytes - head.size() - 1, 'x') + "\"}";
    expectTaskPushError([&] { mapHook(over); }, TaskPushErrorCase::invalid);
    expectTaskPushError([&] { mapHook(std::string(kMaximumHookDataBytes + 1, '[')); }, TaskPushErrorCase::invalid);
}

TEST(TaskPushHookMapping, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // Nearly 1 MiB of nesting: a recursive walk over it would overflow the stack.
    const std::size_t depth = (kMaximumHookDataBytes - 64) / 2;
    for (const char* open : {"[", "{\"a\":"}) {
        const char* close = open[0] == '[' ? "]" : "}";
        std::string nested = R"({"hook_event_name":"Stop","x":)";
        std::string opens;
        std::size_t levels = open[0] == '[' ? depth : depth / 3;
        for (std::size_t i = 0; i < levels; ++i) opens += open;
        nested += opens + std::string(levels, close[0]) + "}";
        ASSERT_LE(nested.size(), kMaximumHookDataBytes);
        EXPECT_THROW(mapHook(nested), JsonError);
    }
    // Moderate nesting is ordinary JSON.
    std::string moderate = R"({"hook_event_name":"Stop","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(mapHook(moderate));
}

TEST(TaskPushHookMapping, UsesTheClockAndFreshIds) {
    const std::string json = R"({"hook_event_name":"StopFailure"})";
    auto first = TaskPushEvent::fromHook(kSession, TerminalTool::claude, toBytes(json));
    auto second = TaskPushEvent::fromHook(kSession, TerminalTool::claude, toBytes(json));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id, second->id);
    EXPECT_NO_THROW(first->validate(first->createdAt));
}

}  // namespace
}  // namespace tovrelin::terminal
