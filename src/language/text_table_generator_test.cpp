// The build turns text_table.tsv into C++ with generate_text_table.py. A malformed table must stop
// the build rather than ship a wrong or silently shortened text.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"

namespace tovrelin::language {
namespace {

// Ties a scratch directory to one scope: construction creates it, destruction deletes it with
// whatever the run left inside.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tovrelin-text-table-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct GeneratorRun {
    int status;
    std::string messages;
    bool wroteOutput;
};

// Runs the real script on the given bytes in a fresh directory, so a leftover rows.cpp from
// another run can't pass for output.
GeneratorRun generate(const std::string& table) {
    TempDir dir;
    const std::string input = dir.path() + "/table.tsv";
    const std::string output = dir.path() + "/rows.cpp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script starts. Binary mode keeps the bytes exactly as the test wrote them.
    std::ofstream(input, std::ios::binary) << table;
    ProcessOptions options;
    options.executable = TOVRELIN_PYTHON3;
    options.arguments = {TOVRELIN_SOURCE_DIR "/src/language/generate_text_table.py", input, output};
    options.inheritEnvironment = true;  // the interpreter may need its own environment to start
    options.timeout = std::chrono::seconds(60);
    const ProcessResult result = runProcess(options);
    // The result is filled in before dir is destroyed, so the existence check still sees the
    // directory.
    return {result.status(), std::string(result.output.begin(), result.output.end()), std::filesystem::exists(output)};
}

TEST(TextTableGeneratorTest, AcceptsAWellFormedTable) {
    // The doubled backslashes reach the script as the two-character escapes \s and \n, which the
    // table uses for blanks at the ends of a text and for line breaks.
    const auto run = generate("# comment\n\n가\tA\n\\s나\\n다\\s\t\\sB\\nC\\s\n");
    EXPECT_EQ(run.status, 0) << run.messages;
    EXPECT_TRUE(run.wroteOutput);
}

struct MalformedCase {
    const char* what;
    std::string table;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MalformedCase.
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.what; }

class TextTableGeneratorRefusalTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(TextTableGeneratorRefusalTest, RefusesAndWritesNothing) {
    const auto run = generate(GetParam().table);
    EXPECT_EQ(run.status, 1);
    // A substring match, so the script may print more around the expected message.
    EXPECT_NE(run.messages.find(GetParam().message), std::string::npos) << run.messages;
    EXPECT_FALSE(run.wroteOutput);
}

// Reported line numbers start at 1. In not_utf8 the bytes EA B0 are the first two of a three-byte
// character, cut off by the tab. The lambda turns what into the test name, so it must be unique
// and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tables, TextTableGeneratorRefusalTest,
    ::testing::Values(MalformedCase{"literal_trailing_blank", "가\tA \n", "line 1: English text has a literal blank"},
                      MalformedCase{"literal_leading_blank", " 가\tA\n", "line 1: Korean text has a literal blank"},
                      MalformedCase{"repeated_korean_text", "가\tA\n나\tB\n가\tC\n",
                                    "line 3: Korean text repeats the row on line 1"},
                      MalformedCase{"unknown_escape", "가\\x\tA\n", "line 1: unknown escape"},
                      MalformedCase{"escape_at_the_end", "가\tA\\\n", "line 1: unknown escape"},
                      MalformedCase{"one_column", "가 A\n", "line 1: expected 2 tab-separated columns, found 1"},
                      MalformedCase{"three_columns", "가\tA\tB\n", "line 1: expected 2 tab-separated columns, found 3"},
                      MalformedCase{"empty_english", "가\t\n", "line 1: empty English text"},
                      MalformedCase{"control_character", "가\tA\rB\n", "line 1: control character U+000D"},
                      MalformedCase{"not_utf8", std::string("\xEA\xB0\tA\n"), "not valid UTF-8"},
                      MalformedCase{"no_rows", "# only a comment\n", "the table has no rows"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tovrelin::language
