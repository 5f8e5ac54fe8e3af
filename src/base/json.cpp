#include "base/json.h"

#include <locale.h>
#include <stdlib.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/base64.h"

namespace tovrelin {

namespace {

// The platform decoder stops at this nesting depth; refusing deeper input also keeps every
// recursive walk over parsed values (the parser and the writer among them) off the end of the stack.
constexpr int kMaxNestingDepth = 512;

// Strings are scanned 16 bytes at a time: a Base64 picture of several MiB is one string, and only
// the rare byte that needs attention is looked at on its own.
bool needsAttention(unsigned char c, bool slashes) {
    return c == '"' || c == '\\' || (slashes && c == '/') || c < 0x20 || c >= 0x80;
}

// Bit i is set when byte i of the 16 at `at` is a quote, a backslash, a slash (when asked), a
// control character or not ASCII.
unsigned attention16(const char* at, bool slashes) {
#if defined(__SSE2__)
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
    if (slashes) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, _mm_set1_epi8('/')));
    // Signed comparison: catches the control characters and every byte from 0x80 at once.
    hit = _mm_or_si128(hit, _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
#else
    unsigned mask = 0;
    for (int i = 0; i < 16; ++i) mask |= unsigned(needsAttention(static_cast<unsigned char>(at[i]), slashes)) << i;
    return mask;
#endif
}

// The first byte from `at` that needs attention, or `end`.
const char* plainRunEnd(const char* at, const char* end, bool slashes) {
    while (end - at >= 16) {
        if (const unsigned mask = attention16(at, slashes); mask != 0) return at + std::countr_zero(mask);
        at += 16;
    }
    while (at != end && !needsAttention(static_cast<unsigned char>(*at), slashes)) ++at;
    return at;
}

// Length of the well-formed UTF-8 sequence starting at `at` (a byte >= 0x80), or 0.
std::size_t utf8SequenceLength(const char* at, const char* end) {
    auto byte = [&](std::ptrdiff_t offset) -> unsigned {
        return offset < end - at ? static_cast<unsigned char>(at[offset]) : 0u;
    };
    auto continuation = [&](std::ptrdiff_t offset) { return (byte(offset) & 0xc0) == 0x80; };
    unsigned lead = byte(0);
    unsigned second = byte(1);
    if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
        if (lead == 0xe0 && second < 0xa0) return 0;
        if (lead == 0xed && second > 0x9f) return 0;
        return continuation(1) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        // No overlong forms (F0 80..8F) and nothing above U+10FFFF (F4 90..).
        if (lead == 0xf0 && second < 0x90) return 0;
        if (lead == 0xf4 && second > 0x8f) return 0;
        return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Without a population count instruction in the baseline, std::popcount calls into libgcc.
constexpr int bitCount16(unsigned x) {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0f0fu;
    return static_cast<int>((x + (x >> 8)) & 0x1fu);
}

#if defined(__x86_64__)
// For each pattern of slashes in 8 bytes, the shuffle that puts a backslash (byte 8 of the source)
// before every slash: 8 bytes in, 8 plus the number of slashes out, no branch per slash.
struct SlashShuffles {
    alignas(16) std::uint8_t at[256][16];
};

constexpr SlashShuffles makeSlashShuffles() {
    SlashShuffles table{};
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        unsigned out = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if ((pattern >> i & 1) != 0) table.at[pattern][out++] = 8;
            table.at[pattern][out++] = static_cast<std::uint8_t>(i);
        }
        while (out < 16) table.at[pattern][out++] = 0x80;
    }
    return table;
}

constexpr SlashShuffles kSlashShuffles = makeSlashShuffles();

bool haveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

// Writes 16 bytes of text without quotes, backslashes or control characters, each "/" as "\\/".
// Stores 16 bytes at a time, so the output needs 32 bytes of room.
// The reverse: for each pattern of backslashes in 8 bytes, the shuffle that leaves them out.
constexpr SlashShuffles makeBackslashDrops() {
    SlashShuffles table{};
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        unsigned out = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if ((pattern >> i & 1) == 0) table.at[pattern][out++] = static_cast<std::uint8_t>(i);
        }
        while (out < 16) table.at[pattern][out++] = 0x80;
    }
    return table;
}

constexpr SlashShuffles kBackslashDrops = makeBackslashDrops();

// Writes the 16 bytes without the backslashes marked; stores 16 bytes twice, so needs 32 of room.
__attribute__((target("ssse3"))) char* dropBackslashes(char* to, __m128i block, unsigned backslashes) {
    const __m128i halves[2] = {block, _mm_srli_si128(block, 8)};
    for (int half = 0; half < 2; ++half) {
        const unsigned pattern = backslashes >> (8 * half) & 0xff;
        const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kBackslashDrops.at[pattern]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(halves[half], shuffle));
        to += 8 - bitCount16(pattern);
    }
    return to;
}

// For each pattern of backslashes among 8 bytes, the shuffle that leaves them out, for the low and
// for the high 8 of 16 bytes.
struct BackslashDrops {
    alignas(16) std::uint8_t low[256][16];
    alignas(16) std::uint8_t high[256][16];
};

constexpr BackslashDrops makeBackslashDropsBySide() {
    BackslashDrops table{};
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        unsigned out = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if ((pattern >> i & 1) != 0) continue;
            table.low[pattern][out] = static_cast<std::uint8_t>(i);
            table.high[pattern][out] = static_cast<std::uint8_t>(i + 8);
            ++out;
        }
        for (; out < 16; ++out) table.low[pattern][out] = table.high[pattern][out] = 0x80;
    }
    return table;
}

constexpr BackslashDrops kBackslashDropsBySide = makeBackslashDropsBySide();

template <bool high>
__attribute__((target("avx2,popcnt"))) inline char* dropBackslashes8(char* to, __m128i block, unsigned pattern) {
    const auto& shuffles = high ? kBackslashDropsBySide.high : kBackslashDropsBySide.low;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_shuffle_epi8(block, _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles[pattern]))));
    return to + 8 - __builtin_popcount(pattern);
}

