// Outside input of this module: hook data from the AI tools and tmux's list output.

#include <cstddef>
#include <cstdint>

#include "terminal/task_push_protocol.h"
#include "terminal/terminal_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovrelin;
    using namespace tovrelin::terminal;
    ByteView bytes(data, size);
    std::string_view text(reinterpret_cast<const char*>(data), size);

    for (TerminalTool tool : TerminalTool::allCases()) {
        try {
            auto event = TaskPushEvent::fromHook("tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", tool, bytes);
            if (event && !TaskPushEvent::validIdentifier(event->turnID.value_or("x"))) __builtin_trap();
        } catch (const Error&) {
        }
    }
    try {
        TaskPushEvent::fromJson(parseJson(bytes));
    } catch (const Error&) {
    }
    for (const TerminalSession& session : TerminalSession::parseList(text)) {
        if (!TerminalSession::isManagedID(session.id) || !isAcceptablePath(session.directory)) __builtin_trap();
    }
    return 0;
}
