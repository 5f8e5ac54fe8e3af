// Fuzz target: the JSON parser and writer and the Base64 codec, which work on whole blocks, held
// against plain references. The first byte picks the input kind:
//   0: JSON text; ours must accept exactly what nlohmann-json accepts (minus a raw NUL byte and
//      nesting beyond 512 levels, which we refuse), with the same value, and what it accepts must
//      come back whole through the writer;
//   1: Base64 text; the strict decoder must accept exactly what a byte-at-a-time strict decoder
//      accepts, with the same bytes, and so must the reader of Base64 as a JSON string holds it
//      (slashes written "\\/");
//   2: bytes; encoding (plain, and in place as JSON text) must match a byte-at-a-time encoder;
//   3: a string to write; it must be refused exactly when it is not UTF-8, and otherwise be
//      written as byte-at-a-time escaping writes it, and read back;
//   4: a JSON object read member by member through every strict getter of JsonObjectReader, each
//      held against what its rule says it must accept (and refusing only with JsonError);
//   5: bytes and text for Base64url (no padding), held against a byte-at-a-time codec;
//   6: a JSON value written into a buffer that already holds bytes (appendJson), which must equal
//      the plain writer's text, and its numbers through the shortest double form.

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "base/uuid.h"

using namespace tovrelin;

namespace {

// Runs one check per input, chosen by the first byte, and compares the library's result with that
// of a slow routine written here or with nlohmann-json. A disagreement goes to mismatch, which
// prints a label and aborts, so the fuzzer sees a crash and keeps the input. The slow routines
// build on one another: the Base64 pair also serves the Base64url check and the reader check, and
// the escaping routine judges both plain strings and Base64 written in place. A JsonError counts
// as a refusal where a check catches it; elsewhere an exception leaves the entry point and ends
// the run too. No state is carried from one input to the next.
[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
}

// A symbol's index here is its 6-bit value. referenceDecode searches the array with strchr, so it
// relies on the terminating NUL of the literal.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs up to three bytes into the top of a 24-bit group and cuts it into four 6-bit indexes;
// bytes that are not there leave zero bits and turn the last symbols into "=". The single byte
// 0x4d gives the group 0x4d0000, indexes 19 and 16, and so "TQ==". Empty input gives empty text.
std::string referenceEncode(ByteView bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= std::uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= bytes[i + 2];
        text.push_back(kAlphabet[group >> 18 & 63]);
        text.push_back(kAlphabet[group >> 12 & 63]);
        text.push_back(i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=');
        text.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
    }
    return text;
}

// Reads four symbols at a time into a 24-bit group and takes one to three bytes from it. Bytes are
// pushed before the canonical test, which does no harm because a refusal discards the whole
// result. Empty text is accepted and gives an empty Bytes, which is not the same as nullopt.
std::optional<Bytes> referenceDecode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group. Anywhere else "="
            // falls through to the alphabet search, which does not contain it, and the text is
            // refused.
            if (c == '=' && last && k >= 2) {
                ++padding;
                values[k] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;  // a symbol after padding
            // strchr also matches the terminator, so a NUL in the text would be found at index 64
            // and pass as a symbol; it is ruled out before the search.
            const char* found = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
            if (found == nullptr) return std::nullopt;
            values[k] = static_cast<int>(found - kAlphabet);
        }
        const std::uint32_t group = std::uint32_t(values[0]) << 18 | std::uint32_t(values[1]) << 12 |
                                    std::uint32_t(values[2]) << 6 | std::uint32_t(values[3]);
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
        // Canonical: the bits no byte takes must be zero.
        if (padding == 2 && (group & 0xffff) != 0) return std::nullopt;
        // With one "=" the group carries two bytes, and its low 8 bits must be zero. "TWE=" gives
        // 0x4d6100 and is accepted; "TWF=" gives 0x4d6140, the same two bytes with a stray bit,
        // and is refused.
        if (padding == 1 && (group & 0xff) != 0) return std::nullopt;
    }
    return bytes;
}

