#include "base/source_penalties.h"

#include <algorithm>
#include <cmath>

namespace tovrelin {

bool SourcePenalties::penalised(std::string_view source, double now) const {
    const auto found = entries_.find(source);
    return found != entries_.end() && found->second.refusing && now < found->second.until;
}

bool SourcePenalties::recorded(std::string_view source, double now) const {
    const auto found = entries_.find(source);
    return found != entries_.end() && now - found->second.until < kQuietPeriod;
}

std::optional<double> SourcePenalties::strike(std::string_view source, double now, Standing standing) {
    if (source.empty() || !std::isfinite(now) || maximumEntries_ == 0) return std::nullopt;
    forgetQuiet(now);
    auto found = entries_.find(source);
    if (found == entries_.end()) {
        if (entries_.size() >= maximumEntries_) {
            // The penalty that runs out first is the one that protects least.
            auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.until < b.second.until;
            });
            entries_.erase(soonest);
        }
        found = entries_.emplace(std::string(source), Entry{}).first;
    }
    Entry& entry = found->second;
    const double remaining = std::max(0.0, entry.until - now);
    // A refusal that has run out is over; what the source accrues next starts below the threshold.
    const bool refusing = entry.refusing && remaining > 0;
    const bool proven = standing == Standing::proven;
    // Only a stranger's failures double: those counted while the source was proven would otherwise
    // all fall due at once, the moment its mark lapses.
    if (!proven) entry.strikes = std::min(entry.strikes + 1, 64);
    const double cost =
        proven ? kProvenPenalty
               : std::min(kLongestPenalty, kFirstPenalty * std::ldexp(1.0, std::min(entry.strikes - 1, 30)));
    const double longest = proven ? kLongestProvenPenalty : kLongestPenalty;
    entry.until = std::max(entry.until, now + std::min(longest, remaining + cost));
    entry.lastStrike = std::max(entry.lastStrike, now);
    entry.refusing = refusing;
    if (refusing || !(entry.until - now > kRefusalThreshold)) return std::nullopt;
    entry.refusing = true;
    return entry.until - now;
}

void SourcePenalties::clear(std::string_view source) {
    const auto found = entries_.find(source);
    if (found != entries_.end()) entries_.erase(found);
}

void SourcePenalties::forgetQuiet(double now) {
    std::erase_if(entries_, [&](const auto& entry) { return !(now - entry.second.until < kQuietPeriod); });
}

}  // namespace tovrelin