// Copies 32-byte blocks of string text from `at` to `to`, dropping the backslash of every "\\/",
// while 48 bytes remain before `close` (the last 16-byte store may start 24 bytes in); stops at a block with anything
// else to look at (a quote, a control character, a byte that is not ASCII, another escape, or an escape cut by the
// block's end).
__attribute__((target("avx2,popcnt"))) const char* unescapeSlashBlocksAvx2(const char* at, const char* close,
                                                                           char*& to) {
    char* out = to;
    while (close - at >= 48) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i hard = _mm256_or_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('"')),
                                             _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), block));
        if (!_mm256_testz_si256(hard, hard)) break;
        const auto backslashes =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('\\'))));
        const auto slashes =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('/'))));
        // Every backslash followed by a slash inside the block; "\\\\/" fails this.
        if ((backslashes & 0x80000000u) != 0 || ((backslashes << 1) & ~slashes) != 0) break;
        const __m128i low = _mm256_castsi256_si128(block);
        const __m128i high = _mm256_extracti128_si256(block, 1);
        out = dropBackslashes8<false>(out, low, backslashes & 0xff);
        out = dropBackslashes8<true>(out, low, backslashes >> 8 & 0xff);
        out = dropBackslashes8<false>(out, high, backslashes >> 16 & 0xff);
        out = dropBackslashes8<true>(out, high, backslashes >> 24);
        at += 32;
    }
    to = out;
    return at;
}

__attribute__((target("ssse3"))) char* expandSlashes(char* to, __m128i block, unsigned slashes) {
    const __m128i backslash = _mm_set1_epi8('\\');
    // Each half of the block, followed by backslashes, so index 8 of the shuffle finds one.
    const __m128i halves[2] = {_mm_unpacklo_epi64(block, backslash),
                               _mm_unpacklo_epi64(_mm_srli_si128(block, 8), backslash)};
    for (int half = 0; half < 2; ++half) {
        const unsigned pattern = slashes >> (8 * half) & 0xff;
        const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kSlashShuffles.at[pattern]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(halves[half], shuffle));
        to += 8 + bitCount16(pattern);
    }
    return to;
}
#endif

// --- parser ---

// RFC 8259 without extensions: no comments, no trailing commas, no NaN or infinity, strings of
// valid UTF-8 without raw control characters, surrogate escapes only in pairs. Integers without a
// fraction or exponent become signed (negative) or unsigned values while they fit, doubles
// otherwise; a number beyond the double range is refused. A later duplicate key wins.
class Parser {
public:
    explicit Parser(std::string_view text) : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {}

    Json document() {
        if (end_ - at_ >= 3 && std::memcmp(at_, "\xef\xbb\xbf", 3) == 0) at_ += 3;  // a byte order mark
        skipWhiteSpace();
        Json value = parseValue(0);
        skipWhiteSpace();
        finish();
        return value;
    }

    void tokens(std::vector<JsonToken>& tokens, std::deque<std::string>& unescaped) {
        tokens_ = &tokens;
        unescaped_ = &unescaped;
        if (end_ - at_ >= 3 && std::memcmp(at_, "\xef\xbb\xbf", 3) == 0) at_ += 3;  // a byte order mark
        skipWhiteSpace();
        tokenValue(0);
        skipWhiteSpace();
        finish();
    }

private:
    [[noreturn]] void fail(std::string_view problem) const {
        throw JsonError("invalid JSON: " + std::string(problem) + " at byte " + std::to_string(at_ - begin_));
    }

    void finish() {
        if (at_ != end_) fail(at_[0] == '\0' ? "the text holds a NUL byte" : "text after the value");
    }

    void skipWhiteSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool digitAt() const { return at_ != end_ && *at_ >= '0' && *at_ <= '9'; }

    Json parseValue(int depth) {
        if (at_ == end_) fail("unexpected end of text");
        switch (*at_) {
            case '{': return parseObject(depth + 1);
            case '[': return parseArray(depth + 1);
            case '"': return Json(parseString());
            case 't': literal("true"); return Json(true);
            case 'f': literal("false"); return Json(false);
            case 'n': literal("null"); return Json(nullptr);
            default: return parseNumber();
        }
    }

