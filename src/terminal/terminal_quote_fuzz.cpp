// Fuzz target: the quoting of words that terminal commands hand to a shell. The input is split on
// 0xFF bytes into words; each is quoted and the whole command line is read back by a POSIX shell
// word reader written here (quotes, backslashes, operators, expansions), which must give back
// exactly the words, with nothing the shell would expand, run or redirect outside the quotes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/terminal_session.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
}

// Splits a command line as sh does for a simple command with no expansions. Returns nothing when
// the line holds anything else: an unquoted operator, expansion, glob or comment, or an open quote.
std::optional<std::vector<std::string>> shellWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            word.append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) return std::nullopt;
                if (line[i] == '"') break;
                if (line[i] == '$' || line[i] == '`') return std::nullopt;  // expands inside double quotes
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos) {
                    ++i;
                }
                word.push_back(line[i]);
            }
        } else if (c == '\\') {
            if (i + 1 >= line.size()) return std::nullopt;
            word.push_back(line[++i]);
        } else if (std::string_view("|&;<>()$`*?[#~=%{}!").find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            word.push_back(c);
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{std::string()};
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::string line = "command";
    for (const auto& word : words) line += " " + tovrelin::terminal::TerminalCommands::quote(word);
    const auto read = shellWords(line);
    if (!read) mismatch("the quoted line has something the shell would act on");
    if (read->size() != words.size() + 1 || (*read)[0] != "command") mismatch("word count");
    for (std::size_t i = 0; i < words.size(); ++i) {
        if ((*read)[i + 1] != words[i]) mismatch("a word did not come back");
    }
    return 0;
}
