#pragma once
// Penalties per source address for listeners that strangers can reach: a source whose connection
// ends without doing what the listener is for (a login, a pairing exchange) is refused at once for
// a while, twice as long at every repeat up to a cap, and forgotten after a quiet spell. Refusing a
// penalised source before it takes a slot keeps a flood from crowding out the one device that
// behaves. A plain value without a lock; the owner serialises its use. Times are uptime seconds.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovrelin::pairing_transport {

class SourcePenalties {
public:
    struct Entry {
        double until = 0;       // refused before this time
        double lastStrike = 0;  // time of the latest failure
        int strikes = 0;        // failures since the source was last forgotten or cleared
    };

    static constexpr double kFirstPenalty = 2;
    static constexpr double kLongestPenalty = 300;
    // A source without a new failure for this long after its penalty ended starts afresh.
    static constexpr double kQuietPeriod = 120;

    explicit SourcePenalties(std::size_t maximumEntries = 256) : maximumEntries_(maximumEntries) {}

    // Refused now.
    bool penalised(std::string_view source, double now) const;
    // Failed recently: penalised now or within the quiet spell after its penalty.
    bool recorded(std::string_view source, double now) const;
    // A failure of `source`. Returns the penalty's length when it starts a new penalty (the one
    // moment worth a log line); nothing when it only lengthens one that runs.
    std::optional<double> strike(std::string_view source, double now);
    // A success: the source starts afresh.
    void clear(std::string_view source);

    const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }
    std::size_t maximumEntries() const { return maximumEntries_; }

private:
    void forgetQuiet(double now);

    std::map<std::string, Entry, std::less<>> entries_;
    std::size_t maximumEntries_;
};

}  // namespace tovrelin::pairing_transport