    void literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
            fail("unexpected word");
        }
        at_ += word.size();
    }

    void enter(int depth) {
        if (depth > kMaxNestingDepth) fail("nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
        ++at_;
        skipWhiteSpace();
    }

    Json parseObject(int depth) {
        enter(depth);
        Json json = Json::object();
        auto& members = json.get_ref<Json::object_t&>();
        if (at_ != end_ && *at_ == '}') {
            ++at_;
            return json;
        }
        for (;;) {
            if (at_ == end_ || *at_ != '"') fail("expected a member name");
            std::string key = parseString();
            skipWhiteSpace();
            if (at_ == end_ || *at_ != ':') fail("expected ':'");
            ++at_;
            skipWhiteSpace();
            Json value = parseValue(depth);
            members[std::move(key)] = std::move(value);
            if (separator('}')) return json;
        }
    }

    Json parseArray(int depth) {
        enter(depth);
        Json json = Json::array();
        auto& elements = json.get_ref<Json::array_t&>();
        if (at_ != end_ && *at_ == ']') {
            ++at_;
            return json;
        }
        for (;;) {
            elements.push_back(parseValue(depth));
            if (separator(']')) return json;
        }
    }

    // The flat form: the same grammar and the same failures as parseValue, into tokens_.
    void tokenValue(int depth) {
        if (at_ == end_) fail("unexpected end of text");
        const std::size_t index = tokens_->size();
        tokens_->emplace_back();
        switch (*at_) {
            case '{': tokenMembers(depth + 1, index); break;
            case '[': tokenElements(depth + 1, index); break;
            case '"': {
                bool slashesEscaped = false;
                const std::string_view text = tokenStringValue(slashesEscaped);
                (*tokens_)[index].type = JsonToken::Type::string;
                (*tokens_)[index].slashesEscaped = slashesEscaped;
                (*tokens_)[index].text = text;
                break;
            }
            case 't':
                literal("true");
                (*tokens_)[index].type = JsonToken::Type::boolean;
                (*tokens_)[index].boolean = true;
                break;
            case 'f':
                literal("false");
                (*tokens_)[index].type = JsonToken::Type::boolean;
                break;
            case 'n': literal("null"); break;
            default: {
                const Number number = scanNumber();
                JsonToken& token = (*tokens_)[index];
                token.type = number.type;
                if (number.type == JsonToken::Type::integer)
                    token.integer = number.integer;
                else if (number.type == JsonToken::Type::unsignedInteger)
                    token.unsignedInteger = number.unsignedInteger;
                else
                    token.number = number.number;
            }
        }
        (*tokens_)[index].end = tokens_->size();
    }

    void tokenMembers(int depth, std::size_t index) {
        enter(depth);
        (*tokens_)[index].type = JsonToken::Type::object;
        if (at_ != end_ && *at_ == '}') {
            ++at_;
            return;
        }
        for (;;) {
            if (at_ == end_ || *at_ != '"') fail("expected a member name");
            JsonToken name;
            name.type = JsonToken::Type::string;
            name.text = tokenString();
            name.end = tokens_->size() + 1;
            tokens_->push_back(name);
            skipWhiteSpace();
            if (at_ == end_ || *at_ != ':') fail("expected ':'");
            ++at_;
            skipWhiteSpace();
            tokenValue(depth);
            if (separator('}')) return;
        }
    }

    void tokenElements(int depth, std::size_t index) {
        enter(depth);
        (*tokens_)[index].type = JsonToken::Type::array;
        if (at_ != end_ && *at_ == ']') {
            ++at_;
            return;
        }
        for (;;) {
            tokenValue(depth);
            if (separator(']')) return;
        }
    }

    // After a member or element: true at the closing bracket (consumed), false after a comma.
    bool separator(char close) {
        skipWhiteSpace();
        if (at_ != end_ && *at_ == ',') {
            ++at_;
            skipWhiteSpace();
            return false;
        }
        if (at_ != end_ && *at_ == close) {
            ++at_;
            return true;
        }
        fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    }

    // As tokenString, but a string whose only escapes are "\\/" is left as written (with
    // `slashesEscaped` set): a Base64 text of several MiB is then not copied to be read.
    std::string_view tokenStringValue(bool& slashesEscaped) {
        const char* const start = at_ + 1;
        const char* run = plainRunEnd(start, end_, false);
        while (end_ - run >= 2 && run[0] == '\\' && run[1] == '/') run = plainRunEnd(run + 2, end_, false);
        if (run == end_ || *run != '"') return tokenString();
        const std::string_view text(start, static_cast<std::size_t>(run - start));
        slashesEscaped = text.find('\\') != std::string_view::npos;
        at_ = run + 1;
        return text;
    }

    // A view into the text when the string has no escapes, else its unescaped copy, kept.
    std::string_view tokenString() {
        const char* const start = at_ + 1;
        const char* const run = plainRunEnd(start, end_, false);
        if (run != end_ && *run == '"') {
            at_ = run + 1;
            return {start, static_cast<std::size_t>(run - start)};
        }
        return unescaped_->emplace_back(parseString());
    }

    std::string parseString() {
        ++at_;  // the opening quote
        const char* run = plainRunEnd(at_, end_, false);
        if (run != end_ && *run == '"') {  // the usual case: nothing to unescape, one allocation
            std::string text(at_, run);
            at_ = run + 1;
            return text;
        }
        // Unescaping never lengthens text, so the raw length up to the closing quote is room enough.
        const char* const close = closingQuote(run);
        std::string text(static_cast<std::size_t>(close - at_), '\0');
        char* to = text.data();
        std::memcpy(to, at_, static_cast<std::size_t>(run - at_));
        to += run - at_;
        at_ = run;
        for (;;) {
#if defined(__x86_64__)
            to = unescapeBlocks(to, close);
#endif
            if (at_ == end_) fail("unterminated string");
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                text.resize(static_cast<std::size_t>(to - text.data()));
                return text;
            }
            if (c == '\\') {
                to = parseEscape(to);
            } else if (c < 0x20) {
                fail("control character in a string");
            } else if (c >= 0x80) {
                const std::size_t length = utf8SequenceLength(at_, end_);
                if (length == 0) fail("invalid UTF-8 in a string");
                std::memcpy(to, at_, length);
                to += length;
                at_ += length;
            } else {
                *to++ = static_cast<char>(c);
                ++at_;
            }
        }
    }

    // The first quote from `from` that no backslash escapes, or the end of the text.
    const char* closingQuote(const char* from) const {
        for (;;) {
            const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end_ - from)));
            if (quote == nullptr) return end_;
            std::size_t backslashes = 0;
            while (quote - backslashes > at_ && quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0) return quote;
            from = quote + 1;
        }
    }

#if defined(__x86_64__)
    // Whole 16-byte blocks of plain text, and blocks whose only escapes are "\\/" (how slashes in
    // Base64 text arrive), go through without a step per byte. Stops at anything else.
    // `close` bounds the room: what is written stays as far behind it as the text read.
    char* unescapeBlocks(char* to, const char* close) {
        static const bool shuffles = haveSsse3();
        static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
        if (wide) at_ = unescapeSlashBlocksAvx2(at_, close, to);
        while (close - at_ >= 32) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
            const auto hard = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)))));
            if (hard != 0) return to;
            const auto backslashes =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
            if (backslashes == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to), block);
                to += 16;
                at_ += 16;
                continue;
            }
            const auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('/'))));
            // Every backslash inside the block and followed by a slash; "\\\\/" fails this.
            if (!shuffles || (backslashes & 0x8000u) != 0 || ((backslashes << 1) & ~slashes) != 0) return to;
            to = dropBackslashes(to, block, backslashes);
            at_ += 16;
        }
        return to;
    }
