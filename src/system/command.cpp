/*
 * Runs one program through runProcess and turns its raw output bytes into trimmed, well-formed
 * UTF-8 text. run() repairs the bytes first and trims them second; that order matters, because the
 * trimming decodes code points without checking bounds or validity. checked() builds on run(): it
 * hands back the text on status 0 and otherwise throws a CommandError that quotes the start of
 * that text. routeField() starts no process and only searches text the caller already has. The
 * functions keep no state between calls.
 */
#include "system/command.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <chrono>
#include <memory>

#include "base/fs.h"
#include "base/process.h"
#include "base/utf8.h"

namespace tovrelin::system {

namespace {

// With the grace period below, a stubborn child can hold the caller for about 10 + 2 = 12 seconds.
constexpr std::chrono::seconds commandTimeLimit{10};
// After the time limit a child that ignores SIGTERM (or a grandchild still holding the output
// pipe) would block the caller for good; the group is killed after this grace period.
constexpr std::chrono::seconds commandKillGrace{2};
// Counted in grapheme clusters, not bytes: 600 times "e" plus a combining acute is 1800 bytes and
// still fits.
constexpr std::size_t descriptionCharacters = 600;

// UTF-8 with every ill-formed sequence replaced by one U+FFFD per maximal subpart, the usual
// practice of Unicode decoders.
std::string repairUtf8(const Bytes& bytes) {
    std::string out;
    // Only a first guess: a single bad byte becomes the three bytes of U+FFFD, so the result can
    // outgrow it.
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Continuation bytes the lead asks for. It stays 0 for bytes that cannot start a sequence
        // (80 to C1, F5 to FF), and each of those becomes a U+FFFD of its own. `low` and `high`
        // narrow only the first continuation byte.
        int needed = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead == 0xE0) {
            needed = 2;
            // A smaller second byte would spell a code point below U+0800, which has a shorter
            // form; 0x90 after F0 does the same for U+10000.
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            needed = 2;
        } else if (lead == 0xED) {
            needed = 2;
            high = 0x9F;  // no surrogates
        } else if (lead == 0xF0) {
            needed = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            needed = 3;
        } else if (lead == 0xF4) {
            needed = 3;
            high = 0x8F;  // nothing above U+10FFFF
        }
        std::size_t j = i + 1;
        int have = 0;
        while (have < needed && j < n) {
            std::uint8_t c = bytes[j];
            std::uint8_t lo = have == 0 ? low : 0x80;
            std::uint8_t hi = have == 0 ? high : 0xBF;
            // The byte that does not fit is left for the next round, so E2 82 78 gives one U+FFFD
            // and then "x".
            if (c < lo || c > hi) break;
            ++j;
            ++have;
        }
        if (needed > 0 && have == needed) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        } else {
            appendUtf8(out, 0xFFFD);
        }
        // `j` is at least i + 1, so the loop advances even on a bad lead.
        i = j;
    }
    return out;
}

// The code points with Unicode's White_Space property, independent of the locale. U+200B and the
// BOM U+FEFF are not among them, so trimming keeps them.
bool isWhiteSpaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8; returns its length.
std::size_t decodeAt(const std::string& s, std::size_t i, char32_t& c) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
        c = b;
        return 1;
    }
    std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // Drops the length bits of the lead byte. For C3 A9 the length is 2 and the mask 0x1F, which
    // leaves 3; then (3 << 6) | 0x29 is U+00E9. `i` must point at a lead byte.
    c = b & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return length;
}

std::string trimWhiteSpaceAndNewlines(const std::string& s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c;
        std::size_t length = decodeAt(s, begin, c);
        if (!isWhiteSpaceOrNewline(c)) break;
        begin += length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the lead, since decodeAt can only read
        // forwards.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
        char32_t c;
        decodeAt(s, start, c);
        if (!isWhiteSpaceOrNewline(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// The first `count` user-perceived characters (extended grapheme clusters) of valid UTF-8.
std::string prefixCharacters(const std::string& text, std::size_t count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                  &ubrk_close);
    // ICU functions do nothing once `status` holds a failure, so a single check after all three
    // calls is enough.
    if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utext.get(), &status);
    if (U_FAILURE(status)) throw Error(std::string("Cannot split text into characters: ") + u_errorName(status));
    int32_t position = ubrk_first(breaks.get());
    for (std::size_t i = 0; i < count; ++i) {
        int32_t next = ubrk_next(breaks.get());
        if (next == UBRK_DONE) return text;
        position = next;
    }
    // Over a UTF-8 UText the break positions are byte offsets, so `position` can cut the string
    // directly and never splits a character.
    return text.substr(0, static_cast<std::size_t>(position));
}

std::string_view trimSpacesAndTabs(std::string_view s) {
    std::size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    std::size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

}  // namespace

namespace Command {

CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  const std::optional<Bytes>& input) {
    ProcessOptions options;
    options.executable = executable;
    options.arguments = arguments;
    // LC_ALL=C keeps the tools' messages untranslated, whatever language the parent process runs
    // in.
    options.environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"LC_ALL", "C"}};
    options.input = input;
    options.output = ProcessOptions::Output::Merged;
    options.timeout = commandTimeLimit;
    options.killGrace = commandKillGrace;

    ProcessResult result = runProcess(options);
    // A child ended by a signal reports the signal's number (15 for SIGTERM), so a timeout shows
    // up as a non-zero status and not as an exception of its own.
    return CommandResult{static_cast<std::int32_t>(result.status()),
                         trimWhiteSpaceAndNewlines(repairUtf8(result.output))};
}

std::string checked(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::optional<Bytes>& input) {
    CommandResult result = run(executable, arguments, input);
    if (result.status == 0) return result.text;
    throw CommandError(result.status, fs::lastPathComponent(executable) + " failed: " +
                                          prefixCharacters(result.text, descriptionCharacters));
}

std::optional<std::string> routeField(std::string_view text, std::string_view field) {
    std::size_t lineStart = 0;
    // After the last line `lineStart` becomes size + 1, which ends the loop. Equality is still
    // allowed, because substr at the very end is valid and gives an empty line.
    while (lineStart <= text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (line.empty()) continue;

        // Splitting at the first colon keeps later ones in the value, as in "gateway:
        // fe80::1%en0".
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        // Both pieces must be present: a line starting with ":" or ending right after it has none.
        if (key.empty() || value.empty()) continue;
        if (trimSpacesAndTabs(key) == field) return std::string(trimSpacesAndTabs(value));
    }
    return std::nullopt;
}

}  // namespace Command

}  // namespace tovrelin::system
