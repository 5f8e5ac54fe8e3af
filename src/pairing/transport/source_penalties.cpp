#include "pairing/transport/source_penalties.h"

#include <algorithm>
#include <cmath>

namespace tovrelin::pairing_transport {

bool SourcePenalties::penalised(std::string_view source, double now) const {
    const auto found = entries_.find(source);
    return found != entries_.end() && now < found->second.until;
}

bool SourcePenalties::recorded(std::string_view source, double now) const {
    const auto found = entries_.find(source);
    return found != entries_.end() && now - found->second.until < kQuietPeriod;
}

std::optional<double> SourcePenalties::strike(std::string_view source, double now) {
    if (source.empty() || !std::isfinite(now) || maximumEntries_ == 0) return std::nullopt;
    forgetQuiet(now);
    auto found = entries_.find(source);
    if (found == entries_.end()) {
        if (entries_.size() >= maximumEntries_) {
            // The penalty that ends first is the one that protects least.
            auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.until < b.second.until;
            });
            entries_.erase(soonest);
        }
        found = entries_.emplace(std::string(source), Entry{}).first;
    }
    Entry& entry = found->second;
    const bool running = now < entry.until;
    entry.strikes = std::min(entry.strikes + 1, 64);
    const double length =
        std::min(kLongestPenalty, kFirstPenalty * std::ldexp(1.0, std::min(entry.strikes - 1, 30)));
    entry.until = std::max(entry.until, now + length);
    entry.lastStrike = std::max(entry.lastStrike, now);
    if (running) return std::nullopt;
    return length;
}

void SourcePenalties::clear(std::string_view source) {
    const auto found = entries_.find(source);
    if (found != entries_.end()) entries_.erase(found);
}

void SourcePenalties::forgetQuiet(double now) {
    std::erase_if(entries_, [&](const auto& entry) { return !(now - entry.second.until < kQuietPeriod); });
}

}  // namespace tovrelin::pairing_transport