#endif

    // Writes the character an escape stands for; returns the end of what was written.
    char* parseEscape(char* to) {
        ++at_;  // the backslash
        if (at_ == end_) fail("unterminated string");
        const char c = *at_++;
        switch (c) {
            case '"': *to++ = '"'; return to;
            case '\\': *to++ = '\\'; return to;
            case '/': *to++ = '/'; return to;
            case 'b': *to++ = '\b'; return to;
            case 'f': *to++ = '\f'; return to;
            case 'n': *to++ = '\n'; return to;
            case 'r': *to++ = '\r'; return to;
            case 't': *to++ = '\t'; return to;
            case 'u': break;
            default: fail("invalid escape");
        }
        std::uint32_t scalar = hex4();
        if (scalar >= 0xdc00 && scalar <= 0xdfff) fail("low surrogate without a high one");
        if (scalar >= 0xd800 && scalar <= 0xdbff) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') fail("high surrogate without a low one");
            at_ += 2;
            const std::uint32_t low = hex4();
            if (low < 0xdc00 || low > 0xdfff) fail("high surrogate without a low one");
            scalar = 0x10000 + ((scalar - 0xd800) << 10) + (low - 0xdc00);
        }
        if (scalar < 0x80) {
            *to++ = static_cast<char>(scalar);
        } else if (scalar < 0x800) {
            *to++ = static_cast<char>(0xc0 | scalar >> 6);
            *to++ = static_cast<char>(0x80 | (scalar & 0x3f));
        } else if (scalar < 0x10000) {
            *to++ = static_cast<char>(0xe0 | scalar >> 12);
            *to++ = static_cast<char>(0x80 | (scalar >> 6 & 0x3f));
            *to++ = static_cast<char>(0x80 | (scalar & 0x3f));
        } else {
            *to++ = static_cast<char>(0xf0 | scalar >> 18);
            *to++ = static_cast<char>(0x80 | (scalar >> 12 & 0x3f));
            *to++ = static_cast<char>(0x80 | (scalar >> 6 & 0x3f));
            *to++ = static_cast<char>(0x80 | (scalar & 0x3f));
        }
        return to;
    }

    unsigned hex4() {
        if (end_ - at_ < 4) fail("incomplete \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = unsigned(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = unsigned(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = unsigned(c - 'A' + 10);
            } else {
                fail("invalid \\u escape");
            }
            value = value << 4 | digit;
        }
        return value;
    }

    struct Number {
        JsonToken::Type type = JsonToken::Type::number;
        std::int64_t integer = 0;
        std::uint64_t unsignedInteger = 0;
        double number = 0;
    };

    Json parseNumber() {
        const Number number = scanNumber();
        if (number.type == JsonToken::Type::integer) return Json(number.integer);
        if (number.type == JsonToken::Type::unsignedInteger) return Json(number.unsignedInteger);
        return Json(number.number);
    }

    Number scanNumber() {
        const char* start = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        if (at_ != end_ && *at_ == '0') {
            ++at_;
        } else if (at_ != end_ && *at_ >= '1' && *at_ <= '9') {
            while (digitAt()) ++at_;
        } else {
            fail(negative ? "invalid number" : "unexpected character");
        }
        bool integral = true;
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            integral = false;
            if (!digitAt()) fail("invalid number");
            while (digitAt()) ++at_;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            integral = false;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!digitAt()) fail("invalid number");
            while (digitAt()) ++at_;
        }
        if (integral) {
            // Too large for 64 bits: falls through to a double, as other readers do.
            Number number;
            if (negative) {
                number.type = JsonToken::Type::integer;
                if (std::from_chars(start, at_, number.integer).ec == std::errc{}) return number;
            } else {
                number.type = JsonToken::Type::unsignedInteger;
                if (std::from_chars(start, at_, number.unsignedInteger).ec == std::errc{}) return number;
            }
        }
        double value = 0;
        const auto result = std::from_chars(start, at_, value);
        if (result.ec == std::errc::result_out_of_range) {
            // from_chars leaves the value alone then; strtod gives the infinity or the (sub)normal.
            static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
            value = ::strtod_l(std::string(start, at_).c_str(), nullptr, cLocale);
        } else if (result.ec != std::errc{} || result.ptr != at_) {
            fail("invalid number");
        }
        if (!std::isfinite(value)) fail("number out of range");
        Number number;
        number.number = value;
        return number;
    }

    const char* begin_;
    const char* at_;
    const char* end_;
    std::vector<JsonToken>* tokens_ = nullptr;
    std::deque<std::string>* unescaped_ = nullptr;
};

// Names a value in error messages: "what", "path.key" or "path.key[3]", built only when needed.
struct Name {
    std::string_view path;
    std::string_view key;
    std::ptrdiff_t index = -1;

    std::string text() const {
        std::string result;
        if (!path.empty()) {
            result.append(path);
            result.push_back('.');
        }
        result.append(key);
        if (index >= 0) result.append("[").append(std::to_string(index)).append("]");
        return result;
    }
};

[[noreturn]] void fail(const Name& name, std::string_view problem) {
    throw JsonError(name.text() + " " + std::string(problem));
}

[[noreturn]] void failType(const Name& name, std::string_view expected, const Json& found) {
    throw JsonError(name.text() + " must be " + std::string(expected) + ", not " + found.type_name());
}

std::string readString(const Json& value, const Name& name) {
    if (!value.is_string()) failType(name, "a string", value);
    return value.get_ref<const std::string&>();
}

