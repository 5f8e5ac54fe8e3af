// Each program's manual page against what the program itself says with --help: the usage line is
// the page's synopsis, and the page lists exactly the options that --help lists, each with the
// help's own description among its words. A program that gains an option the page does not know,
// or a page that keeps one the program dropped, fails here. The bridge tool answers a verb it does
// not know, --help among them, with nothing (hooks and devices rely on its silence); its page says
// so, and the tool is held to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing/openssl_cli.h"  // TempDir, runCommand

namespace tovrelin::app {
namespace {

// Runs of blanks as one, angle brackets (a usage text's placeholders, italics on the page) gone.
std::string normalised(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<' || c == '>') continue;
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t indentOf(const std::string& line) {
    const auto at = line.find_first_not_of(' ');
    return at == std::string::npos ? line.size() : at;
}

struct Help {
    std::string usage;                           // after "Usage: "
    std::map<std::string, std::string> entries;  // "-h, --help" -> "Show this help and exit."
};

// --help's usage line and its entries: lines indented by two, the entry and its description
// apart by two blanks or more.
Help readHelp(const std::string& text) {
    Help help;
    for (const std::string& line : linesOf(text)) {
        if (line.rfind("Usage: ", 0) == 0) help.usage = normalised(line.substr(7));
        if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
        const auto gap = line.find("  ", 2);
        if (gap == std::string::npos) continue;
        help.entries[normalised(line.substr(2, gap - 2))] = normalised(line.substr(gap));
    }
    return help;
}

struct Page {
    std::vector<std::string> synopsis;           // one line each
    std::map<std::string, std::string> entries;  // tag -> its paragraph
};

// The page as man shows it, plain text, unwrapped: sections at the margin, their text indented by
// 7, a tagged paragraph's tag by 7 with its body by 14 on the lines after it. The entries are the
// tagged paragraphs of `listSection`.
Page readPage(const std::string& rendered, const std::string& listSection) {
    Page page;
    std::string section, tag;
    const std::vector<std::string> lines = linesOf(rendered);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        if (indentOf(line) == 0) {
            section = line;
            tag.clear();
            continue;
        }
        if (section == "SYNOPSIS") page.synopsis.push_back(normalised(line));
        if (section != listSection) continue;
        const bool bodyFollows = i + 1 < lines.size() && indentOf(lines[i + 1]) == 14;
        if (indentOf(line) == 7) {
            tag = bodyFollows ? normalised(line) : std::string();
            if (!tag.empty()) page.entries[tag];
        } else if (indentOf(line) == 14 && !tag.empty()) {
            page.entries[tag] += " " + normalised(line);
        }
    }
    return page;
}

TEST(ManualPageTest, EachPageListsWhatItsProgramsHelpSays) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/groff"))
        << "groff is not installed (groff-base, scripts/install-deps)";
    struct Case {
        std::string program;
        std::string page;
        std::string listSection;
        bool silent;  // --help is a verb it does not know: no output, status 0
    };
    const Case cases[] = {
        {TOVRELIN_BINARY_DIR "/Tovrelin.app/Contents/MacOS/Tovrelin", TOVRELIN_SOURCE_DIR "/data/man/Tovrelin.1",
         "OPTIONS", false},
        {TOVRELIN_TOOLS_DIR "/TovrelinTaskBridge", TOVRELIN_SOURCE_DIR "/data/man/TovrelinTaskBridge.1", "COMMANDS",
         true},
    };
    testing::TempDir home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        ProcessOptions options;
        options.executable = c.program;
        options.arguments = {"--help"};
        options.environment = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
        options.output = ProcessOptions::Output::Separate;
        options.timeout = std::chrono::seconds(60);
        const ProcessResult ran = runProcess(options);
        const std::string said(ran.output.begin(), ran.output.end());
        ASSERT_TRUE(ran.exited && ran.exitCode == 0) << said;

        // Plain text (no overstriking), no hyphenation, lines long enough that nothing wraps.
        const auto rendered =
            testing::runCommand({"groff", "-man", "-Tascii", "-rLL=400n", "-rHY=0", "-P-cbou", "-ww", c.page});
        ASSERT_EQ(rendered.exitCode, 0) << rendered.output;
        EXPECT_EQ(rendered.output.find("warning"), std::string::npos) << rendered.output;
        const Page page = readPage(rendered.output, c.listSection);
        if (c.silent) {
            EXPECT_EQ(said, "");
            EXPECT_NE(normalised(rendered.output).find("--help shows no help either"), std::string::npos)
                << rendered.output;
            EXPECT_EQ(page.entries.count("-h, --help"), 0u) << rendered.output;
            EXPECT_FALSE(page.entries.empty()) << rendered.output;
            continue;
        }
        const Help help = readHelp(said);
        ASSERT_FALSE(help.usage.empty()) << said;
        ASSERT_FALSE(help.entries.empty()) << said;

        EXPECT_NE(std::find(page.synopsis.begin(), page.synopsis.end(), help.usage), page.synopsis.end())
            << "usage \"" << help.usage << "\" is not in the synopsis\n"
            << rendered.output;
        std::vector<std::string> helpTags, pageTags;
        for (const auto& [tag, text] : help.entries) helpTags.push_back(tag);
        for (const auto& [tag, text] : page.entries) pageTags.push_back(tag);
        EXPECT_EQ(pageTags, helpTags) << rendered.output;
        for (const auto& [tag, description] : help.entries) {
            const auto found = page.entries.find(tag);
            if (found == page.entries.end()) continue;
            EXPECT_NE(found->second.find(description), std::string::npos)
                << tag << ": \"" << description << "\" is not in \"" << found->second << "\"";
        }
    }
}

}  // namespace
}  // namespace tovrelin::app
