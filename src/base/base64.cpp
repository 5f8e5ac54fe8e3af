#include "base/base64.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tovrelin {

namespace {

// Video frames of several MiB pass through here on every screen message, so both directions work
// on whole groups through lookup tables and write into a buffer of the final size.

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two symbols for every 12-bit value: one lookup per half of a 3-byte group.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable makePairTable(const char* alphabet) {
    PairTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = {alphabet[i >> 6], alphabet[i & 0x3f]};
    return table;
}

constexpr PairTable kStandardPairs = makePairTable(kStandardAlphabet);
constexpr PairTable kUrlPairs = makePairTable(kUrlAlphabet);

// One table per position in a group of four symbols, holding the symbol's six bits already shifted
// into place; a symbol outside the alphabet sets kInvalid, which no valid combination can reach.
constexpr std::uint32_t kInvalid = 0x80000000;
struct DecodeTables {
    std::array<std::uint32_t, 256> at[4];
};

constexpr DecodeTables makeDecodeTables(const char* alphabet) {
    DecodeTables tables{};
    for (int position = 0; position < 4; ++position) {
        for (auto& entry : tables.at[position]) entry = kInvalid;
        for (std::uint32_t i = 0; i < 64; ++i) {
            tables.at[position][static_cast<unsigned char>(alphabet[i])] = i << (18 - 6 * position);
        }
    }
    return tables;
}

constexpr DecodeTables kStandardTables = makeDecodeTables(kStandardAlphabet);
constexpr DecodeTables kUrlTables = makeDecodeTables(kUrlAlphabet);

#if defined(__x86_64__)

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return have;
}

// The 32 six-bit values of 24 bytes at `from`, one per byte (spread out with multiplies). Reads 28
// bytes.
__attribute__((target("avx2"))) inline __m256i sextetsAvx2(const std::uint8_t* from) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    __m256i block =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 12)), 1);
    block = _mm256_shuffle_epi8(block, spread);
    const __m256i high =
        _mm256_mulhi_epu16(_mm256_and_si256(block, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i low =
        _mm256_mullo_epi16(_mm256_and_si256(block, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(high, low);
}

// The standard alphabet's symbols of 32 six-bit values, with one table lookup per range.
__attribute__((target("avx2"))) inline __m256i symbolsOf(__m256i indices) {
    const __m256i shiftTable = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                                '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                                'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                                '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12: the row of shiftTable.
    __m256i row = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    row = _mm256_or_si256(row, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    return _mm256_add_epi8(_mm256_shuffle_epi8(shiftTable, row), indices);
}

__attribute__((target("avx2"))) inline __m256i symbolsAvx2(const std::uint8_t* from) {
    return symbolsOf(sextetsAvx2(from));
}

// Returns the number of whole 3-byte groups done; it stops while at least 4 bytes beyond the last
// group stay readable.
__attribute__((target("avx2"))) std::size_t encodeBlocksAvx2(const std::uint8_t* in, std::size_t size, char* out) {
    std::size_t done = 0;
    while (size - done >= 28) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 3 * 4), symbolsAvx2(in + done));
        done += 24;
    }
    return done / 3;
}

// For each pattern of slashes among 8 symbols: the shuffle that spreads them out, leaving a zero
// byte before every slash (one table for the low 8 of 16 symbols, one for the high 8), and the
// backslashes that fill those bytes.
struct SlashTables {
    alignas(16) std::uint8_t low[256][16];
    alignas(16) std::uint8_t high[256][16];
    alignas(16) std::uint8_t backslashes[256][16];
};

constexpr SlashTables makeSlashTables() {
    SlashTables tables{};
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        unsigned out = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if ((pattern >> i & 1) != 0) {
                tables.low[pattern][out] = 0x80;
                tables.high[pattern][out] = 0x80;
                tables.backslashes[pattern][out] = '\\';
                ++out;
            }
            tables.low[pattern][out] = static_cast<std::uint8_t>(i);
            tables.high[pattern][out] = static_cast<std::uint8_t>(i + 8);
            ++out;
        }
        for (; out < 16; ++out) {
            tables.low[pattern][out] = 0x80;
            tables.high[pattern][out] = 0x80;
        }
    }
    return tables;
}

constexpr SlashTables kSlashTables = makeSlashTables();