std::int64_t readInteger(const Json& value, std::int64_t min, std::int64_t max, const Name& name) {
    std::int64_t result = 0;
    bool inRange = true;
    switch (value.type()) {
        case Json::value_t::number_integer: result = value.get<std::int64_t>(); break;
        case Json::value_t::number_unsigned: {
            auto unsignedValue = value.get<std::uint64_t>();
            inRange = unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            result = static_cast<std::int64_t>(unsignedValue);
            break;
        }
        case Json::value_t::number_float: {
            double number = value.get<double>();
            if (!std::isfinite(number)) fail(name, "must be a finite number");
            if (std::trunc(number) != number) fail(name, "must be an integer, not a fraction");
            // [-2^63, 2^63) is exactly the set of integral doubles that fit in int64.
            inRange = number >= -0x1p63 && number < 0x1p63;
            if (inRange) result = static_cast<std::int64_t>(number);
            break;
        }
        default: failType(name, "an integer", value);
    }
    if (!inRange || result < min || result > max) {
        fail(name, "must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return result;
}

double readNumber(const Json& value, const Name& name) {
    switch (value.type()) {
        case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
        case Json::value_t::number_float: {
            double number = value.get<double>();
            if (!std::isfinite(number)) fail(name, "must be a finite number");
            return number;
        }
        default: failType(name, "a number", value);
    }
}

bool readBool(const Json& value, const Name& name) {
    if (!value.is_boolean()) failType(name, "a boolean", value);
    return value.get<bool>();
}

Bytes readBase64(const Json& value, const Name& name) {
    if (!value.is_string()) failType(name, "a Base64 string", value);
    auto bytes = base64Decode(value.get_ref<const std::string&>());
    if (!bytes) fail(name, "is not canonical padded Base64");
    return std::move(*bytes);
}

Uuid readUuid(const Json& value, const Name& name) {
    if (!value.is_string()) failType(name, "a UUID string", value);
    auto uuid = Uuid::parse(value.get_ref<const std::string&>());
    if (!uuid) fail(name, "is not a UUID");
    return *uuid;
}

// --- writer ---

// Marks the binary values of base64Json; other binary values cannot be written.
constexpr std::uint64_t kBase64Subtype = 0x6236;

// The writer runs twice over a value: once to measure, once to write into a buffer of exactly that
// size, so a large record is never copied while it grows.
constexpr char kHexDigits[] = "0123456789abcdef";

// One byte of a string (a whole sequence for UTF-8) as it is written, at most 6 bytes. Advances `at`.
std::size_t escapedByte(const char*& at, const char* end, bool escapeSlashes, char* to) {
    const auto c = static_cast<unsigned char>(*at);
    if (c >= 0x80) {
        const std::size_t length = utf8SequenceLength(at, end);
        if (length == 0) throw JsonError("a JSON string holds invalid UTF-8");
        std::memcpy(to, at, length);
        at += length;
        return length;
    }
    ++at;
    char escaped = 0;
    switch (c) {
        case '"': escaped = '"'; break;
        case '\\': escaped = '\\'; break;
        case '/': escaped = escapeSlashes ? '/' : 0; break;
        case '\b': escaped = 'b'; break;
        case '\f': escaped = 'f'; break;
        case '\n': escaped = 'n'; break;
        case '\r': escaped = 'r'; break;
        case '\t': escaped = 't'; break;
        default: break;
    }
    if (escaped != 0) {
        to[0] = '\\';
        to[1] = escaped;
        return 2;
    }
    if (c < 0x20) {
        const char unicode[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0x0f]};
        std::memcpy(to, unicode, sizeof unicode);
        return sizeof unicode;
    }
    to[0] = static_cast<char>(c);
    return 1;
}

#if defined(__SSE2__)
// Masks of one 16-byte block: `hard` for quotes, backslashes, control characters and bytes that
// are not ASCII, which go through escapedByte; `slashes` for "/", which only gains a backslash.
struct BlockMasks {
    __m128i block;
    unsigned hard;
    unsigned slashes;
};

BlockMasks blockMasks(const char* at, bool escapeSlashes) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hard = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)));
    const unsigned slashes =
        escapeSlashes ? static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('/')))) : 0;
    return {block, static_cast<unsigned>(_mm_movemask_epi8(hard)), slashes};
}
#endif

#if defined(__x86_64__)
bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

// Nonzero when the 32 bytes hold a quote, a backslash, a control character or a byte that is not
// ASCII: what needs more than a slash's backslash.
__attribute__((target("avx2"))) inline __m256i hardBytes32(__m256i block) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('"')),
                                           _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\\'))),
                           _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), block));
}

// The written size of the plain 32-byte blocks from `at` (slashes counted with their backslash),
// up to the first block with a hard byte or the last whole block; moves `at` past them.
__attribute__((target("avx2"))) std::size_t measurePlainBlocksAvx2(const char*& at, const char* end,
                                                                   bool escapeSlashes) {
    const __m256i slash = _mm256_set1_epi8(escapeSlashes ? '/' : '"');  // a quote never gets this far
    std::size_t size = 0;
    __m256i counts = _mm256_setzero_si256();  // slashes per byte lane, emptied before they overflow
    __m256i totals = _mm256_setzero_si256();
    int blocks = 0;
    while (end - at >= 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i hard = hardBytes32(block);
        if (!_mm256_testz_si256(hard, hard)) break;
        counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(block, slash));
        if (++blocks == 255) {
            totals = _mm256_add_epi64(totals, _mm256_sad_epu8(counts, _mm256_setzero_si256()));
            counts = _mm256_setzero_si256();
            blocks = 0;
        }
        at += 32;
        size += 32;
    }
    totals = _mm256_add_epi64(totals, _mm256_sad_epu8(counts, _mm256_setzero_si256()));
    return size + static_cast<std::size_t>(_mm256_extract_epi64(totals, 0) + _mm256_extract_epi64(totals, 1) +
                                           _mm256_extract_epi64(totals, 2) + _mm256_extract_epi64(totals, 3));
}

