#include "app/command_line.h"

#include <gtest/gtest.h>

namespace tovrelin::app {
namespace {

// Help and the version win wherever they stand, before Qt has seen the options; afterwards only
// the login option is ours, and the first other one is refused.
TEST(CommandLineTest, HelpAndVersionFirstThenOnlyOurOwnOptions) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<std::string> arguments;
        bool qtTookItsOwn;
        Action action;
        bool autostart;
        std::string refused;
    };
    const Case cases[] = {
        {{}, false, Action::run, false, ""},
        {{"-platform", "xcb"}, false, Action::run, false, ""},  // Qt's, seen before Qt takes them
        {{"--autostart", "--help"}, false, Action::help, false, ""},
        {{"-h"}, true, Action::help, false, ""},
        {{"--bogus", "--version"}, false, Action::version, false, ""},
        {{}, true, Action::run, false, ""},
        {{"--autostart"}, true, Action::run, true, ""},
        {{"--autostart", "--bogus", "x"}, true, Action::refuse, true, "--bogus"},
        {{"file.txt"}, true, Action::refuse, false, "file.txt"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += argument + " ";
        SCOPED_TRACE(shown + (c.qtTookItsOwn ? "(after Qt)" : "(before Qt)"));
        const CommandLine line = readCommandLine(c.arguments, c.qtTookItsOwn);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.autostart, c.autostart);
        EXPECT_EQ(line.refused, c.refused);
    }
}

}  // namespace
}  // namespace tovrelin::app
