/*
 * Pins down the limits by their edge cases: each accepted boundary is tried next to a value just
 * past it, and the results are compared with numbers worked out by hand. The statistics are driven
 * through record() and then read back through the averages and the summary line, so the window,
 * the rounding and the text are checked together. The tests share no state; each builds its own
 * objects and inputs.
 */
#include "remote/remote_desktop_limits.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/testing/locale.h"
#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(RemoteDesktopImageLimitsTest, EdgesAndQuality) {
    EXPECT_EQ(RemoteDesktopImageLimits::requestedEdge(std::nullopt), 1600);
    for (std::int64_t edge : {2048, 2560, 3840}) EXPECT_EQ(RemoteDesktopImageLimits::requestedEdge(edge), edge);
    // 1600 is here on purpose: it is the default for an absent edge, yet refused when asked for by
    // name.
    for (std::int64_t edge : {1600, 1920, 4096, 0, -2048}) {
        SCOPED_TRACE(edge);
        EXPECT_THROW(RemoteDesktopImageLimits::requestedEdge(edge), RemoteDesktopError);
    }

    struct Quality {
        std::optional<std::int64_t> edge;
        double quality;
    };
    for (const Quality& c : {Quality{std::nullopt, 0.6}, Quality{2048, 0.75}, Quality{2560, 0.82}, Quality{3840, 0.9},
                             Quality{1600, 0.82}}) {
        // Exact comparison of doubles works because both sides come from the same literals and
        // nothing is computed.
        EXPECT_EQ(RemoteDesktopImageLimits::quality(c.edge), c.quality);
    }

    using Edges = std::optional<std::vector<std::int64_t>>;
    EXPECT_EQ(RemoteDesktopImageLimits::standardEdgeFor(Edges{{2560, 2048}}), 2048);
    EXPECT_EQ(RemoteDesktopImageLimits::standardEdgeFor(Edges{{2560, 3840}}), 2560);
    EXPECT_EQ(RemoteDesktopImageLimits::standardEdgeFor(Edges{std::vector<std::int64_t>{}}), 2560);
    EXPECT_EQ(RemoteDesktopImageLimits::standardEdgeFor(std::nullopt), 2560);
}

TEST(RemoteDesktopFramePacingTest, Delay) {
    const double interval = RemoteDesktopFramePacing::serverMinimumInterval;
    EXPECT_EQ(interval, 1.0 / 30);
    // 10.0 + 1/30 - 10.01 is about 0.02333; the subtraction rounds, hence a tolerance here and
    // exact values elsewhere.
    EXPECT_NEAR(RemoteDesktopFramePacing::delay(10.0, 10.01, interval), 0.0233333, 1e-6);
    EXPECT_EQ(RemoteDesktopFramePacing::delay(10.0, 10.05, interval), 0);
    // With the clock a whole second before the last start the raw wait would be 1.033 s.
    EXPECT_EQ(RemoteDesktopFramePacing::delay(10.0, 9.0, interval), interval);  // never more than one interval
    EXPECT_EQ(RemoteDesktopFramePacing::delay(kInfinity, 10.0, interval), 0);
    EXPECT_EQ(RemoteDesktopFramePacing::delay(10.0, kNaN, interval), 0);
    EXPECT_EQ(RemoteDesktopFramePacing::delay(10.0, 10.01, 0), 0);
    EXPECT_EQ(RemoteDesktopFramePacing::delay(10.0, 10.01, -1), 0);
    EXPECT_EQ(RemoteDesktopFramePacing::delay(10.0, 10.01, kNaN), 0);
}

RemoteDesktopFrameStats::Sample sample(double started, std::map<std::string, double> stages = {},
                                       std::int64_t bytes = 0) {
    return {started, std::move(stages), bytes};
}

TEST(RemoteDesktopFrameStatsTest, WindowAndAverages) {
    for (std::int64_t capacity : {-5, 0, 1, 2}) EXPECT_EQ(RemoteDesktopFrameStats(capacity).capacity(), 2);
    RemoteDesktopFrameStats small(1);
    // Three samples into a window of two: the one at 1.0 has to go and the order of the others has
    // to stay.
    for (double t : {1.0, 2.0, 3.0}) small.record(sample(t));
    ASSERT_EQ(small.samples().size(), 2u);
    EXPECT_EQ(small.samples()[0].started, 2.0);
    EXPECT_EQ(small.samples()[1].started, 3.0);

    RemoteDesktopFrameStats stats(30);
    EXPECT_FALSE(stats.framesPerSecond());
    EXPECT_FALSE(stats.averageBytes());
    stats.record(sample(0.0, {{"encode", 0.010}}, 1000));
    EXPECT_FALSE(stats.framesPerSecond());
    stats.record(sample(0.5, {}, 1001));
    // 2001 / 2 is 1000.5, and the integer division cuts it to 1000.
    EXPECT_EQ(stats.averageBytes(), 1000);
    stats.record(sample(1.0, {{"encode", 0.020}}, 1001));
    // Three samples make two intervals over 1.0 s. The numbers are exact in binary, so the
    // quotient can be compared exactly.
    EXPECT_EQ(stats.framesPerSecond(), 2.0);
    // The middle sample has no encode stage, so the average is (10 + 20) / 2 and not 30 / 3.
    EXPECT_NEAR(*stats.averageMilliseconds("encode"), 15.0, 1e-9);
    EXPECT_FALSE(stats.averageMilliseconds("capture"));

    RemoteDesktopFrameStats sameStart(5);
    sameStart.record(sample(4.0));
    sameStart.record(sample(4.0));
    EXPECT_FALSE(sameStart.framesPerSecond());
}