// Writes the plain 32-byte blocks from `at`, each slash with its backslash, up to the first block
// with a hard byte; stops while 64 bytes of text remain, so the output has room for whole stores.
__attribute__((target("avx2"))) char* writePlainBlocksAvx2(char* to, const char*& at, const char* end,
                                                           bool escapeSlashes) {
    const __m256i slash = _mm256_set1_epi8('/');
    while (end - at >= 64) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i hard = hardBytes32(block);
        if (!_mm256_testz_si256(hard, hard)) break;
        const auto slashes =
            escapeSlashes ? static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, slash))) : 0u;
        if (slashes == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), block);
            to += 32;
        } else {
            to = expandSlashes(to, _mm256_castsi256_si128(block), slashes & 0xffff);
            to = expandSlashes(to, _mm256_extracti128_si256(block, 1), slashes >> 16);
        }
        at += 32;
    }
    return to;
}
#endif

// Whether a short string (a key, a name, a number's text) needs nothing escaped: most do, and
// they are checked byte by byte more cheaply than the block paths start up.
bool plainShortString(std::string_view text, bool escapeSlashes) {
    if (text.size() >= 32) return false;
    for (char c : text) {
        if (needsAttention(static_cast<unsigned char>(c), escapeSlashes)) return false;
    }
    return true;
}

// The written size of a string, quotes included. Base64 text, the bulk of large records, only
// ever meets the block paths.
std::size_t measureString(std::string_view text, bool escapeSlashes) {
    if (plainShortString(text, escapeSlashes)) return text.size() + 2;
    const char* at = text.data();
    const char* const end = at + text.size();
    std::size_t size = 2;
#if defined(__x86_64__)
    const bool wide = haveAvx2();
#endif
#if defined(__SSE2__)
    for (;;) {
#if defined(__x86_64__)
        if (wide) size += measurePlainBlocksAvx2(at, end, escapeSlashes);
#endif
        if (end - at < 16) break;
        const BlockMasks masks = blockMasks(at, escapeSlashes);
        if (masks.hard == 0) {
            size += 16 + static_cast<std::size_t>(bitCount16(masks.slashes));
            at += 16;
            continue;
        }
        const int plain = std::countr_zero(masks.hard);
        size += static_cast<std::size_t>(plain + bitCount16(masks.slashes & ((1u << plain) - 1)));
        at += plain;
        char scratch[6];
        size += escapedByte(at, end, escapeSlashes, scratch);
    }
#endif
    while (at != end) {
        const char* special = at;
        while (special != end && !needsAttention(static_cast<unsigned char>(*special), escapeSlashes)) ++special;
        size += static_cast<std::size_t>(special - at);
        at = special;
        if (at == end) break;
        char scratch[6];
        size += escapedByte(at, end, escapeSlashes, scratch);
    }
    return size;
}

// Writes what measureString measured; returns the end of what was written.
char* writeString(char* to, std::string_view text, bool escapeSlashes) {
    if (plainShortString(text, escapeSlashes)) {
        *to++ = '"';
        std::memcpy(to, text.data(), text.size());
        to += text.size();
        *to++ = '"';
        return to;
    }
    const char* at = text.data();
    const char* const end = at + text.size();
    *to++ = '"';
#if defined(__x86_64__)
    const bool wide = haveAvx2() && haveSsse3();
#endif
#if defined(__SSE2__)
    // Whole 16-byte stores: while 32 bytes of text remain, the output has that much room too, as
    // escaping only ever lengthens what is left.
    for (;;) {
#if defined(__x86_64__)
        if (wide) to = writePlainBlocksAvx2(to, at, end, escapeSlashes);
#endif
        if (end - at < 32) break;
        const BlockMasks masks = blockMasks(at, escapeSlashes);
        if (masks.hard == 0) {
            if (masks.slashes == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to), masks.block);
                to += 16;
                at += 16;
                continue;
            }
#if defined(__x86_64__)
            if (haveSsse3()) {
                to = expandSlashes(to, masks.block, masks.slashes);
                at += 16;
                continue;
            }
#endif
            int done = 0;
            for (unsigned rest = masks.slashes; rest != 0; rest &= rest - 1) {
                const int slash = std::countr_zero(rest);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + done)));
                to += slash - done;
                to[0] = '\\';
                to[1] = '/';
                to += 2;
                done = slash + 1;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + done)));
            to += 16 - done;
            at += 16;
            continue;
        }
        const char* special = at + std::countr_zero(masks.hard);
        while (at != special) to += escapedByte(at, end, escapeSlashes, to);
        to += escapedByte(at, end, escapeSlashes, to);
    }
#endif
    while (at != end) {
        const char* special = at;
        while (special != end && !needsAttention(static_cast<unsigned char>(*special), escapeSlashes)) ++special;
        std::memcpy(to, at, static_cast<std::size_t>(special - at));
        to += special - at;
        at = special;
        if (at == end) break;
        to += escapedByte(at, end, escapeSlashes, to);
    }
    *to++ = '"';
    return to;
}

struct Measure {
    std::size_t size = 0;
    void put(const char*, std::size_t length) { size += length; }
    void put(std::string_view text) { size += text.size(); }
    void put(char) { ++size; }
    void string(std::string_view text, bool escapeSlashes) { size += measureString(text, escapeSlashes); }
    void base64(ByteView bytes, bool escapeSlashes) { size += 2 + base64JsonTextSize(bytes, escapeSlashes); }
};

