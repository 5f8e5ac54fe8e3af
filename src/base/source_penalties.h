#pragma once
// Penalties per source address for listeners that strangers can reach. A source whose connection
// ends without doing what the listener is for (a login, a pairing exchange) accrues penalty time,
// which runs down in real time; only once what it has accrued passes a threshold is it refused, and
// then until the accrued time has run out. A stranger's failures cost twice as much at every
// repeat, up to a cap; a source that has lately proved itself (a device logged in or paired from
// it) accrues a little per failure and is never refused for long, because an address is often
// shared (carrier-grade NAT, hairpin NAT, routers that rewrite forwarded connections) and a
// stranger behind it must not lock the device out. Refusing a penalised source before it takes a
// slot keeps a flood from crowding out the one device that behaves. A plain value without a lock;
// the owner serialises its use. Times are uptime seconds.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovrelin {

class SourcePenalties {
public:
    struct Entry {
        double until = 0;       // the accrued penalty runs out at this time
        double lastStrike = 0;  // time of the latest failure
        int strikes = 0;        // a stranger's failures since the source was last forgotten or cleared
        bool refusing = false;  // the accrued penalty passed the threshold: refused until `until`
    };
    // Who failed: a stranger, or a source a device proved lately.
    enum class Standing { stranger, proven };

    // A stranger's first failure, doubling at every repeat up to the longest.
    static constexpr double kFirstPenalty = 2;
    static constexpr double kLongestPenalty = 300;
    // Accrued penalty above this refuses the source.
    static constexpr double kRefusalThreshold = 15;
    // A proven source's failure, and the most it can accrue (so the longest it is refused).
    static constexpr double kProvenPenalty = 1;
    static constexpr double kLongestProvenPenalty = 20;
    // A source without a new failure for this long after its penalty ran out starts afresh.
    static constexpr double kQuietPeriod = 120;

    explicit SourcePenalties(std::size_t maximumEntries = 256) : maximumEntries_(maximumEntries) {}

    // Refused now.
    bool penalised(std::string_view source, double now) const;
    // Failed recently: accruing, refused, or within the quiet spell after its penalty ran out.
    bool recorded(std::string_view source, double now) const;
    // A failure of `source`. Returns how long the source is refused when this failure starts a
    // refusal (the one moment worth a log line); nothing otherwise.
    std::optional<double> strike(std::string_view source, double now, Standing standing = Standing::stranger);
    // A success: the source starts afresh.
    void clear(std::string_view source);

    const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }
    std::size_t maximumEntries() const { return maximumEntries_; }

private:
    void forgetQuiet(double now);

    std::map<std::string, Entry, std::less<>> entries_;
    std::size_t maximumEntries_;
};

}  // namespace tovrelin