TEST(RemoteDesktopFrameStatsTest, SummaryLine) {
    RemoteDesktopFrameStats empty(30);
    EXPECT_EQ(empty.summary({"capture", "send"}), "fps=- capture=- send=- bytes=- n=0");

    // 30 frames over 1.45 s, capture 12.3 ms on average, no encode stage, 123,456 bytes each.
    RemoteDesktopFrameStats stats(30);
    // The last start is 101.45, which makes 29 intervals in 1.45 s. 123456 / 1024 is 120.56, shown
    // as 120.
    for (int i = 0; i < 30; ++i) stats.record(sample(100.0 + 1.45 * i / 29, {{"capture", 0.0123}}, 123456));
    EXPECT_EQ(stats.summary({"capture", "encode"}), "fps=20.0 capture=12ms encode=- bytes=120KB n=30");

    // Rounded milliseconds, kilobytes cut toward zero, and only what is left in the window counts.
    RemoteDesktopFrameStats window(2);
    // This sample must fall out of the window. If it stayed, its time, stage and bytes would each
    // change the expected line.
    window.record(sample(-5.0, {{"a", 0.5}}, 999999));
    window.record(sample(0.0, {{"a", 0.0126}}, 2047));
    // What remains gives 1 / 0.4 = 2.5 frames per second and (2047 + 2) / 2 = 1024 bytes.
    window.record(sample(0.4, {{"a", 0.0126}}, 2));
    EXPECT_EQ(window.summary({"a"}), "fps=2.5 a=13ms bytes=1KB n=2");
}

// The summary goes into log lines: its numbers must not follow the process locale.
TEST(RemoteDesktopFrameStatsTest, SummaryLineUnderAGermanLocale) {
    // The samples are those left in the window of the test above, so the same text is due; a
    // decimal comma would show up as fps=2,5.
    tovrelin::testing::GermanLocale german;
    RemoteDesktopFrameStats window(2);
    window.record(sample(0.0, {{"a", 0.0126}}, 2047));
    window.record(sample(0.4, {{"a", 0.0126}}, 2));
    EXPECT_EQ(window.summary({"a"}), "fps=2.5 a=13ms bytes=1KB n=2");
}

TEST(RemoteDesktopClientTimingsTest, Sanitized) {
    using Timings = std::map<std::string, double>;
    EXPECT_TRUE(RemoteDesktopClientTimings::sanitized(std::nullopt).empty());
    // Eight entries, the most allowed, so the refusals are due to single entries: a digit in the
    // name, 17 letters, a value just over 60000 and a negative one. Negative zero stays because it
    // compares equal to 0.
    Timings reported{{"decode", 12.5},        {"decode2", 1},     {"abcdefghijklmnopq", 1},
                     {"abcdefghijklmnop", 1}, {"present", 60000}, {"wait", 60000.5},
                     {"queue", -1},           {"ZeroNeg", -0.0}};
    Timings kept = RemoteDesktopClientTimings::sanitized(reported);
    EXPECT_EQ(kept, (Timings{{"decode", 12.5}, {"abcdefghijklmnop", 1}, {"present", 60000}, {"ZeroNeg", -0.0}}));

    // Six entries stay under the limit of eight, so the empty result shows that each was refused
    // by itself, not by the count.
    Timings bad{{"", 1},       {"snake_case", 1}, {"with space", 1}, {"\xC3\xA9t\xC3\xA9", 1},
                {"nan", kNaN}, {"inf", kInfinity}};
    EXPECT_TRUE(RemoteDesktopClientTimings::sanitized(bad).empty());

    Timings nine;
    // The names a to i are valid one by one, so only their number can empty the result; with one
    // erased, the other eight all pass.
    for (char c = 'a'; c < 'a' + 9; ++c) nine[std::string(1, c)] = 1;
    EXPECT_TRUE(RemoteDesktopClientTimings::sanitized(nine).empty());
    nine.erase("a");
    EXPECT_EQ(RemoteDesktopClientTimings::sanitized(nine).size(), 8u);
}

TEST(RemoteClipboardPolicyTest, TextRules) {
    std::string euro;
    // 21846 * 3 = 65538 bytes, two over the limit, although the characters are far fewer than
    // 65,536.
    for (int i = 0; i < 21846; ++i) euro += "\xE2\x82\xAC";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The explicit length of 4 is needed in the NUL case: built from the bare literal, the string
    // would end at the NUL and be a valid "ab".
    const Case cases[] = {
        {"empty", "", false},
        {"with NUL", std::string("ab\0c", 4), false},
        {"65,536 letters", std::string(65536, 'a'), true},
        {"65,537 letters", std::string(65537, 'a'), false},
        {"21,846 three-byte characters", euro, false},
        {"one letter", "a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            EXPECT_NO_THROW(RemoteClipboardPolicy::validate(c.text));
        } else {
            EXPECT_THROW(RemoteClipboardPolicy::validate(c.text), RemoteDesktopError);
        }
    }

    EXPECT_TRUE(RemoteClipboardPolicy::allowsTransfer(true, true, true, true, true, true));
    for (int off = 0; off < 6; ++off) {
        // One flag is cleared per round, so a condition lost from the rule fails in its own round,
        // and the message gives its index.
        bool in[6] = {true, true, true, true, true, true};
        in[off] = false;
        EXPECT_FALSE(RemoteClipboardPolicy::allowsTransfer(in[0], in[1], in[2], in[3], in[4], in[5])) << off;
    }
}

}  // namespace
}  // namespace tovrelin::remote