struct Write {
    char* at;
    void put(const char* text, std::size_t length) {
        std::memcpy(at, text, length);
        at += length;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    void put(char c) { *at++ = c; }
    void string(std::string_view text, bool escapeSlashes) { at = writeString(at, text, escapeSlashes); }
    void base64(ByteView bytes, bool escapeSlashes) {
        *at++ = '"';
        at = writeBase64JsonText(bytes, escapeSlashes, at);
        *at++ = '"';
    }
};

// Fixed notation of DBL_MAX has 309 digits and of the smallest subnormal 2 + 324 characters.
constexpr std::size_t kDoubleTextRoom = 400;

// Shortest round-trip digits in fixed notation: 600 -> "600", 1e-7 -> "0.0000001". Negative zero
// keeps its sign ("-0"), as the platform encoder writes it. Returns the end of the text.
char* formatDouble(double value, char* buffer) {
    if (!std::isfinite(value)) throw JsonError("JSON cannot hold NaN or infinity");
    auto result = std::to_chars(buffer, buffer + kDoubleTextRoom, value, std::chars_format::fixed);
    if (result.ec != std::errc{}) throw JsonError("a number could not be written as JSON");
    return result.ptr;
}

template <class Out, class Integer>
void writeInteger(Out& out, Integer value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.put(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

template <class Out>
void writeValue(Out& out, const Json& value, const JsonWriteOptions& options) {
    switch (value.type()) {
        case Json::value_t::null: out.put("null"); return;
        case Json::value_t::boolean:
            out.put(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
            return;
        case Json::value_t::number_integer: writeInteger(out, value.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: writeInteger(out, value.get<std::uint64_t>()); return;
        case Json::value_t::number_float: {
            char buffer[kDoubleTextRoom];
            const char* end = formatDouble(value.get<double>(), buffer);
            out.put(buffer, static_cast<std::size_t>(end - buffer));
        }
            return;
        case Json::value_t::string: out.string(value.get_ref<const std::string&>(), options.escapeSlashes); return;
        case Json::value_t::array: {
            out.put('[');
            bool first = true;
            for (const Json& element : value.get_ref<const Json::array_t&>()) {
                if (!first) out.put(',');
                first = false;
                writeValue(out, element, options);
            }
            out.put(']');
            return;
        }
        case Json::value_t::object: {
            // std::map keeps the keys in byte order, which is the order signed records need.
            out.put('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out.put(',');
                first = false;
                out.string(key, options.escapeSlashes);
                out.put(':');
                writeValue(out, member, options);
            }
            out.put('}');
            return;
        }
        case Json::value_t::binary: {
            const auto& bytes = value.get_binary();
            if (!bytes.has_subtype() || bytes.subtype() != kBase64Subtype) break;
            out.base64(ByteView(bytes.data(), bytes.size()), options.escapeSlashes);
            return;
        }
        case Json::value_t::discarded: break;
    }
    throw JsonError(std::string("JSON cannot hold a ") + value.type_name() + " value");
}

// Appends in one walk, each string measured just before it is written: the quicker way for the
// small records most writes are.
struct Append {
    std::string& out;
    void put(const char* text, std::size_t length) { out.append(text, length); }
    void put(std::string_view text) { out.append(text); }
    void put(char c) { out.push_back(c); }
    void string(std::string_view text, bool escapeSlashes) {
        const std::size_t start = out.size();
        out.resize(start + measureString(text, escapeSlashes));
        writeString(out.data() + start, text, escapeSlashes);
    }
    void base64(ByteView bytes, bool escapeSlashes) {
        const std::size_t start = out.size();
        out.resize(start + 2 + base64JsonTextSize(bytes, escapeSlashes));
        Write write{out.data() + start};
        write.base64(bytes, escapeSlashes);
    }
};

// Grows the container once, by exactly what the value takes, and writes into that room.
template <class Container>
void appendMeasured(Container& container, const Json& value, const JsonWriteOptions& options) {
    Measure measure;
    writeValue(measure, value, options);
    const std::size_t start = container.size();
    container.resize(start + measure.size);
    Write write{reinterpret_cast<char*>(container.data()) + start};
    writeValue(write, value, options);
    if (write.at != reinterpret_cast<char*>(container.data()) + container.size()) {
        throw std::logic_error("the JSON writer wrote another size than it measured");
    }
}

}  // namespace

Json parseJson(std::string_view text) { return Parser(text).document(); }

namespace {

// The value of a string written with "\\/" for its slashes and no other escape.
std::string withoutSlashEscapes(std::string_view written) {
    std::string text;
    text.reserve(written.size());
    for (std::size_t at = 0; at < written.size();) {
        const std::size_t backslash = std::min(written.find('\\', at), written.size());
        text.append(written.substr(at, backslash - at));
        at = backslash + 1;  // the slash after it opens the next run
    }
    return text;
}

}  // namespace

void parseJsonTokens(std::string_view text, JsonTokens& out) {
    out.clear();
    Parser(text).tokens(out.tokens_, out.unescaped_);
}

void JsonTokens::clear() {
    tokens_.clear();
    unescaped_.clear();
}

Json JsonTokens::tree(std::size_t index) const {
    const JsonToken& token = tokens_.at(index);
    switch (token.type) {
        case JsonToken::Type::null: return Json(nullptr);
        case JsonToken::Type::boolean: return Json(token.boolean);
        case JsonToken::Type::integer: return Json(token.integer);
        case JsonToken::Type::unsignedInteger: return Json(token.unsignedInteger);
        case JsonToken::Type::number: return Json(token.number);
        case JsonToken::Type::string:
            return Json(token.slashesEscaped ? withoutSlashEscapes(token.text) : std::string(token.text));
        case JsonToken::Type::array: {
            Json json = Json::array();
            for (std::size_t at = index + 1; at < token.end; at = tokens_[at].end) json.push_back(tree(at));
            return json;
        }
        case JsonToken::Type::object: {
            Json json = Json::object();
            auto& members = json.get_ref<Json::object_t&>();
            for (std::size_t at = index + 1; at < token.end; at = tokens_[at + 1].end) {
                members[std::string(tokens_[at].text)] = tree(at + 1);
            }
            return json;
        }
    }
    return Json();
}

std::string writeJson(const Json& value, JsonWriteOptions options) {
    std::string out;
    Append append{out};
    writeValue(append, value, options);
    return out;
}

void appendJson(Bytes& out, const Json& value, JsonWriteOptions options) { appendMeasured(out, value, options); }

Json base64Json(ByteView bytes) {
    return Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()), kBase64Subtype);
}

std::string formatJsonDouble(double value) {
    char buffer[kDoubleTextRoom];
    return std::string(buffer, formatDouble(value, buffer));
}

std::string jsonString(const Json& value, std::string_view what) { return readString(value, {{}, what}); }

std::int64_t jsonInteger(const Json& value, std::int64_t min, std::int64_t max, std::string_view what) {
    return readInteger(value, min, max, {{}, what});
}

double jsonNumber(const Json& value, std::string_view what) { return readNumber(value, {{}, what}); }

bool jsonBool(const Json& value, std::string_view what) { return readBool(value, {{}, what}); }

Bytes jsonBase64(const Json& value, std::string_view what) { return readBase64(value, {{}, what}); }

Uuid jsonUuid(const Json& value, std::string_view what) { return readUuid(value, {{}, what}); }

// --- JsonWriter ---

template <class Step>
void JsonWriter::run(const Step& step) {
    if (at_) {
        Write write{at_};
        step(write);
        at_ = write.at;
    } else {
        Measure measure;
        step(measure);
        size_ += measure.size;
    }
}

void JsonWriter::separate() {
    if (comma_) run([](auto& out) { out.put(','); });
    comma_ = true;
}

void JsonWriter::beginObject() {
    separate();
    run([](auto& out) { out.put('{'); });
    comma_ = false;
}

void JsonWriter::endObject() {
    run([](auto& out) { out.put('}'); });
    comma_ = true;
}

void JsonWriter::beginArray() {
    separate();
    run([](auto& out) { out.put('['); });
    comma_ = false;
}

void JsonWriter::endArray() {
    run([](auto& out) { out.put(']'); });
    comma_ = true;
}

void JsonWriter::key(std::string_view name) {
    separate();
    run([&](auto& out) {
        out.string(name, options_.escapeSlashes);
        out.put(':');
    });
    comma_ = false;
}

void JsonWriter::plainKey(std::string_view name) {
    separate();
    run([&](auto& out) {
        out.put('"');
        out.put(name);
        out.put("\":");
    });
    comma_ = false;
}

void JsonWriter::string(std::string_view text) {
    separate();
    run([&](auto& out) { out.string(text, options_.escapeSlashes); });
}

void JsonWriter::integer(std::int64_t value) {
    separate();
    run([&](auto& out) { writeInteger(out, value); });
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
    separate();
    run([&](auto& out) { writeInteger(out, value); });
}

void JsonWriter::number(double value) {
    separate();
    char buffer[kDoubleTextRoom];
    const char* end = formatDouble(value, buffer);
    run([&](auto& out) { out.put(buffer, static_cast<std::size_t>(end - buffer)); });
}

void JsonWriter::boolean(bool value) {
    separate();
    run([&](auto& out) { out.put(value ? std::string_view("true") : std::string_view("false")); });
}

void JsonWriter::base64(ByteView bytes) {
    separate();
    run([&](auto& out) { out.base64(bytes, options_.escapeSlashes); });
}

void JsonWriter::value(const Json& value) {
    separate();
    run([&](auto& out) { writeValue(out, value, options_); });
}

// --- JsonObjectReader ---

JsonObjectReader::JsonObjectReader(const Json& object, std::string path) : object_(&object), path_(std::move(path)) {
    if (!object.is_object()) failType({{}, path_.empty() ? std::string_view("value") : path_}, "an object", object);
}

std::string JsonObjectReader::member(std::string_view key) const { return Name{path_, key}.text(); }

const Json* JsonObjectReader::optionalValue(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

bool JsonObjectReader::has(std::string_view key) const { return optionalValue(key) != nullptr; }

const Json& JsonObjectReader::value(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) fail({path_, key}, "is missing");
    return *found;
}

std::string JsonObjectReader::string(std::string_view key) const { return readString(value(key), {path_, key}); }

std::optional<std::string> JsonObjectReader::optionalString(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readString(*found, {path_, key});
}

std::int64_t JsonObjectReader::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
    return readInteger(value(key), min, max, {path_, key});
}

std::optional<std::int64_t> JsonObjectReader::optionalInteger(std::string_view key, std::int64_t min,
                                                              std::int64_t max) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readInteger(*found, min, max, {path_, key});
}

