#pragma once
// The figures of a phone's logins while a stranger probes the door: every attempt counts, a refused
// one as never logged in (infinity in the percentiles, "refused" in the text), with the refused
// count and the slowest refusal beside them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace tovrelin::bench {

class PhoneLogins {
public:
    static constexpr double kRefused = std::numeric_limits<double>::infinity();

    void add(bool ok, double seconds) {
        all_.push_back(ok ? seconds : kRefused);
        if (!ok) refusals_.push_back(seconds);
    }

    // Of every attempt.
    double percentile(double share) const {
        if (all_.empty()) return -1;
        std::vector<double> sorted = all_;
        std::sort(sorted.begin(), sorted.end());
        const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
        return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
    }
    std::size_t in() const { return all_.size() - refusals_.size(); }
    std::size_t refused() const { return refusals_.size(); }
    double slowestRefusal() const {
        return refusals_.empty() ? 0 : *std::max_element(refusals_.begin(), refusals_.end());
    }

    static std::string shown(double seconds) {
        if (std::isinf(seconds)) return "refused";
        char text[32];
        std::snprintf(text, sizeof text, "%.2f s", seconds);
        return text;
    }

    // "phone 18 of 20 in, 2 refused (slowest refusal answered in 0.11 s); p50 0.53 s, p95 refused of all"
    std::string summary() const {
        char text[200];
        std::snprintf(text, sizeof text,
                      "phone %zu of %zu in, %zu refused (slowest refusal answered in %.2f s); p50 %s, p95 %s of all",
                      in(), all_.size(), refused(), slowestRefusal(), shown(percentile(0.5)).c_str(),
                      shown(percentile(0.95)).c_str());
        return text;
    }

    // The counters, their names after `prefix`; without one, also the median login as the
    // iteration's time.
    void report(benchmark::State& state, const std::string& prefix = "") const {
        const double p50 = percentile(0.5);
        if (prefix.empty()) state.SetIterationTime(std::isfinite(p50) && p50 > 0 ? p50 : 0);
        state.counters[prefix + "logged_in"] = static_cast<double>(in());
        state.counters[prefix + "refused"] = static_cast<double>(refused());
        state.counters[prefix + "p50_s"] = p50;
        state.counters[prefix + "p95_s"] = percentile(0.95);
        state.counters[prefix + "slowest_refusal_s"] = slowestRefusal();
    }

private:
    std::vector<double> all_;
    std::vector<double> refusals_;
};

}  // namespace tovrelin::bench