// Writes 8 of 16 symbols (the high 8 when `high`) with a backslash before each slash marked in
// `pattern`; stores 16 bytes.
template <bool high>
__attribute__((target("avx2,popcnt"))) inline char* expandSlashes8(char* to, __m128i symbols, unsigned pattern) {
    const auto& shuffles = high ? kSlashTables.high : kSlashTables.low;
    const __m128i spread =
        _mm_shuffle_epi8(symbols, _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles[pattern])));
    const __m128i backslashes = _mm_load_si128(reinterpret_cast<const __m128i*>(kSlashTables.backslashes[pattern]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_or_si128(spread, backslashes));
    return to + 8 + __builtin_popcount(pattern);
}

// The number of slashes in the Base64 text of whole 24-byte blocks: six-bit values of 63. Returns
// the number of bytes done (reads 4 beyond them).
__attribute__((target("avx2"))) std::size_t countSlashBlocksAvx2(const std::uint8_t* in, std::size_t size,
                                                                 std::size_t& slashes) {
    const __m256i slash = _mm256_set1_epi8(63);
    __m256i counts = _mm256_setzero_si256();  // per byte lane, emptied before they can overflow
    __m256i totals = _mm256_setzero_si256();
    int blocks = 0;
    std::size_t done = 0;
    while (size - done >= 28) {
        counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(sextetsAvx2(in + done), slash));
        if (++blocks == 255) {
            totals = _mm256_add_epi64(totals, _mm256_sad_epu8(counts, _mm256_setzero_si256()));
            counts = _mm256_setzero_si256();
            blocks = 0;
        }
        done += 24;
    }
    totals = _mm256_add_epi64(totals, _mm256_sad_epu8(counts, _mm256_setzero_si256()));
    slashes += static_cast<std::size_t>(_mm256_extract_epi64(totals, 0) + _mm256_extract_epi64(totals, 1) +
                                        _mm256_extract_epi64(totals, 2) + _mm256_extract_epi64(totals, 3));
    return done;
}

// The JSON string text of whole 24-byte blocks, each slash after a backslash, without a branch
// per slash. Returns the number of bytes done and counts the slashes; leaves at least 24 bytes
// (32 more symbols), so that whole stores never pass the end of the output.
__attribute__((target("avx2,popcnt"))) std::size_t writeSlashBlocksAvx2(const std::uint8_t* in, std::size_t size,
                                                                        char*& out, std::size_t& slashes) {
    const __m256i slash = _mm256_set1_epi8('/');
    std::size_t done = 0;
    char* to = out;
    while (size - done >= 28 + 24) {
        const __m256i symbols = symbolsAvx2(in + done);
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(symbols, slash)));
        const __m128i low = _mm256_castsi256_si128(symbols);
        const __m128i high = _mm256_extracti128_si256(symbols, 1);
        to = expandSlashes8<false>(to, low, mask & 0xff);
        to = expandSlashes8<true>(to, low, mask >> 8 & 0xff);
        to = expandSlashes8<false>(to, high, mask >> 16 & 0xff);
        to = expandSlashes8<true>(to, high, mask >> 24);
        done += 24;
    }
    slashes += static_cast<std::size_t>(to - out) - done / 3 * 4;
    out = to;
    return done;
}

// Plain symbols of whole 24-byte blocks; as above, but without escaping.
__attribute__((target("avx2"))) std::size_t writePlainSymbolBlocksAvx2(const std::uint8_t* in, std::size_t size,
                                                                       char*& out) {
    std::size_t done = 0;
    while (size - done >= 28) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbolsAvx2(in + done));
        out += 32;
        done += 24;
    }
    return done;
}

// Standard alphabet, 32 symbols into 24 bytes per step. Symbols outside the alphabet are found by
// two nibble lookups whose results share a bit only for them. Returns the number of 4-symbol
// groups done and sets `invalid` when any of them held a foreign symbol. Writes 8 bytes beyond the
// last group, so it stops while that room is there.
__attribute__((target("avx2"))) std::size_t decodeBlocksAvx2(const unsigned char* in, std::size_t groups,
                                                             std::uint8_t* out, bool& invalid) {
    const __m256i lowTable = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                              0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
    const __m256i highTable = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                               0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                               0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i rollTable = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                               0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_set1_epi8(0x2f);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    __m256i faults = _mm256_setzero_si256();
    std::size_t done = 0;
    // 8 groups per step; the 32-byte store needs 3 more groups' room after them.
    while (groups - done >= 11) {
        const __m256i symbols = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done * 4));
        // Masking with 0x2f keeps the low nibble (and bit 7 clear), which is all the lookups use.
        const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(symbols, 4), slash);
        const __m256i lowNibbles = _mm256_and_si256(symbols, slash);
        faults = _mm256_or_si256(faults, _mm256_and_si256(_mm256_shuffle_epi8(lowTable, lowNibbles),
                                                          _mm256_shuffle_epi8(highTable, highNibbles)));
        const __m256i roll =
            _mm256_shuffle_epi8(rollTable, _mm256_add_epi8(_mm256_cmpeq_epi8(symbols, slash), highNibbles));
        const __m256i values = _mm256_add_epi8(symbols, roll);
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done * 3), bytes);
        done += 8;
    }
    if (!_mm256_testz_si256(faults, faults)) invalid = true;
    return done;
}