// Takes the sequence length from the lead byte, gathers the scalar value from the continuation
// bytes, and then checks its range. Stray continuation bytes, the leads 0xc0 and 0xc1 and those
// above 0xf4 get length 0 and are refused at once. Empty text is valid.
bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xc2 && lead <= 0xdf ? 2
                             : lead >= 0xe0 && lead <= 0xef ? 3
                             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                            : 0;
        // The length test comes before the continuation bytes are read, so a sequence cut off by
        // the end of the text is refused without reading past it.
        if (length == 0 || i + length > text.size()) return false;
        // The shift leaves just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for
        // three, 0x07 for four. For e2 82 ac the value grows from 0x2 to 0x82 to 0x20ac.
        std::uint32_t scalar = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            scalar = scalar << 6 | (next & 0x3f);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // The lead byte alone does not rule these out: e0 80 80 is an overlong form of 0, ed a0 80
        // is the surrogate 0xd800, and f4 90 80 80 is 0x110000, past the last scalar value.
        if (scalar < kSmallest[length] || scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

std::string referenceEscape(std::string_view text, bool escapeSlashes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += escapeSlashes ? "\\/" : "/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative
                // there, fall below 0x20 and be escaped as control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[static_cast<unsigned char>(c) >> 4];
                    out += kHex[c & 0x0f];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Counts nested containers: a scalar has depth 0, [] has 1 and [[1]] has 2. An object contributes
// the depth of its member values.
int depthOf(const Json& value) {
    if (!value.is_array() && !value.is_object()) return 0;
    int deepest = 0;
    for (const Json& element : value) deepest = std::max(deepest, depthOf(element));
    return deepest + 1;
}

// Parses the same text three times: as a tree, flat, and with nlohmann-json. The tree result or
// its error message is kept first because the flat form is judged against it, and the tree is then
// judged against the reference.
void checkJson(std::string_view text) {
    std::optional<Json> ours;
    std::string oursError;
    try {
        ours = parseJson(text);
    } catch (const JsonError& error) {
        oursError = error.what();
    }
    // The flat form accepts the same texts, gives the same values and the same errors.
    JsonTokens tokens;
    try {
        parseJsonTokens(text, tokens);
        if (!ours) mismatch("the flat form accepted what the tree refuses");
        // Compares the dumped texts because nlohmann-json's == treats the integer 1 and the double
        // 1.0 as equal, while they dump as "1" and "1.0". Reading ours here is valid because
        // mismatch on the line before does not return.
        if (tokens.tree().dump() != ours->dump()) mismatch("the flat form read another value");
    } catch (const JsonError& error) {
        if (error.what() != oursError) mismatch("the flat form refused otherwise");
    }
    std::optional<Json> reference;
    try {
        // Json::exception covers syntax errors as well as out-of-range numbers such as 1e999;
        // either way the reference stays empty and our parser has to refuse the text too.
        reference = Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
    }
    // The order matters: depthOf reads the reference value, so it must exist first. A depth of
    // exactly 512 is still accepted, and 513 is not.
    const bool referenceAccepts = reference && text.find('\0') == std::string_view::npos && depthOf(*reference) <= 512;
    if (ours.has_value() != referenceAccepts)
        mismatch(ours ? "accepted what the reference refuses" : "refused valid JSON");
    if (!ours) return;
    if (*ours != *reference) mismatch("parsed another value");
    // Both spellings of the slash must read back to the same value. The writer is called outside a
    // try block, so a refusal to write a value that was just parsed ends the run as well.
    for (bool escapeSlashes : {true, false}) {
        if (parseJson(writeJson(*ours, {.escapeSlashes = escapeSlashes})) != *ours)
            mismatch("write and read changed it");
    }
}

// The text as a JSON string holds it when only its slashes may be escaped: none when a backslash
// stands before anything else.
std::optional<std::string> referenceWithoutSlashEscapes(std::string_view text) {
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\\') {
            // The end of the text is tested before the next character is read, so a trailing
            // backslash is refused. For "\/" the index then moves on to the slash, which the
            // common append below copies.
            if (at + 1 == text.size() || text[at + 1] != '/') return std::nullopt;
            ++at;
        }
        plain += text[at];
    }
    return plain;
}

// The optionals are compared whole, so both sides must refuse or both must give the same bytes. As
// JSON text, "\/\/8=" becomes "//8=" and must give ff ff. Text with a different escape has no
// plain form, and the reader must refuse it.
void checkBase64Text(std::string_view text) {
    if (base64Decode(text) != referenceDecode(text)) mismatch("Base64 decoding differs");
    const auto plain = referenceWithoutSlashEscapes(text);
    if (base64DecodeJsonText(text) != (plain ? referenceDecode(*plain) : std::nullopt)) {
        mismatch("Base64 read from JSON text differs");
    }
}

