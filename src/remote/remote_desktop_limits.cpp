/*
 * Computes and checks the numbers that bound a remote desktop session: picture edge and JPEG
 * quality, the wait before the next frame, averages over recent frames, and filters for reported
 * timings and clipboard text. Apart from the frame statistics these are stateless functions of
 * their arguments. The statistics share one vector of samples, which record() trims and from which
 * the averages and the summary line are worked out afresh on each call. A wrong edge or text
 * throws, while odd times become 0 and odd timings are dropped.
 */
#include "remote/remote_desktop_limits.h"

#include <algorithm>
#include <cmath>

#include "base/number_text.h"
#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {

// --- RemoteDesktopImageLimits ---

std::int64_t RemoteDesktopImageLimits::requestedEdge(std::optional<std::int64_t> edge) {
    if (!edge) return defaultEdge;
    // The default of 1600 is not in this list, so a request that names 1600 is refused while one
    // that leaves the edge out gets it.
    if (std::find(supportedEdges.begin(), supportedEdges.end(), *edge) == supportedEdges.end()) {
        throw RemoteDesktopError::invalid();
    }
    return *edge;
}

// Takes the edge as the request gave it, not the result of requestedEdge(): absent gives 0.6, but
// an explicit 1600 falls through to 0.82, as 2560 does.
double RemoteDesktopImageLimits::quality(std::optional<std::int64_t> requestedEdge) {
    if (!requestedEdge) return 0.6;
    if (*requestedEdge == 2048) return 0.75;
    if (*requestedEdge == 3840) return 0.9;
    return 0.82;
}

std::int64_t RemoteDesktopImageLimits::standardEdgeFor(const std::optional<std::vector<std::int64_t>>& advertised) {
    if (advertised && std::find(advertised->begin(), advertised->end(), standardEdge) != advertised->end()) {
        return standardEdge;
    }
    return legacyStandardEdge;
}

// --- RemoteDesktopFramePacing ---

double RemoteDesktopFramePacing::delay(double sinceLastStart, double now, double interval) {
    // Written as !(interval > 0) so that an interval that is not a number is caught along with
    // zero and negative ones.
    if (!std::isfinite(sinceLastStart) || !std::isfinite(now) || !(interval > 0)) return 0;
    // A start at 10.0 and an interval of 1/30 leave 0.0233 s at 10.01 and a negative wait,
    // returned as 0, at 10.05.
    double wait = (sinceLastStart + interval) - now;
    if (!(wait < interval)) wait = interval;  // also when wait is not a number
    if (!(wait >= 0)) return 0;
    return wait;
}

// --- RemoteDesktopFrameStats ---

RemoteDesktopFrameStats::RemoteDesktopFrameStats(std::int64_t capacity)
    : capacity_(std::max<std::int64_t>(capacity, 2)) {}

void RemoteDesktopFrameStats::record(Sample sample) {
    samples_.push_back(std::move(sample));
    // The constructor keeps capacity_ at 2 or more, so the cast cannot wrap.
    if (samples_.size() > static_cast<std::size_t>(capacity_)) {
        samples_.erase(samples_.begin(), samples_.end() - capacity_);
    }
}

std::optional<double> RemoteDesktopFrameStats::framesPerSecond() const {
    if (samples_.size() < 2) return std::nullopt;
    double first = samples_.front().started;
    double last = samples_.back().started;
    // Equal starts would divide by zero below.
    if (!(first < last)) return std::nullopt;
    // n samples span n - 1 intervals: 30 samples over 1.45 s give 29 / 1.45 = 20.
    return static_cast<double>(samples_.size() - 1) / (last - first);
}

std::optional<double> RemoteDesktopFrameStats::averageMilliseconds(std::string_view stage) const {
    double sum = 0;
    std::size_t count = 0;
    for (const Sample& sample : samples_) {
        auto found = sample.stages.find(std::string(stage));
        // A sample without the stage is left out of the count too, not averaged in as zero.
        if (found == sample.stages.end()) continue;
        sum += found->second;
        ++count;
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count) * 1000;
}

std::optional<std::int64_t> RemoteDesktopFrameStats::averageBytes() const {
    if (samples_.empty()) return std::nullopt;
    std::int64_t sum = 0;
    for (const Sample& sample : samples_) sum += sample.bytes;
    return sum / static_cast<std::int64_t>(samples_.size());
}

std::string RemoteDesktopFrameStats::summary(const std::vector<std::string>& stages) const {
    // Not printf: the process locale would put a comma into the numbers.
    std::string line;
    if (auto fps = framesPerSecond()) {
        line = "fps=" + formatFixed(*fps, 1);
    } else {
        line = "fps=-";
    }
    for (const std::string& stage : stages) {
        line += " " + stage + "=";
        if (auto average = averageMilliseconds(stage)) {
            line += formatFixed(*average, 0) + "ms";
        } else {
            line += "-";
        }
    }
    if (auto bytes = averageBytes()) {
        // Both divisions cut: 2047 and 2 bytes average 1024, shown as 1KB.
        line += " bytes=" + std::to_string(*bytes / 1024) + "KB";
    } else {
        line += " bytes=-";
    }
    line += " n=" + std::to_string(samples_.size());
    return line;
}

// --- RemoteDesktopClientTimings ---

std::map<std::string, double> RemoteDesktopClientTimings::sanitized(
    const std::optional<std::map<std::string, double>>& timings) {
    std::map<std::string, double> kept;
    // Too many entries discard them all, not only the surplus.
    if (!timings || timings->size() > maximumEntries) return kept;
    for (const auto& [name, value] : *timings) {
        bool nameOk = !name.empty() && name.size() <= 16 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
        if (nameOk && std::isfinite(value) && value >= 0 && value <= 60000) kept.emplace(name, value);
    }
    return kept;
}

// --- RemoteClipboardPolicy ---

void RemoteClipboardPolicy::validate(std::string_view text) {
    // size() counts bytes, not characters.
    if (text.empty() || text.size() > maximumBytes || text.find('\0') != std::string_view::npos) {
        throw RemoteDesktopError::invalid();
    }
}

bool RemoteClipboardPolicy::allowsTransfer(bool sharing, bool control, bool requestedControl, bool deviceControl,
                                           bool unlocked, bool inputAllowed) {
    return sharing && control && requestedControl && deviceControl && unlocked && inputAllowed;
}

}  // namespace tovrelin::remote