double JsonObjectReader::number(std::string_view key) const { return readNumber(value(key), {path_, key}); }

std::optional<double> JsonObjectReader::optionalNumber(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readNumber(*found, {path_, key});
}

bool JsonObjectReader::boolean(std::string_view key) const { return readBool(value(key), {path_, key}); }

std::optional<bool> JsonObjectReader::optionalBoolean(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readBool(*found, {path_, key});
}

Bytes JsonObjectReader::base64(std::string_view key) const { return readBase64(value(key), {path_, key}); }

std::optional<Bytes> JsonObjectReader::optionalBase64(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readBase64(*found, {path_, key});
}

Uuid JsonObjectReader::uuid(std::string_view key) const { return readUuid(value(key), {path_, key}); }

std::optional<Uuid> JsonObjectReader::optionalUuid(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readUuid(*found, {path_, key});
}

JsonObjectReader JsonObjectReader::object(std::string_view key) const {
    return JsonObjectReader(value(key), member(key));
}

std::optional<JsonObjectReader> JsonObjectReader::optionalObject(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return JsonObjectReader(*found, member(key));
}

const Json& JsonObjectReader::array(std::string_view key) const {
    const Json& found = value(key);
    if (!found.is_array()) failType({path_, key}, "an array", found);
    return found;
}

const Json* JsonObjectReader::optionalArray(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found != nullptr && !found->is_array()) failType({path_, key}, "an array", *found);
    return found;
}

std::vector<std::string> JsonObjectReader::stringArray(std::string_view key) const {
    const Json& elements = array(key);
    std::vector<std::string> result;
    result.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        result.push_back(readString(elements[i], {path_, key, static_cast<std::ptrdiff_t>(i)}));
    }
    return result;
}

}  // namespace tovrelin
