// Outside input of this module: hook data from the AI tools, stored task events and tmux's list
// output. The first byte picks the reader (its value modulo 6): 0 to 3 the hook mapping of one
// tool, 4 the event decoder and its checks, 5 the session list; the rest is that reader's input.

#include <cstddef>
#include <cstdint>

#include "terminal/task_push_protocol.h"
#include "terminal/terminal_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovrelin;
    using namespace tovrelin::terminal;
    if (size == 0) return 0;
    constexpr double kNow = 800'000'000.0;  // seeds carry events dated about then
    const unsigned kind = data[0] % 6;
    ByteView bytes(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (kind < 4) {
        try {
            auto event = TaskPushEvent::fromHook("tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                                                 TerminalTool::allCases()[kind], bytes, kNow, Uuid());
            if (event && !TaskPushEvent::validIdentifier(event->turnID.value_or("x"))) __builtin_trap();
        } catch (const Error&) {
        }
    } else if (kind == 4) {
        try {
            const TaskPushEvent event = TaskPushEvent::fromJson(parseJson(bytes));
            event.validate(kNow);
            (void)event.payload("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
            // An event that passed is stored and read back unchanged.
            if (!(TaskPushEvent::fromJson(event.toJson()) == event)) __builtin_trap();
        } catch (const Error&) {
        }
    } else {
        for (const TerminalSession& session : TerminalSession::parseList(text)) {
            if (!TerminalSession::isManagedID(session.id) || !isAcceptablePath(session.directory)) __builtin_trap();
        }
    }
    return 0;
}