#endif

std::string encode(ByteView bytes, const PairTable& pairs, bool pad) {
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    std::size_t size = whole * 4;
    if (rest != 0) size += pad ? 4 : rest + 1;
    std::string text(size, '\0');
    const std::uint8_t* in = bytes.data();
    char* out = text.data();
    std::size_t group = 0;
#if defined(__x86_64__)
    if (&pairs == &kStandardPairs && haveAvx2()) {
        group = encodeBlocksAvx2(in, bytes.size(), out);
        in += group * 3;
        out += group * 4;
    }
#endif
    for (; group < whole; ++group, in += 3, out += 4) {
        const std::uint32_t value = std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
        std::memcpy(out, pairs[value >> 12].data(), 2);
        std::memcpy(out + 2, pairs[value & 0xfff].data(), 2);
    }
    if (rest != 0) {
        const std::uint32_t value = std::uint32_t(in[0]) << 16 | (rest == 2 ? std::uint32_t(in[1]) << 8 : 0);
        std::memcpy(out, pairs[value >> 12].data(), 2);
        if (rest == 2) out[2] = pairs[value & 0xfff][0];
        if (pad) {
            if (rest == 1) out[2] = '=';
            out[3] = '=';
        }
    }
    return text;
}

// Decodes unpadded symbols only. A trailing group of 2 or 3 symbols must leave its spare bits zero,
// so that every byte string has exactly one accepted text.
// The bytes `symbols` symbols decode to, or none for a count no text has.
std::optional<std::size_t> decodedSize(std::size_t symbols) {
    const std::size_t rest = symbols % 4;
    if (rest == 1) return std::nullopt;
    return symbols / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

// Decodes `text` (no padding) to `out`, which has room for decodedSize(text.size()) bytes.
bool decodeSymbolsTo(std::string_view text, const DecodeTables& tables, std::uint8_t* out) {
    const std::size_t rest = text.size() % 4;
    if (rest == 1) return false;
    const std::size_t whole = text.size() / 4;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const auto& t0 = tables.at[0];
    const auto& t1 = tables.at[1];
    const auto& t2 = tables.at[2];
    const auto& t3 = tables.at[3];
    // Faults are gathered and looked at once, so the loops have no branch per group.
    std::uint32_t seen = 0;
    std::size_t group = 0;
#if defined(__x86_64__)
    if (&tables == &kStandardTables && haveAvx2()) {
        bool invalid = false;
        group = decodeBlocksAvx2(in, whole, out, invalid);
        if (invalid) return false;
        in += group * 4;
        out += group * 3;
    }
#endif
    for (; group < whole; ++group, in += 4, out += 3) {
        const std::uint32_t value = t0[in[0]] | t1[in[1]] | t2[in[2]] | t3[in[3]];
        seen |= value;
        out[0] = static_cast<std::uint8_t>(value >> 16);
        out[1] = static_cast<std::uint8_t>(value >> 8);
        out[2] = static_cast<std::uint8_t>(value);
    }
    if (rest != 0) {
        std::uint32_t value = t0[in[0]] | t1[in[1]] | (rest == 3 ? t2[in[2]] : 0);
        seen |= value;
        // Spare bits: the low 16 bits after one byte, the low 8 after two.
        if ((value & (rest == 2 ? 0xffffu : 0xffu)) != 0) return false;
        out[0] = static_cast<std::uint8_t>(value >> 16);
        if (rest == 3) out[1] = static_cast<std::uint8_t>(value >> 8);
    }
    return (seen & kInvalid) == 0;
}

std::optional<Bytes> decodeSymbols(std::string_view text, const DecodeTables& tables) {
    const auto size = decodedSize(text.size());
    if (!size) return std::nullopt;
    Bytes bytes(*size);
    if (!decodeSymbolsTo(text, tables, bytes.data())) return std::nullopt;
    return bytes;
}

// The padding a standard text ends with: "xx==" or "xxx=".
std::size_t paddingOf(std::string_view text) {
    if (text.empty() || text.back() != '=') return 0;
    return text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
}

// The JSON string text of `bytes`, written at `out`, or only its slashes counted when `out` is null.
std::size_t jsonText(ByteView bytes, bool escapeSlashes, char* out) {
    std::size_t slashes = 0;
    std::size_t done = 0;
#if defined(__x86_64__)
    if (haveAvx2()) {
        if (out == nullptr) {
            done = escapeSlashes ? countSlashBlocksAvx2(bytes.data(), bytes.size(), slashes) : 0;
        } else if (escapeSlashes) {
            done = writeSlashBlocksAvx2(bytes.data(), bytes.size(), out, slashes);
        } else {
            done = writePlainSymbolBlocksAvx2(bytes.data(), bytes.size(), out);
        }
    }
#endif
    // The rest group by group.
    for (; done < bytes.size(); done += 3) {
        const std::uint8_t* in = bytes.data() + done;
        const std::size_t take = std::min<std::size_t>(3, bytes.size() - done);
        const std::uint32_t value = std::uint32_t(in[0]) << 16 | (take > 1 ? std::uint32_t(in[1]) << 8 : 0) |
                                    (take > 2 ? std::uint32_t(in[2]) : 0);
        const auto& high = kStandardPairs[value >> 12];
        const auto& low = kStandardPairs[value & 0xfff];
        const char group[4] = {high[0], high[1], take > 1 ? low[0] : '=', take > 2 ? low[1] : '='};
        for (char symbol : group) {
            const bool escaped = escapeSlashes && symbol == '/';
            slashes += escaped ? 1 : 0;
            if (out != nullptr) {
                if (escaped) *out++ = '\\';
                *out++ = symbol;
            }
        }
    }
    return slashes;
}

}  // namespace

