// Fuzz target: the repeat suppression of task events. Each 4-byte step is one event: [session
// and kind] [turn and event id] [time step, low byte] [time step, high byte and direction], so
// the clock moves forward and back (it does on a real computer) by up to 2047 seconds, or not at
// all; inputs past 64 steps are cut. Every answer is checked against the rule as a user sees it:
//   - an event is let through unless one with the same session, kind and turn was let through
//     less than its window ago (300 s with a turn, 60 s for an error, 10 s otherwise), by our
//     clock as it is now; the very event that was let through is never a repeat of itself;
//   - a suppressed repeat does not move the window;
//   - what was let through is forgotten once a call sees it 300 s old (so the memory stays small).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "terminal/task_push_protocol.h"

using namespace tovrelin;
using namespace tovrelin::terminal;

namespace {

constexpr double kStart = 800'000'000.0;

const std::array<std::string, 3> kSessions = {
    "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
    "tovrelin-codex-11111111-2222-4333-8444-555555555555",
    "tovrelin-claude-99999999-8888-4777-8666-555555555555",
};
const std::array<Uuid, 3> kIDs = {
    *Uuid::parse("0A0B0C0D-0E0F-4011-8213-141516171819"),
    *Uuid::parse("11111111-2222-4333-8444-555555555555"),
    *Uuid::parse("66666666-7777-4888-9999-AAAAAAAAAAAA"),
};

[[noreturn]] void fail(const char* what, std::size_t step) {
    std::fprintf(stderr, "step %zu: %s\n", step, what);
    std::abort();
}

struct Remembered {
    double at;
    Uuid id;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TaskPushDeduplicator deduplicator;
    std::map<std::string, Remembered> model;
    double now = kStart;
    // 64 steps hold many windows of every length; longer inputs would only slow the search down.
    size = std::min<std::size_t>(size, 64 * 4);
    for (std::size_t offset = 0, step = 0; offset + 4 <= size; offset += 4, ++step) {
        const std::uint8_t pick = data[offset];
        const std::uint8_t turnAndID = data[offset + 1];
        const int delta = int(data[offset + 2]) | (int(data[offset + 3] & 0x07) << 8);
        now += (data[offset + 3] & 0x80) ? -delta : delta;

        const std::string& session = kSessions[pick % kSessions.size()];
        const TaskPushKind kind = TaskPushKind::allCases()[(pick / 3) % 4];
        std::optional<std::string> turn;
        if (turnAndID % 4 != 0) turn = "turn-" + std::to_string(turnAndID % 4);
        const Uuid& id = kIDs[(turnAndID / 4) % kIDs.size()];
        const TaskPushEvent event(session, kind, turn, now, id);

        for (auto entry = model.begin(); entry != model.end();) {
            entry = now - entry->second.at >= 300 ? model.erase(entry) : std::next(entry);
        }
        const std::string key = session + ":" + std::string(kind.rawValue()) + ":" + turn.value_or("");
        const double window = turn ? 300 : (kind == TaskPushKind::error ? 60 : 10);
        auto found = model.find(key);
        const bool repeat = found != model.end() && now - found->second.at < window;
        const bool expected = !repeat || found->second.id == id;

        const bool delivered = deduplicator.shouldDeliver(event, now);
        if (delivered != expected) fail(delivered ? "a repeat was let through" : "a new event was suppressed", step);
        if (!repeat) model[key] = Remembered{now, id};

        if (deduplicator.recent.size() != model.size()) fail("remembers other keys than those let through", step);
        for (const auto& [remembered, at] : deduplicator.recent) {
            auto entry = model.find(remembered);
            if (entry == model.end() || entry->second.at != at) fail("remembers the wrong time", step);
            auto letThrough = deduplicator.letThrough.find(remembered);
            if (letThrough == deduplicator.letThrough.end() || letThrough->second != entry->second.id) {
                fail("forgot which event was let through", step);
            }
        }
        if (deduplicator.letThrough.size() != deduplicator.recent.size()) fail("ids kept for forgotten keys", step);
    }
    return 0;
}
