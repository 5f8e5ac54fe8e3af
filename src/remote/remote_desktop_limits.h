#pragma once
// Numeric rules that host and viewer share outside the message format: picture sizes and JPEG
// quality, frame pacing, the rolling frame statistics, viewer-reported timings and clipboard text.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrelin::remote {

struct RemoteDesktopImageLimits {
    static constexpr std::int64_t maximumJPEG = 8'388'608;
    static constexpr std::int64_t maximumEdge = 3840;
    static constexpr std::array<std::int64_t, 3> supportedEdges{2048, 2560, 3840};
    static constexpr std::int64_t legacyStandardEdge = 2560;
    static constexpr std::int64_t standardEdge = 2048;
    static constexpr std::int64_t defaultEdge = 1600;  // what a request without an edge gets

    // Absent gives 1600; a supported edge is returned as given; anything else is
    // RemoteDesktopError::invalid.
    static std::int64_t requestedEdge(std::optional<std::int64_t> edge);
    static double quality(std::optional<std::int64_t> requestedEdge);
    // The viewer's choice from the host's advertised edges.
    static std::int64_t standardEdgeFor(const std::optional<std::vector<std::int64_t>>& advertised);
};

struct RemoteDesktopFramePacing {
    static constexpr double serverMinimumInterval = 1.0 / 30;
    static constexpr double clientTargetInterval = 1.0 / 15;

    // How long to wait before the next frame start; never more than one interval, 0 for nonsense.
    static double delay(double sinceLastStart, double now, double interval);
};

class RemoteDesktopFrameStats {
public:
    struct Sample {
        double started = 0;                    // seconds, monotonic
        std::map<std::string, double> stages;  // seconds per stage
        std::int64_t bytes = 0;
    };

    explicit RemoteDesktopFrameStats(std::int64_t capacity);  // below 2 becomes 2

    std::int64_t capacity() const { return capacity_; }
    const std::vector<Sample>& samples() const { return samples_; }

    void record(Sample sample);

    std::optional<double> framesPerSecond() const;
    std::optional<double> averageMilliseconds(std::string_view stage) const;
    std::optional<std::int64_t> averageBytes() const;
    // "fps=20.0 capture=12ms encode=- bytes=120KB n=30"
    std::string summary(const std::vector<std::string>& stages) const;

private:
    std::int64_t capacity_;
    std::vector<Sample> samples_;  // oldest first
};

struct RemoteDesktopClientTimings {
    static constexpr std::size_t maximumEntries = 8;

    // Keeps entries with a key of 1 to 16 ASCII letters and a value in 0...60000 ms; more than
    // `maximumEntries` entries, or none, give an empty map.
    static std::map<std::string, double> sanitized(const std::optional<std::map<std::string, double>>& timings);
};

struct RemoteClipboardPolicy {
    static constexpr std::size_t maximumBytes = 65'536;

    // RemoteDesktopError::invalid for empty text, more than maximumBytes of UTF-8, or U+0000.
    static void validate(std::string_view text);
    static bool allowsTransfer(bool sharing, bool control, bool requestedControl, bool deviceControl, bool unlocked,
                               bool inputAllowed);
};

}  // namespace tovrelin::remote
