#include "base/source_penalties.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tovrelin {
namespace {

using Standing = SourcePenalties::Standing;

std::vector<double> every(double step, double from, double to) {
    std::vector<double> times;
    for (double t = from; t <= to; t += step) times.push_back(t);
    return times;
}

TEST(SourcePenaltiesTest, PenaltiesAccrueAndRefuseOnlyPastTheThreshold) {
    struct Probe {
        double at;
        bool refused;
    };
    struct Case {
        const char* name;
        Standing standing;
        std::vector<double> failures;
        std::optional<double> lastReturned;  // what the last failure said
        std::vector<Probe> probes;
    };
    // clang-format off
    const Case cases[] = {
        {"a stranger's first quick failures stay below the threshold (2+4+8)",
         Standing::stranger, {0, 0, 0}, std::nullopt, {{0, false}, {13.9, false}}},
        {"the fourth passes it and the source is refused until all of it ran out",
         Standing::stranger, {0, 0, 0, 0}, 30, {{0, true}, {29.9, true}, {30, false}}},
        {"one failure every 20 s doubles until one alone passes the threshold",
         Standing::stranger, {0, 20, 40, 60}, 16, {{60, true}, {75.9, true}, {76, false}}},
        {"a stranger's accrued penalty stops at five minutes",
         Standing::stranger, std::vector<double>(12, 0), std::nullopt, {{299.9, true}, {300, false}}},
        {"a device's address accrues a second a failure: 15 quick ones are not enough",
         Standing::proven, std::vector<double>(15, 0), std::nullopt, {{0, false}}},
        {"the 16th refuses it, briefly",
         Standing::proven, std::vector<double>(16, 0), 16, {{15.9, true}, {16, false}}},
        {"however many failures, a device's address is refused at most 20 s",
         Standing::proven, std::vector<double>(200, 0), std::nullopt, {{19.9, true}, {20, false}}},
        {"a silent stranger every 8 s behind a device's address never locks it out",
         Standing::proven, every(8, 0, 800), std::nullopt, {{400.5, false}, {800.5, false}}},
        {"after a quiet spell a stranger starts again at 2 s",
         Standing::stranger, {0, 0, 0, 14 + 120}, std::nullopt, {{134, false}, {135.9, false}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SourcePenalties penalties;
        std::optional<double> returned;
        for (const double at : c.failures) returned = penalties.strike("192.0.2.1", at, c.standing);
        EXPECT_EQ(returned, c.lastReturned) << c.name;
        for (const auto& probe : c.probes) {
            EXPECT_EQ(penalties.penalised("192.0.2.1", probe.at), probe.refused) << c.name << " at " << probe.at;
        }
        EXPECT_FALSE(penalties.penalised("192.0.2.2", 0)) << c.name;
    }

    // The quiet spell forgets the doubling too.
    SourcePenalties penalties;
    for (int i = 0; i < 3; ++i) penalties.strike("192.0.2.1", 0);
    penalties.strike("192.0.2.1", 14 + 120);
    EXPECT_EQ(penalties.entries().at("192.0.2.1").strikes, 1);
    EXPECT_EQ(penalties.entries().at("192.0.2.1").until, 136);
}

// Failures while a device's address counts as proven cost a second each and do not count towards a
// stranger's doubling: when the mark lapses, the next failure starts at 2 s, not at five minutes.
TEST(SourcePenaltiesTest, FailuresCountedWhileProvenDoNotFallDueWhenTheMarkLapses) {
    SourcePenalties penalties;
    for (const double at : every(8, 0, 504)) penalties.strike("192.0.2.1", at, Standing::proven);  // 64 failures
    EXPECT_EQ(penalties.strike("192.0.2.1", 510, Standing::stranger), std::nullopt);
    EXPECT_FALSE(penalties.penalised("192.0.2.1", 510));
    EXPECT_EQ(penalties.entries().at("192.0.2.1").until, 512);
    EXPECT_EQ(penalties.entries().at("192.0.2.1").strikes, 1);
}

TEST(SourcePenaltiesTest, ARefusalIsReportedOnceAndTheTableStaysBounded) {
    SourcePenalties penalties(2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(penalties.strike("192.0.2.1", 0), std::nullopt);
    EXPECT_EQ(penalties.strike("192.0.2.1", 0), 30);
    // Lengthened while refused: no new report.
    EXPECT_EQ(penalties.strike("192.0.2.1", 1), std::nullopt);
    EXPECT_TRUE(penalties.penalised("192.0.2.1", 60));
    penalties.strike("192.0.2.2", 0);
    penalties.strike("192.0.2.3", 0);  // evicts the one that runs out first
    EXPECT_EQ(penalties.entries().size(), 2u);
    EXPECT_FALSE(penalties.entries().contains("192.0.2.2"));
    EXPECT_TRUE(penalties.penalised("192.0.2.1", 60));
    penalties.clear("192.0.2.1");
    EXPECT_FALSE(penalties.penalised("192.0.2.1", 60));
}

}  // namespace
}  // namespace tovrelin