// The writer must give the encoded text in quotes with its slashes escaped or not as asked, which
// is what referenceEscape makes of the separately encoded text.
void checkBytes(ByteView bytes) {
    const std::string text = base64Encode(bytes);
    if (text != referenceEncode(bytes)) mismatch("Base64 encoding differs");
    if (base64Decode(text) != Bytes(bytes.begin(), bytes.end())) mismatch("Base64 round trip");
    for (bool escapeSlashes : {true, false}) {
        if (writeJson(base64Json(bytes), {.escapeSlashes = escapeSlashes}) != referenceEscape(text, escapeSlashes)) {
            mismatch("Base64 written in place differs");
        }
    }
}

// Builds the Json value directly from the bytes instead of parsing them, so invalid UTF-8 reaches
// the writer and its own check is what gets tested.
void checkString(std::string_view text) {
    for (bool escapeSlashes : {true, false}) {
        std::optional<std::string> written;
        try {
            written = writeJson(Json(std::string(text)), {.escapeSlashes = escapeSlashes});
        } catch (const JsonError&) {
        }
        if (written.has_value() != validUtf8(text)) mismatch("UTF-8 check differs");
        if (!written) continue;
        if (*written != referenceEscape(text, escapeSlashes)) mismatch("escaping differs");
        if (parseJson(*written) != Json(std::string(text))) mismatch("string did not come back");
    }
}

// --- mode 4: the strict readers ---

