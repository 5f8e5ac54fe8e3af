#include "base/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/errors.h"

namespace tovrelin {

namespace {

// Read straight from the kernel so that UUIDs never depend on another component being set up first.
void fillRandom(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::getrandom(data + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Error(std::string("the system random source failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(got);
    }
}

// Bumped in the child of every fork: a buffer filled before it would hand the parent's next ids
// to the child as well.
std::atomic<unsigned> forkGeneration{0};

// Random bytes for ids, one buffer per thread, refilled from the kernel when used up: one
// getrandom for every sixteen ids rather than one for each. Bytes are wiped as they are handed out.
struct RandomReserve {
    std::array<std::uint8_t, 256> bytes{};
    std::size_t used = bytes.size();
    unsigned generation = 0;

    void take(std::uint8_t* out, std::size_t size) {
        static const bool watching = [] {
            ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
            return true;
        }();
        (void)watching;
        const unsigned now = forkGeneration.load(std::memory_order_relaxed);
        if (generation != now || bytes.size() - used < size) {
            fillRandom(bytes.data(), bytes.size());
            used = 0;
            generation = now;
        }
        std::memcpy(out, bytes.data() + used, size);
        std::memset(bytes.data() + used, 0, size);
        used += size;
    }
};

// Each byte's value as a hexadecimal digit, or -1. A table: the direct task channel parses an
// id for every ack a phone sends, and the comparisons cost more than the rest of the parse.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int c = '0'; c <= '9'; ++c) table[std::size_t(c)] = std::int8_t(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[std::size_t(c)] = std::int8_t(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[std::size_t(c)] = std::int8_t(c - 'A' + 10);
    return table;
}();

// Where each byte's two digits start in the 8-4-4-4-12 form.
constexpr std::array<std::uint8_t, 16> kDigitsAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Each byte's two digits at their place, the dashes at theirs: no test of the position per byte.
Uuid::Text format(const Uuid& uuid, const char* digits) {
    Uuid::Text text;
    text[8] = text[13] = text[18] = text[23] = '-';
    for (std::size_t byte = 0; byte < kDigitsAt.size(); ++byte) {
        text[kDigitsAt[byte]] = digits[uuid.bytes[byte] >> 4];
        text[kDigitsAt[byte] + 1u] = digits[uuid.bytes[byte] & 0x0f];
    }
    return text;
}

}  // namespace

Uuid Uuid::random() {
    thread_local RandomReserve reserve;
    Uuid uuid;
    reserve.take(uuid.bytes.data(), uuid.bytes.size());
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    Uuid uuid;
    int invalid = 0;  // negative once any digit was not one
    for (std::size_t byte = 0; byte < kDigitsAt.size(); ++byte) {
        const int high = kHexValue[static_cast<unsigned char>(text[kDigitsAt[byte]])];
        const int low = kHexValue[static_cast<unsigned char>(text[kDigitsAt[byte] + 1u])];
        invalid |= high | low;
        uuid.bytes[byte] = static_cast<std::uint8_t>((high & 0x0f) << 4 | (low & 0x0f));
    }
    if (invalid < 0) return std::nullopt;
    return uuid;
}

Uuid::Text Uuid::text() const { return format(*this, "0123456789ABCDEF"); }

std::string Uuid::string() const { return std::string(view(text())); }

std::string Uuid::lowerString() const { return std::string(view(format(*this, "0123456789abcdef"))); }

}  // namespace tovrelin