std::size_t base64JsonTextSize(ByteView bytes, bool escapeSlashes) {
    return (bytes.size() + 2) / 3 * 4 + jsonText(bytes, escapeSlashes, nullptr);
}

char* writeBase64JsonText(ByteView bytes, bool escapeSlashes, char* out) {
    const std::size_t slashes = jsonText(bytes, escapeSlashes, out);
    return out + (bytes.size() + 2) / 3 * 4 + slashes;
}

std::string base64Encode(ByteView bytes) { return encode(bytes, kStandardPairs, true); }

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Padding may only close the last group: "xx==" or "xxx=".
    return decodeSymbols(text.substr(0, text.size() - paddingOf(text)), kStandardTables);
}

std::optional<Bytes> base64DecodeJsonText(std::string_view written) {
    const auto escapes = static_cast<std::size_t>(std::count(written.begin(), written.end(), '\\'));
    if ((written.size() - escapes) % 4 != 0) return std::nullopt;
    // The padding is never escaped; what comes before it is unescaped a block at a time, each block
    // a whole number of groups until the last, and decoded straight into the result.
    const std::string_view text = written.substr(0, written.size() - paddingOf(written));
    const auto size = decodedSize(text.size() - escapes);
    if (!size) return std::nullopt;
    Bytes bytes(*size);
    std::uint8_t* out = bytes.data();
    constexpr std::size_t kBlock = 16'384;  // symbols, a multiple of 4
    char block[kBlock];
    std::size_t filled = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\\') {
            if (at + 1 == text.size() || text[at + 1] != '/') return std::nullopt;
            ++at;  // the slash is copied as the next run's first symbol
        }
        const std::size_t backslash = std::min(text.find('\\', at + 1), text.size());
        const std::size_t take = std::min(backslash - at, kBlock - filled);
        std::memcpy(block + filled, text.data() + at, take);
        filled += take;
        at += take;
        if (filled == kBlock && at < text.size()) {
            if (!decodeSymbolsTo(std::string_view(block, filled), kStandardTables, out)) return std::nullopt;
            out += filled / 4 * 3;
            filled = 0;
        }
    }
    if (!decodeSymbolsTo(std::string_view(block, filled), kStandardTables, out)) return std::nullopt;
    return bytes;
}

std::string base64UrlEncode(ByteView bytes) { return encode(bytes, kUrlPairs, false); }

std::optional<Bytes> base64UrlDecode(std::string_view text) { return decodeSymbols(text, kUrlTables); }

}  // namespace tovrelin