template <class F>
auto attempt(F&& read) -> std::optional<decltype(read())> {
    // Just JsonError turns into nullopt; another exception type passes through. The result is
    // stored in an optional, which cannot hold a reference, so a getter returning one has to be
    // wrapped to give a pointer or a copy.
    try {
        return read();
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// Expects 36 characters in groups of 8-4-4-4-12 hex digits. Either letter case passes, and the
// version and variant digits are not looked at.
bool uuidShaped(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison covers both errors: a dash missing at 8, 13, 18 or 23, and a dash at
        // another position.
        if (dash != (text[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Says which integer, if any, a getter must return for a value and an inclusive range. A double
// counts when it is whole, so 2.0 reads as 2 and 2.5 is refused; types other than numbers are
// refused.
std::optional<std::int64_t> referenceInteger(const Json& value, std::int64_t min, std::int64_t max) {
    std::int64_t result = 0;
    // nlohmann-json reports unsigned values as integers too, so they are excluded here and get
    // their own branch, where a value above the int64 maximum is refused instead of wrapping.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        result = value.get<std::int64_t>();
    } else if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        result = std::int64_t(number);
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        // The limits are exact powers of two. -2^63 fits an int64 and is allowed, while 2^63 does
        // not; the int64 maximum itself has no exact double and would round up to 2^63, hence >=
        // on the upper side. The test must precede the cast, which is undefined outside that
        // range.
        if (!std::isfinite(number) || std::trunc(number) != number || number < -0x1p63 || number >= 0x1p63) {
            return std::nullopt;
        }
        result = std::int64_t(number);
    } else {
        return std::nullopt;
    }
    if (result < min || result > max) return std::nullopt;
    return result;
}

// One member through every getter, plain and optional. `value` is null for a missing member.
void checkMember(const JsonObjectReader& reader, const std::string& key, const Json* value, std::int64_t min,
                 std::int64_t max) {
    // A JSON null is treated as a missing member throughout, so the getters must behave the same
    // for both.
    const bool present = value != nullptr && !value->is_null();
    if (reader.has(key) != present) mismatch("has");
    if ((reader.optionalValue(key) != nullptr) != present) mismatch("optionalValue");
    if (attempt([&] { return &reader.value(key); }).has_value() != present) mismatch("value");

    // Each getter's plain form accepts exactly what `accepts` says of a present value; its optional
    // form gives nothing for an absent one and otherwise the same.
    auto both = [&](const char* what, bool accepts, const std::function<void()>& plain,
                    const std::function<bool()>& optionalGivesValue) {
        // Wrong values are reported inside `plain` itself through mismatch, which aborts, so the
        // flag set here records nothing but whether the getter threw.
        bool plainRead = true;
        try {
            plain();
        } catch (const JsonError&) {
            plainRead = false;
        }
        if (plainRead != (present && accepts)) mismatch(what);
        // Holds three outcomes: empty when the getter threw, false when it gave nothing, true when
        // it gave a value. An absent member must give false, and an empty optional also differs
        // from false, so throwing is a mismatch there. A present member of the wrong type must
        // throw and not read as absent.
        std::optional<bool> optionalRead;
        try {
            optionalRead = optionalGivesValue();
        } catch (const JsonError&) {
        }
        if (!present) {
            if (optionalRead != false) mismatch(what);
        } else if (optionalRead.has_value() != accepts || (optionalRead && !*optionalRead)) {
            mismatch(what);
        }
    };
    // A null Json stands in for an absent member, so the type tests below can use v without
    // checking a pointer, and each of them is false for it.
    const Json absent;
    const Json& v = present ? *value : absent;
    both(
        "string", v.is_string(),
        [&] {
            const std::string read = reader.string(key);
            if (read != v.get<std::string>()) mismatch("string value");
        },
        [&] { return reader.optionalString(key).has_value(); });
    const auto integer = referenceInteger(v, min, max);
    both(
        "integer", integer.has_value(),
        [&] {
            const std::int64_t read = reader.integer(key, min, max);
            if (read != *integer) mismatch("integer value");
        },
        [&] { return reader.optionalInteger(key, min, max).has_value(); });
    both(
        "number", v.is_number(),
        [&] {
            const double number = reader.number(key);
            if (v.is_number_float() && number != v.get<double>()) mismatch("number value");
        },
        [&] { return reader.optionalNumber(key).has_value(); });
    both(
        "boolean", v.is_boolean(),
        [&] {
            const bool read = reader.boolean(key);
            if (read != v.get<bool>()) mismatch("boolean value");
        },
        [&] { return reader.optionalBoolean(key).has_value(); });
    // The temporary string lives until the end of this full expression, and the decoded Bytes own
    // their data, so nothing here points into it afterwards.
    const auto base64 = v.is_string() ? referenceDecode(v.get<std::string>()) : std::nullopt;
    both(
        "base64", base64.has_value(),
        [&] {
            const Bytes read = reader.base64(key);
            if (read != *base64) mismatch("base64 value");
        },
        [&] { return reader.optionalBase64(key).has_value(); });
    both(
        "uuid", v.is_string() && uuidShaped(v.get<std::string>()),
        [&] {
            const Uuid uuid = reader.uuid(key);
            std::string text = v.get<std::string>();
            // Uuid::string() is expected in upper case whatever case the member used, so the input
            // is raised before the comparison.
            for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (uuid.string() != text) mismatch("uuid value");
        },
        [&] { return reader.optionalUuid(key).has_value(); });
    both(
        "object", v.is_object(), [&] { (void)reader.object(key); },
        [&] { return reader.optionalObject(key).has_value(); });
    both(
        "array", v.is_array(), [&] { (void)reader.array(key); }, [&] { return reader.optionalArray(key) != nullptr; });
    // An empty array counts as all strings and must read as an empty list; a single element of
    // another type, null included, makes the whole read fail.
    bool allStrings = v.is_array();
    if (allStrings) {
        for (const Json& element : v) allStrings = allStrings && element.is_string();
    }
    // stringArray has no optional form.
    const auto strings = attempt([&] { return reader.stringArray(key); });
    if (strings.has_value() != (present && allStrings)) mismatch("stringArray");
    if (strings && strings->size() != v.size()) mismatch("stringArray size");
}

// The first two bytes pick the integer bounds and the rest is the JSON text, so shorter input has
// nothing to test. Text that does not parse is dropped here, since there is no object to read.
void checkReaders(ByteView input) {
    if (input.size() < 2) return;
    // Two bytes choose the integer range the getters are asked for.
    static const std::int64_t bounds[] = {
        std::numeric_limits<std::int64_t>::min(), -1, 0, 1, 255, 65535, std::numeric_limits<std::int32_t>::max(),
        std::numeric_limits<std::int64_t>::max()};
    std::int64_t min = bounds[input[0] % std::size(bounds)];
    std::int64_t max = bounds[input[1] % std::size(bounds)];
    // The picks are independent and may come in the wrong order: bytes 4 and 1 choose 255 and -1,
    // which become the range -1 to 255. Equal picks leave a range of one value.
    if (min > max) std::swap(min, max);
    const std::string_view text(reinterpret_cast<const char*>(input.data() + 2), input.size() - 2);
    std::optional<Json> parsed;
    try {
        parsed = parseJson(text);
    } catch (const JsonError&) {
        return;
    }
    if (!parsed->is_object()) {
        // The lambda returns the path by value, so the string is copied before the temporary
        // reader goes away. A non-object must make the constructor throw, which leaves the
        // optional empty.
        if (attempt([&] { return JsonObjectReader(*parsed).path(); })) mismatch("reader of a non-object");
        return;
    }
    // The reader keeps a pointer to the parsed object, so `parsed` has to stay alive and unchanged
    // while the members are checked.
    const JsonObjectReader reader(*parsed, "root");
    for (const auto& [key, value] : parsed->items()) {
        checkMember(reader, key, &value, min, max);
        // Goes one level down, so that a reader obtained from another reader is tested as well as
        // one built directly.
        if (value.is_object()) {
            const JsonObjectReader inner = reader.object(key);
            for (const auto& [innerKey, innerValue] : value.items())
                checkMember(inner, innerKey, &innerValue, min, max);
        }
    }
    checkMember(reader, "\x01missing", nullptr, min, max);
}

// --- mode 5: Base64url ---

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Derives the text from the standard encoding by dropping the padding and swapping the two symbols
// that differ. The bytes fb ff encode as "+/8=" and become "-_8".
std::string referenceUrl(ByteView bytes) {
    std::string text = referenceEncode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

std::optional<Bytes> referenceUrlDecode(std::string_view text) {
    std::string standard;
    for (char c : text) {
        // The standard symbols and padding have to be refused before the mapping, because
        // afterwards "+" and a mapped "-" could not be told apart.
        if (c == '+' || c == '/' || c == '=') return std::nullopt;
        standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    // A single left-over symbol carries 6 bits, too few for a byte. Remainders of 2 and 3 are
    // padded back to a full group, and referenceDecode then applies its canonical test, so "TR" is
    // refused just as "TR==" is.
    if (standard.size() % 4 == 1) return std::nullopt;
    while (standard.size() % 4 != 0) standard.push_back('=');
    return referenceDecode(standard);
}

// Uses the input twice: as bytes that must survive encoding and decoding, and as text that is
// mostly not valid and must be accepted or refused as the reference does.
void checkBase64Url(ByteView input) {
    const std::string text = base64UrlEncode(input);
    if (text != referenceUrl(input)) mismatch("Base64url encoding differs");
    if (text.find_first_not_of(kUrlAlphabet) != std::string::npos) mismatch("Base64url alphabet");
    if (base64UrlDecode(text) != Bytes(input.begin(), input.end())) mismatch("Base64url round trip");
    const std::string_view asText(reinterpret_cast<const char*>(input.data()), input.size());
    if (base64UrlDecode(asText) != referenceUrlDecode(asText)) mismatch("Base64url decoding differs");
}

// --- mode 6: writing into a buffer, and numbers ---

void checkWriters(std::string_view text) {
    std::optional<Json> parsed;
    try {
        parsed = parseJson(text);
    } catch (const JsonError&) {
        return;
    }
    for (bool escapeSlashes : {true, false}) {
        const JsonWriteOptions options{.escapeSlashes = escapeSlashes};
        const std::string plain = writeJson(*parsed, options);
        // The four bytes already in the buffer show that appending keeps what is there and starts
        // right after it.
        Bytes buffer = toBytes(std::string_view("head"));
        appendJson(buffer, *parsed, options);
        if (std::string(buffer.begin(), buffer.end()) != "head" + plain) mismatch("appendJson differs from writeJson");
        if (writeJsonBytes(*parsed, options) != toBytes(plain)) mismatch("writeJsonBytes differs");
    }
    // A std::function is used so that the lambda can call itself; it captures itself by reference,
    // which holds because it is called only inside this function.
    std::function<void(const Json&)> numbers = [&](const Json& value) {
        if (value.is_number_float()) {
            const double number = value.get<double>();
            const std::string shortest = formatJsonDouble(number);
            if (shortest.find_first_of("eE") != std::string::npos) mismatch("exponent in a double");
            if (std::strtod(shortest.c_str(), nullptr) != number) mismatch("double did not read back");
            // A whole double must be written without a decimal point, as in 600 -> "600".
            if (number == std::trunc(number) && shortest.find('.') != std::string::npos)
                mismatch(".0 on a whole double");
        }
        // Iterating over an object yields its member values, so one loop reaches the numbers in
        // arrays and objects alike.
        if (value.is_structured()) {
            for (const Json& element : value) numbers(element);
        }
    };
    numbers(*parsed);
}

}  // namespace

// Input without a selector byte is ignored. The modulo maps each possible byte to one of the seven
// checks, so 7 selects the same one as 0. The text is a view into the fuzzer's buffer with no
// terminating NUL, and the checks must go by its size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 7) {
        case 0: checkJson(text); break;
        case 1: checkBase64Text(text); break;
        case 2: checkBytes(ByteView(data + 1, size - 1)); break;
        case 3: checkString(text); break;
        case 4: checkReaders(ByteView(data + 1, size - 1)); break;
        case 5: checkBase64Url(ByteView(data + 1, size - 1)); break;
        case 6: checkWriters(text); break;
    }
    return 0;
}
