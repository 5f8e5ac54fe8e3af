/*
 * Checks the JSON layer in both directions: the exact bytes written, the texts read or refused,
 * and the strictness of typed reads on parsed values. Many tests are tables walked by a loop, with
 * a trace or streamed message that names the failing row. Written text is held against golden
 * strings, against a slow reference escaper, and against other routes to the same output (tree,
 * streamed members, Base64 in place), and is often parsed back as well. The token form is measured
 * against the tree parser, down to the text of its errors. Refusals are expected as JsonError, and
 * the reads that carry a name also look for that name or member path in the message. The refused
 * texts are a constant table shared by two tests; otherwise each test builds its own data.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"

namespace tovrelin {
namespace {

using ::testing::HasSubstr;

// --- writer ---

struct WriteCase {
    const char* name;
    Json value;
    std::string expected;
    // Rows that leave this out expect "\/"; the two "slash kept" rows pass false and expect a bare
    // "/".
    bool escapeSlashes = true;
};

// A row must work both ways, because the test also parses the expected text and compares it with
// the value. Objects are given out of order on purpose: keys z, a, m must come out as a, m, z, and
// the same holds inside nested objects. The control character row passes an explicit length of 5,
// since its first byte is NUL and would otherwise end the string at once.
std::vector<WriteCase> writeCases() {
    return {
        {"empty object", Json::object(), "{}"},
        {"empty array", Json::array(), "[]"},
        {"literals", Json::array({true, false, nullptr}), "[true,false,null]"},
        {"integers",
         Json::array({0, -1, 600, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
         "[0,-1,600,-9223372036854775808,18446744073709551615]"},
        {"nested objects sorted at every level",
         Json{{"z", {{"b", 1}, {"a", {{"y", Json::array()}, {"x", Json::object()}}}}},
              {"a", "x"},
              {"m", Json::array({Json{{"q", 1}, {"p", 2}}})}},
         R"({"a":"x","m":[{"p":2,"q":1}],"z":{"a":{"x":{},"y":[]},"b":1}})"},
        {"keys in byte order", Json{{"\xc3\xa9", 1}, {"aa", 2}, {"a", 3}, {"_", 4}, {"B", 5}, {"", 6}},
         "{\"\":6,\"B\":5,\"_\":4,\"a\":3,\"aa\":2,\"\xc3\xa9\":1}"},
        {"quote and backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other control characters", std::string("\x00\x01\x0b\x1a\x1f", 5), R"("\u0000\u0001\u000b\u001a\u001f")"},
        {"delete and space stay raw", "\x7f \x20", "\"\x7f  \""},
        {"slash escaped", "a/b//", R"("a\/b\/\/")"},
        {"slash in a key escaped", Json{{"a/b", "c/d"}}, R"({"a\/b":"c\/d"})"},
        {"slash kept", "a/b//", R"("a/b//")", false},
        {"slash in a key kept", Json{{"a/b", "c/d"}}, R"({"a/b":"c/d"})", false},
        {"Base64 with slashes", "ab+/cd/=", R"("ab+\/cd\/=")"},
        {"non-ASCII written raw", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"UTF-8 boundaries",
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
        {"line separators are not escaped", "\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
        {"doubles in members",
         Json{{"createdAt", 778000000.25}, {"expires", 600.0}, {"tiny", 1e-7}, {"negative", -2.5}},
         R"({"createdAt":778000000.25,"expires":600,"negative":-2.5,"tiny":0.0000001})"},
        {"claim-like record",
         Json{{"hostID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
              {"publicKey", "q/8+AAEC/w=="},
              {"issuedAt", 778000000.5},
              {"port", 22},
              {"routes", Json::array({"lan", "outside"})},
              {"device", {{"name", "Jo's phone"}, {"id", "abc"}}}},
         R"({"device":{"id":"abc","name":"Jo's phone"},"hostID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
         R"("issuedAt":778000000.5,"port":22,"publicKey":"q\/8+AAEC\/w==","routes":["lan","outside"]})"},
    };
}

TEST(JsonWriter, WritesGoldenBytes) {
    for (const auto& c : writeCases()) {
        SCOPED_TRACE(c.name);
        // The slash setting changes the written text but not what it reads back as: "\/" and "/"
        // both parse to "/", so one value serves for either setting.
        JsonWriteOptions options;
        options.escapeSlashes = c.escapeSlashes;
        EXPECT_EQ(writeJson(c.value, options), c.expected);
        EXPECT_EQ(toString(writeJsonBytes(c.value, options)), c.expected);
        // What we write must read back as the same value.
        EXPECT_EQ(parseJson(c.expected), c.value);
    }
}

// Shortest means the fewest digits that still read back as the same double, and fixed means that
// no exponent is used however long the text grows: 1e21 takes 22 digits and 1e-7 becomes
// 0.0000001. Whole numbers carry no ".0", so 600.0 is written as 600.
TEST(JsonWriter, FormatsDoublesInShortestFixedNotation) {
    struct Case {
        double value;
        const char* expected;
    };
    // The last two rows share one text because 9007199254740993 lies just past 2^53, where doubles
    // are 2 apart; the literal itself already rounds to 9007199254740992. The sum 0.1 + 0.2 needs
    // 17 digits, as a shorter text would read back as a neighbouring double.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},  // the sign survives, as in the platform encoder
        {1.0, "1"},
        {600.0, "600"},
        {-600.0, "-600"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {4.35, "4.35"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {1e-7, "0.0000001"},
        {1e-10 / 3.0, "0.000000000033333333333333335"},
        {778000000.25, "778000000.25"},
        {778000000.3333333, "778000000.3333333"},
        {666666666.6666666, "666666666.6666666"},
        {123456789.123, "123456789.123"},
        {1e21, "1000000000000000000000"},
        {9007199254740992.0, "9007199254740992"},
        {9007199254740993.0, "9007199254740992"},
    };
    // The formatter is called directly and through the writer, so the two cannot drift apart, for
    // example by the writer giving whole doubles a ".0".
    for (const auto& c : cases) {
        EXPECT_EQ(formatJsonDouble(c.value), c.expected) << c.expected;
        EXPECT_EQ(writeJson(Json(c.value)), c.expected) << c.expected;
    }
    // The extremes still come out in fixed notation and read back.
    EXPECT_EQ(formatJsonDouble(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
    // The largest double is about 1.7976931348623157e308, which in fixed notation is 309 digits.
    // Checking the length, the 17 leading digits and the value read back pins it down without
    // depending on which digits fill the rest.
    std::string largest = formatJsonDouble(std::numeric_limits<double>::max());
    EXPECT_EQ(largest.size(), 309u);
    EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
    EXPECT_EQ(std::strtod(largest.c_str(), nullptr), std::numeric_limits<double>::max());
}

TEST(JsonWriter, RefusesWhatJsonCannotHold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The sign of a NaN is a bit of its own, so both NaNs are tried beside both infinities.
    for (double value : {nan, -nan, infinity, -infinity}) {
        EXPECT_THROW(formatJsonDouble(value), JsonError);
        EXPECT_THROW(writeJson(Json(value)), JsonError);
        // The bad number sits in an array inside two objects, after a good element: the refusal
        // has to come out of nested containers even though part of the text may already have been
        // produced.
        EXPECT_THROW(writeJson(Json{{"a", {{"b", Json::array({1, value})}}}}), JsonError);
    }
    // Raw binary has no JSON form and must not be written in some makeshift one. Bytes meant for
    // output go through base64Json instead, which JsonBase64Bytes checks.
    EXPECT_THROW(writeJson(Json::binary({1, 2, 3})), JsonError);
}

TEST(JsonWriter, RefusesInvalidUtf8) {
    const char* invalid[] = {
        "\x80",              // continuation byte without a lead
        "a\xbf",             // same, after ASCII
        "\xc3",              // truncated at the end
        "\xc3(",             // lead byte followed by ASCII
        "\xe2\x82",          // truncated three-byte sequence
        "\xe2\x82(",         // broken three-byte sequence
        "\xf0\x9f\x98",      // truncated four-byte sequence
        "\xc0\xaf",          // overlong "/"
        "\xc1\xbf",          // overlong
        "\xe0\x80\xaf",      // overlong
        "\xe0\x9f\xbf",      // overlong
        "\xf0\x80\x80\xaf",  // overlong
        "\xf0\x8f\xbf\xbf",  // overlong
        "\xed\xa0\x80",      // high surrogate
        "\xed\xbf\xbf",      // low surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xf5\x80\x80\x80",  // above U+10FFFF
        "\xf8\x88\x80\x80\x80",
        "\xfe",
        "\xff",
    };
    // Each text is tried as a whole value, as a key, and between other characters deep in a tree.
    // The last placement changes the fault for truncated sequences: "\xc3" ends the string in the
    // first form, but is followed by "y" in the third, so both the end check and the continuation
    // check are exercised.
    for (const char* text : invalid) {
        // PrintToString shows the bytes as escapes, since the raw text is not valid UTF-8 and
        // could garble the test log.
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_THROW(writeJson(Json(text)), JsonError);
        EXPECT_THROW(writeJson(Json{{text, 1}}), JsonError);
        EXPECT_THROW(writeJson(Json::array({"ok", Json{{"k", std::string("x") + text + "y"}}})), JsonError);
    }
}

// Dates and other doubles must survive a write and a read bit for bit, and never use an exponent
// (the devices rebuild signed bytes from the values).
TEST(JsonWriter, DoublesRoundTripBitForBit) {
    // The fixed seed repeats the same numbers on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937_64 random(0x5eed1234);
    std::uniform_real_distribution<double> dates(-1e9, 3e9);
    // Scaling by 10^-30 to 10^30 adds values with long runs of zeros before or after their digits,
    // which the plain date range does not reach.
    std::uniform_int_distribution<int> exponents(-30, 30);
    for (int i = 0; i < 60000; ++i) {
        double value = 0;
        switch (i % 3) {
            case 0: value = std::bit_cast<double>(random()); break;  // any bit pattern
            case 1: value = dates(random); break;                    // seconds of a date
            case 2: value = dates(random) * std::pow(10.0, exponents(random)); break;
        }
        // An arbitrary bit pattern can be a NaN or an infinity; the formatter refuses those, so
        // they are skipped rather than counted as failures.
        if (!std::isfinite(value)) continue;
        std::string text = formatJsonDouble(value);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        double back = std::strtod(text.c_str(), nullptr);
        // The bits are compared because == would hide a lost sign: -0.0 == 0.0 is true, yet their
        // patterns differ.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
        if (value != 0) {  // a reader sees "-0" as the integer 0, which is the same number
            // A whole double is written without a point and can come back from the parser as an
            // integer. Reading it through jsonNumber turns it into a double again before the
            // comparison.
            ASSERT_EQ(jsonNumber(parseJson(writeJson(Json{{"d", value}}))["d"]), value) << text;
        }
    }
}

// --- parser ---

// Written member by member without a tree, a value is the tree's bytes, under either slash
// setting, behind what the buffer already held.
TEST(JsonWriter, StreamedValueIsTheTreesBytes) {
    // Forty 0xff bytes encode to 53 slashes followed by "w==", so nearly each character of this
    // member needs a backslash when slashes are escaped and none does otherwise.
    const Bytes picture(40, 0xff);  // Base64 "////..."
    Json tree = Json::object();
    tree["a/b"] = Json::array({1, -2, std::numeric_limits<std::uint64_t>::max(), 0.5, true, nullptr});
    tree["bytes"] = base64Json(picture);
    tree["empty"] = Json::array();
    tree["nested"] = Json::object({{"k", Json::object()}, {"l", Json::array({Json::object(), Json::array()})}});
    tree["s"] = "x/y\"\u00e9\n";
    // The members are named in the byte order in which the tree writes its keys: a/b, bytes,
    // empty, nested, s. A member added to the tree has to be added here at its sorted place, or
    // the bytes will differ.
    auto stream = [&](JsonWriter& out) {
        out.beginObject();
        out.key("a/b");
        out.beginArray();
        out.integer(1);
        out.integer(-2);
        out.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
        out.number(0.5);
        out.boolean(true);
        out.value(nullptr);
        out.endArray();
        // For a name with nothing to escape, plainKey must give the same bytes as key; the other
        // names here go through key, including "a/b", whose slash depends on the options.
        out.plainKey("bytes");
        out.base64(picture);
        out.key("empty");
        out.beginArray();
        out.endArray();
        out.key("nested");
        out.beginObject();
        out.key("k");
        out.beginObject();
        out.endObject();
        out.key("l");
        // A finished tree can be dropped in as one value among streamed ones, and the commas and
        // brackets around it must still come out as the tree writes them.
        out.value(Json::array({Json::object(), Json::array()}));
        out.endObject();
        out.key("s");
        out.string("x/y\"\u00e9\n");
        out.endObject();
    };
    for (bool escapeSlashes : {true, false}) {
        SCOPED_TRACE(escapeSlashes);
        JsonWriteOptions options;
        options.escapeSlashes = escapeSlashes;
        Bytes written = toBytes("head");
        appendJsonWritten(written, stream, options);
        EXPECT_EQ(toString(written), "head" + writeJson(tree, options));
    }
    // An error raised inside the callback has to reach the caller of appendJsonWritten. What the
    // buffer holds after a refusal is not checked, so callers should not read a promise into this
    // test.
    Bytes refused;
    EXPECT_THROW(appendJsonWritten(refused, [](JsonWriter& out) { out.string("\xff"); }), JsonError);
    EXPECT_THROW(appendJsonWritten(refused, [](JsonWriter& out) { out.number(std::nan("")); }), JsonError);
}

TEST(JsonParser, AcceptsOneValueWithSurroundingWhiteSpace) {
    // The extra parentheses around the expected value keep the commas inside its braces from being
    // taken as further macro arguments.
    EXPECT_EQ(parseJson(" {\"a\" : [1, 2.5, \"x\"]} \n"), (Json{{"a", Json::array({1, 2.5, "x"})}}));
    EXPECT_EQ(parseJson("\"bare\""), Json("bare"));
    EXPECT_EQ(parseJson("17"), Json(17));
    EXPECT_EQ(parseJson(R"("a\/b")"), Json("a/b"));
    EXPECT_EQ(parseJson(R"("\u00e9\ud83d\ude00")"), Json("\xc3\xa9\xf0\x9f\x98\x80"));
    Bytes bytes = toBytes(R"({"k":true})");
    EXPECT_EQ(parseJson(ByteView(bytes)), (Json{{"k", true}}));
}

const char* const kRefusedTexts[] = {
    "",
    "   ",
    "{} x",
    "{}{}",
    "1 2",
    "[1,]",
    "{\"a\":1,}",
    "{'a':1}",
    "{a:1}",
    "01",
    "1.",
    ".5",
    "+1",
    "0x10",
    "NaN",
    "Infinity",
    "-Infinity",
    "1e400",
    "tru",
    "True",
    "\"unterminated",
    "\"tab\tinside\"",
    "\"\\x41\"",
    "\"\\ud800\"",
    "\"\xff\"",
    "\"\xc0\xaf\"",
    "// note\n1",
    "[1] // note",
    "/* note */ 1",
};

TEST(JsonParser, RefusesAnythingButExactlyOneValue) {
    for (const char* text : kRefusedTexts) {
        EXPECT_THROW(parseJson(text), JsonError) << text;
    }
    // This text cannot join the table: as a plain C string it would end at the NUL and read as a
    // valid 1. The explicit length of 2 makes the NUL part of the input, where it counts as
    // something after the value.
    EXPECT_THROW(parseJson(std::string_view("1\0", 2)), JsonError);
}

TEST(JsonParser, LimitsNestingDepth) {
    // Builds depth openings, the number 1 and depth closings, so a depth of 3 with brackets gives
    // [[[1]]].
    auto nested = [](int depth, const char* open, const char* close) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += "1";
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    // The limit is pinned exactly for arrays, with 512 levels accepted and 513 refused. For
    // objects the test tries 511 and 100000, so it does not fix their edge.
    EXPECT_NO_THROW(parseJson(nested(512, "[", "]")));
    EXPECT_NO_THROW(parseJson(nested(511, "{\"a\":", "}")));
    EXPECT_THROW(parseJson(nested(513, "[", "]")), JsonError);
    // At this depth a reader that recursed without a limit could run out of stack; the outcome has
    // to be an ordinary JsonError.
    EXPECT_THROW(parseJson(nested(100000, "[", "]")), JsonError);
    EXPECT_THROW(parseJson(nested(100000, "{\"a\":", "}")), JsonError);
    // Brackets inside strings are text, not nesting.
    std::string brackets(5000, '[');
    // The 5000 brackets are far beyond the limit if counted. The escaped quote then checks that
    // the string is not thought to end there, since the "[" after it would be taken for real
    // nesting.
    EXPECT_EQ(parseJson("[\"" + brackets + "\\\"[\"]"), Json::array({brackets + "\"["}));
}

// The flat form reads every text as the tree does and refuses every other text with the same error.
TEST(JsonTokens, ReadAndRefuseAsTheTree) {
    auto nested = [](int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
    // These texts are picked where two readers could part ways: a leading byte order mark, a name
    // given twice, an escaped name, integers at and just past the 64-bit limits, nesting on both
    // sides of the limit, a trailing NUL, and escapes late in a long string. The refused texts are
    // appended below.
    std::vector<std::string> texts = {
        " {\"a\" : [1, 2.5, \"x\"]} \n",
        "\xef\xbb\xbf[true,false,null]",
        R"({"b":{"c":[[],{}]},"a":"plain"})",
        R"({"a":1,"a":2,"b":{"x":[1],"x":null}})",
        R"("a\/b\u00e9\ud83d\ude00\n")",
        R"({"k\u0069nd":"escaped name"})",
        "[-9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809,-0,1e-7,2.0]",
        "1e308",
        "\"\xc3\xa9 \xf0\x9f\x98\x80\"",
        nested(512),
        nested(513),
        std::string("1\0", 2),
        "[\"" + std::string(100, 'x') + "\\\"\", \"" + std::string(40, '/') + "\"]",
        R"(["\/", "a\/b\/", "\/\/x", {"k\/": "v\/"}, "a\/\n"])",
    };
    texts.insert(texts.end(), std::begin(kRefusedTexts), std::end(kRefusedTexts));
    // One object serves for all the texts, including those that follow a refusal, so
    // parseJsonTokens must leave nothing over from an earlier parse.
    JsonTokens tokens;
    for (const std::string& text : texts) {
        // The name is cut to 80 characters because the nested texts run to more than a thousand.
        SCOPED_TRACE(text.substr(0, 80));
        std::string treeError, tokensError;
        Json tree;
        try {
            tree = parseJson(text);
        } catch (const JsonError& error) {
            treeError = error.what();
        }
        try {
            parseJsonTokens(text, tokens);
        } catch (const JsonError& error) {
            tokensError = error.what();
        }
        // An empty string stands for success, so this one comparison catches a text that just one
        // side refuses as well as two different messages.
        EXPECT_EQ(tokensError, treeError);
        if (treeError.empty() && tokensError.empty()) {
            EXPECT_EQ(tokens.tree(), tree);
            // The tree's own types, not just equal values: 2.0 stays a double, big integers unsigned.
            EXPECT_EQ(tokens.tree().dump(), tree.dump());
        }
    }
}

// A string value whose only escapes are "\/" stays where it is in the text, as written, so that a
// picture's Base64 is not copied to be read; any other escape gives the value as before.
TEST(JsonTokens, StringsWithOnlyEscapedSlashesStayAsWritten) {
    const std::string text = R"({"a\/b": "Zm9v\/w==", "c": "x\/\n", "d": "plain"})";
    JsonTokens tokens;
    parseJsonTokens(text, tokens);
    // Tells whether a view points into the buffer of text itself rather than at a copy. Tokens
    // that do so are valid only as long as that buffer, so text has to outlive them and stay
    // unchanged.
    auto inText = [&](std::string_view view) {
        return view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size();
    };
    // Tokens: the object, then each name and its value.
    ASSERT_EQ(tokens.size(), 7u);
    EXPECT_EQ(tokens[1].text, "a/b");  // names are read as their value
    EXPECT_TRUE(tokens[2].slashesEscaped);
    EXPECT_EQ(tokens[2].text, "Zm9v\\/w==");
    EXPECT_TRUE(inText(tokens[2].text));
    // The "\n" in this value cannot stay as written, so the whole string is decoded, its "\/"
    // included, and the flag is off. A reader of text must look at the flag first: when it is set,
    // the backslashes are still there.
    EXPECT_FALSE(tokens[4].slashesEscaped);
    EXPECT_EQ(tokens[4].text, "x/\n");
    EXPECT_FALSE(tokens[6].slashesEscaped);
    EXPECT_TRUE(inText(tokens[6].text));
    EXPECT_EQ(tokens.tree(), parseJson(text));
    // The decoder takes the text with its backslashes still in place: "Zm9v" gives "foo" and
    // "\/w==" gives the byte 0xff.
    EXPECT_EQ(base64DecodeJsonText(tokens[2].text), (Bytes{'f', 'o', 'o', 0xff}));
}

// Escaping one byte at a time, as the writer's block paths must agree with.
std::string escapedByteByByte(std::string_view text, bool escapeSlashes) {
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
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Strings long enough for the block paths, with every kind of byte that needs attention at every
// offset within and across blocks: written as byte-by-byte escaping writes them, read back whole.
TEST(JsonStrings, LongStringsWithSpecialsAtEveryOffset) {
    const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+ABCDEFGHIJ";  // 72 bytes
    // The pairs at the end put two escapes side by side, in both orders for slash and backslash,
    // so that handling one cannot swallow or double the next. The multi-byte characters must pass
    // through whole even where a block ends in the middle of them.
    const char* specials[] = {"/",  "\"",  "\\", "\n", "\x01", "\x1f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                              "//", "\\/", "/\\"};
    for (const char* special : specials) {
        // The upper bound is inclusive, so the special is also placed right after the last byte of
        // the first run.
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string text = plain;
            text.insert(at, special);
            text += plain;  // a second run, so one more block follows
            for (bool escapeSlashes : {true, false}) {
                const std::string written = writeJson(Json(text), {.escapeSlashes = escapeSlashes});
                ASSERT_EQ(written, escapedByteByByte(text, escapeSlashes)) << special << " at " << at;
                ASSERT_EQ(parseJson(written), Json(text)) << special << " at " << at;
                // Appending behind three existing bytes must leave them alone and add just what
                // writeJson returns.
                Bytes appended = toBytes("[x]");
                appendJson(appended, Json(text), {.escapeSlashes = escapeSlashes});
                ASSERT_EQ(toString(appended), "[x]" + written);
            }
        }
    }
    // Escapes the writer never makes are read in long text too, wherever they fall.
    for (const char* escape : {"\\u0041", "\\ud83d\\ude00", "\\t", "\\\\/", "\\/\\/"}) {
        const std::string expected = parseJson(std::string("\"") + escape + "\"").get<std::string>();
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string raw = plain;
            raw.insert(at, escape);
            std::string text = plain;
            text.insert(at, expected);
            ASSERT_EQ(parseJson("\"" + raw + plain + "\""), Json(text + plain)) << escape << " at " << at;
        }
    }
    // And faults stay faults there.
    for (const char* fault : {"\xff", "\xc3", "\xed\xa0\x80", "\t", "\\x", "\\ud800", "\\udc00x"}) {
        for (std::size_t at = 0; at <= plain.size(); at += 7) {
            std::string raw = plain;
            raw.insert(at, fault);
            ASSERT_THROW(parseJson("\"" + raw + plain + "\""), JsonError) << fault << " at " << at;
        }
    }
    ASSERT_THROW(writeJson(Json(plain + "\xff" + plain)), JsonError);
    ASSERT_THROW(parseJson("\"" + plain + plain), JsonError);  // never closed
}

// Bytes written as Base64 in place give exactly the text of their Base64 string, at every length
// around the encoder's block sizes and with slashes escaped or not; they exist for writing only.
TEST(JsonBase64Bytes, WriteAsTheirBase64String) {
    std::mt19937 random(11);
    for (std::size_t size : {0u,  1u,  2u,  3u,  23u, 24u, 27u, 28u, 29u,  51u,   52u,
                             53u, 55u, 56u, 57u, 76u, 77u, 80u, 81u, 100u, 1000u, 65537u}) {
        Bytes bytes(size);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        // Bytes 3 to 8 start on a group of three, so these six 0xff bytes become exactly eight
        // slashes in the Base64 text. The size check keeps the fill inside the buffer.
        if (size > 10) std::fill(bytes.begin() + 3, bytes.begin() + 9, 0xff);  // a run of slashes
        for (bool escapeSlashes : {true, false}) {
            SCOPED_TRACE(testing::Message() << size << (escapeSlashes ? " escaped" : " plain"));
            const JsonWriteOptions options{.escapeSlashes = escapeSlashes};
            ASSERT_EQ(writeJson(base64Json(bytes), options), writeJson(Json(base64Encode(bytes)), options));
            // The bytes stand once between two members and once as an array element, so the
            // quotes, commas and brackets around text written in place are compared too.
            const Json inPlace{{"a", 1}, {"data", base64Json(bytes)}, {"z", Json::array({base64Json(bytes)})}};
            const Json asText{{"a", 1}, {"data", base64Encode(bytes)}, {"z", Json::array({base64Encode(bytes)})}};
            ASSERT_EQ(writeJson(inPlace, options), writeJson(asText, options));
            // The trip is one way in type: what was put in as bytes is read back as a Base64
            // string, so the result equals asText.
            ASSERT_EQ(parseJson(writeJson(inPlace, options)), asText);
        }
    }
    // A typed Base64 read expects a string, so a tree built with base64Json has to be written and
    // parsed before its bytes can be read.
    EXPECT_THROW(jsonBase64(base64Json(Bytes{1, 2, 3})), JsonError);
    // Carrying a subtype does not make other binary values writable.
    EXPECT_THROW(writeJson(Json::binary({1, 2, 3}, 7)), JsonError);
}

// --- strict typed reads ---

enum class Kind { String, Integer, Port, Number, Bool, Base64, Uuid };

// One text read as one kind. Refused rows leave expected at null, which the test does not look at
// for them.
struct ReadCase {
    const char* json;
    Kind kind;
    bool accepted;
    Json expected = nullptr;  // as a JSON value, compared after the read
};

// Turns the result of each typed read back into a Json, so that one table can hold rows of
// different kinds. The name "v" passed to each read is what the test later looks for in the error
// message.
Json readAs(Kind kind, const Json& value) {
    switch (kind) {
        case Kind::String: return jsonString(value, "v");
        // The whole signed 64-bit range is allowed here, so refusals come from the type, a
        // fraction or the 64-bit limits; Port adds a narrow range on top.
        case Kind::Integer:
            return jsonInteger(value, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max(), "v");
        case Kind::Port: return jsonInteger(value, 1, 65535, "v");
        case Kind::Number: return jsonNumber(value, "v");
        case Kind::Bool: return jsonBool(value, "v");
        // Decoding and encoding again lets the bytes be compared as text in the table.
        case Kind::Base64: return base64Encode(jsonBase64(value, "v"));
        case Kind::Uuid: return jsonUuid(value, "v").string();
    }
    // Each enumerator returns above; this line just gives the function a result on the path after
    // the switch.
    return nullptr;
}

TEST(JsonRead, TypedValuesAreStrict) {
    // Integer reads go by value, not spelling: 3.0 and 1e2 are accepted, while 3.5 is not, nor is
    // 9223372036854775808, one above the signed maximum. Booleans and numbers never stand in for
    // each other. "AAF=" is refused although it has the right length and alphabet: the last two
    // bits of F are not used by the two bytes it encodes and must be zero, as in "AAE=".
    const ReadCase cases[] = {
        {R"("x")", Kind::String, true, "x"},
        {R"("")", Kind::String, true, ""},
        {"1", Kind::String, false},
        {"true", Kind::String, false},
        {"null", Kind::String, false},
        {R"(["x"])", Kind::String, false},
        {R"({"x":1})", Kind::String, false},

        {"3", Kind::Integer, true, 3},
        {"-3", Kind::Integer, true, -3},
        {"3.0", Kind::Integer, true, 3},
        {"-0.0", Kind::Integer, true, 0},
        {"1e2", Kind::Integer, true, 100},
        {"9223372036854775807", Kind::Integer, true, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", Kind::Integer, true, std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", Kind::Integer, false},
        {"18446744073709551615", Kind::Integer, false},
        {"18446744073709551616", Kind::Integer, false},
        {"9.3e18", Kind::Integer, false},
        {"-9.3e18", Kind::Integer, false},
        {"1e300", Kind::Integer, false},
        {"3.5", Kind::Integer, false},
        {"-0.5", Kind::Integer, false},
        {"1e-300", Kind::Integer, false},
        {R"("3")", Kind::Integer, false},
        {"true", Kind::Integer, false},
        {"false", Kind::Integer, false},
        {"null", Kind::Integer, false},
        {"[3]", Kind::Integer, false},

        {"1", Kind::Port, true, 1},
        {"65535", Kind::Port, true, 65535},
        {"22.0", Kind::Port, true, 22},
        {"0", Kind::Port, false},
        {"-1", Kind::Port, false},
        {"65536", Kind::Port, false},
        {"65535.5", Kind::Port, false},
        {"18446744073709551615", Kind::Port, false},

        {"2.5", Kind::Number, true, 2.5},
        {"7", Kind::Number, true, 7.0},
        {"-7", Kind::Number, true, -7.0},
        {"18446744073709551615", Kind::Number, true, 18446744073709551615.0},
        {"1e308", Kind::Number, true, 1e308},
        {R"("2.5")", Kind::Number, false},
        {"true", Kind::Number, false},
        {"false", Kind::Number, false},
        {"null", Kind::Number, false},
        {"[]", Kind::Number, false},

        {"true", Kind::Bool, true, true},
        {"false", Kind::Bool, true, false},
        {"1", Kind::Bool, false},
        {"0", Kind::Bool, false},
        {"1.0", Kind::Bool, false},
        {R"("true")", Kind::Bool, false},
        {"null", Kind::Bool, false},

        {R"("AAEC")", Kind::Base64, true, "AAEC"},
        {R"("AAE=")", Kind::Base64, true, "AAE="},
        {R"("")", Kind::Base64, true, ""},
        {R"("q\/8=")", Kind::Base64, true, "q/8="},
        {R"("AAF=")", Kind::Base64, false},
        {R"("AAE")", Kind::Base64, false},
        {R"("AA-_")", Kind::Base64, false},
        {R"("AA E=")", Kind::Base64, false},
        {"1", Kind::Base64, false},
        {"null", Kind::Base64, false},

        {R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")", Kind::Uuid, true, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")", Kind::Uuid, true, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {R"("E621E1F8C36C495A93FC0C247A3E6E5F")", Kind::Uuid, false},
        {R"("")", Kind::Uuid, false},
        {"1", Kind::Uuid, false},
        {"null", Kind::Uuid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json) + " as kind " + std::to_string(int(c.kind)));
        Json value = parseJson(c.json);
        if (c.accepted) {
            Json read = readAs(c.kind, value);
            EXPECT_EQ(read, c.expected);
            // Json compares 3 and 3.0 as equal, so the value check above would miss a wrong number
            // type. The text "3.0" read as an integer must give an integer, and "7" read as a
            // number must give a double.
            EXPECT_EQ(read.type() == Json::value_t::number_float, c.expected.type() == Json::value_t::number_float);
        } else {
            try {
                readAs(c.kind, value);
                ADD_FAILURE() << "accepted";
            } catch (const JsonError& error) {
                // The space after the name makes sure the message speaks of the value by its name,
                // not that a word merely ends or begins with v.
                EXPECT_THAT(error.what(), HasSubstr("v "));
            }
        }
    }
}

TEST(JsonRead, NonFiniteValuesBuiltInCodeAreRefused) {
    // Parsing cannot deliver these, as texts such as NaN and 1e400 are refused, so the values are
    // put straight into a Json.
    for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(jsonNumber(Json(value)), JsonError);
        EXPECT_THROW(jsonInteger(Json(value)), JsonError);
        // The reader refers to the Json it is given, and the temporary here lives until the end of
        // this whole expression, which is long enough for the read.
        EXPECT_THROW(JsonObjectReader(Json{{"n", value}}).optionalNumber("n"), JsonError);
    }
}

class JsonObjectReaderTest : public ::testing::Test {
protected:
    // Holds members that read well beside ones made to fail: a null, an array with a number among
    // strings, and an inner port that is the string "22" where the outer one is the number 22.
    // None of the tests reads "unknown", whose presence must not disturb the other reads.
    Json record = parseJson(R"({
        "name": "desk pc", "port": 22, "ratio": 0.5, "on": true, "key": "AAE=", "id": "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
        "nothing": null, "tags": ["a", "b"], "mixed": ["a", 1], "list": [1, 2],
        "inner": {"port": "22", "deeper": {"flag": 1}},
        "unknown": {"whatever": [1, 2, 3]}
    })");
    // Has to stay below record: members are initialised in the order of declaration, and the
    // reader refers to record rather than to a copy. The second argument begins the paths in error
    // messages, as in host.inner.port.
    JsonObjectReader reader{record, "host"};
};

TEST_F(JsonObjectReaderTest, ReadsPresentMembers) {
    EXPECT_EQ(reader.string("name"), "desk pc");
    EXPECT_EQ(reader.integer("port", 1, 65535), 22);
    EXPECT_EQ(reader.number("ratio"), 0.5);
    // A number read takes an integer member as well, giving 22.0 for the same port that was read
    // as an integer above.
    EXPECT_EQ(reader.number("port"), 22.0);
    EXPECT_TRUE(reader.boolean("on"));
    EXPECT_EQ(reader.base64("key"), (Bytes{0x00, 0x01}));
    EXPECT_EQ(reader.uuid("id").string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(reader.stringArray("tags"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(reader.array("list").size(), 2u);
    EXPECT_EQ(reader.object("inner").object("deeper").integer("flag"), 1);
    EXPECT_EQ(reader.object("inner").path(), "host.inner");
    EXPECT_EQ(reader.optionalString("name"), "desk pc");
    EXPECT_EQ(reader.optionalInteger("port"), 22);
    EXPECT_EQ(reader.optionalNumber("ratio"), 0.5);
    EXPECT_EQ(reader.optionalBoolean("on"), true);
    EXPECT_EQ(reader.optionalBase64("key"), (Bytes{0x00, 0x01}));
    EXPECT_TRUE(reader.optionalUuid("id"));
    EXPECT_TRUE(reader.optionalObject("inner"));
    // Arrays come back as a pointer, with nullptr for an absent one, so the optional form is
    // compared with a pointer here.
    EXPECT_NE(reader.optionalArray("tags"), nullptr);
    EXPECT_TRUE(reader.has("name"));
    // The addresses are compared, so an equal copy would fail: json() must hand back the very
    // object the reader was given.
    EXPECT_EQ(&reader.json(), &record);
}

TEST_F(JsonObjectReaderTest, MissingAndNullAreAbsentOnlyForOptionalGetters) {
    // A member that is null is treated exactly like one that is not there, so both names go
    // through the same checks. Optional getters report this with an empty result, the required
    // ones by throwing.
    for (const char* key : {"absent", "nothing"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(reader.has(key));
        EXPECT_EQ(reader.optionalValue(key), nullptr);
        EXPECT_EQ(reader.optionalString(key), std::nullopt);
        EXPECT_EQ(reader.optionalInteger(key), std::nullopt);
        EXPECT_EQ(reader.optionalNumber(key), std::nullopt);
        EXPECT_EQ(reader.optionalBoolean(key), std::nullopt);
        EXPECT_EQ(reader.optionalBase64(key), std::nullopt);
        EXPECT_EQ(reader.optionalUuid(key), std::nullopt);
        EXPECT_FALSE(reader.optionalObject(key));
        EXPECT_EQ(reader.optionalArray(key), nullptr);

        std::string name = std::string("host.") + key;
        // Runs one required getter and expects a message with the full path, such as host.absent.
        // It takes any callable, so each getter can be passed as a small lambda whatever it
        // returns.
        auto expectMissing = [&](auto read) {
            try {
                read();
                ADD_FAILURE() << "accepted";
            } catch (const JsonError& error) {
                EXPECT_THAT(error.what(), HasSubstr(name));
            }
        };
        expectMissing([&] { reader.value(key); });
        expectMissing([&] { reader.string(key); });
        expectMissing([&] { reader.integer(key); });
        expectMissing([&] { reader.number(key); });
        expectMissing([&] { reader.boolean(key); });
        expectMissing([&] { reader.base64(key); });
        expectMissing([&] { reader.uuid(key); });
        expectMissing([&] { reader.object(key); });
        expectMissing([&] { reader.array(key); });
        expectMissing([&] { reader.stringArray(key); });
    }
}

TEST_F(JsonObjectReaderTest, WrongTypesAreRefusedWithTheMemberPath) {
    struct Case {
        // Each lambda has a type of its own; std::function lets them share one array and drops the
        // values the getters return.
        std::function<void()> read;
        const char* path;
    };
    // Optional getters are listed beside the required ones because optional covers absence alone:
    // a member that is present with the wrong type or range is still refused. The two range rows
    // miss the port, 22, by one on either side (23 and up, then 21 and below). An array element is
    // named by its index from zero, so the number in "mixed" is host.mixed[1].
    const Case cases[] = {
        {[&] { reader.string("port"); }, "host.port"},
        {[&] { reader.optionalString("port"); }, "host.port"},
        {[&] { reader.integer("ratio"); }, "host.ratio"},
        {[&] { reader.optionalInteger("ratio"); }, "host.ratio"},
        {[&] { reader.integer("port", 23, 65535); }, "host.port"},
        {[&] { reader.optionalInteger("port", 1, 21); }, "host.port"},
        {[&] { reader.integer("on"); }, "host.on"},
        {[&] { reader.number("on"); }, "host.on"},
        {[&] { reader.optionalNumber("name"); }, "host.name"},
        {[&] { reader.boolean("port"); }, "host.port"},
        {[&] { reader.optionalBoolean("port"); }, "host.port"},
        {[&] { reader.base64("name"); }, "host.name"},
        {[&] { reader.optionalBase64("port"); }, "host.port"},
        {[&] { reader.uuid("name"); }, "host.name"},
        {[&] { reader.optionalUuid("key"); }, "host.key"},
        {[&] { reader.object("tags"); }, "host.tags"},
        {[&] { reader.optionalObject("name"); }, "host.name"},
        {[&] { reader.array("inner"); }, "host.inner"},
        {[&] { reader.optionalArray("name"); }, "host.name"},
        {[&] { reader.stringArray("mixed"); }, "host.mixed[1]"},
        {[&] { reader.stringArray("name"); }, "host.name"},
        {[&] { reader.object("inner").integer("port"); }, "host.inner.port"},
        {[&] { reader.object("inner").object("deeper").boolean("flag"); }, "host.inner.deeper.flag"},
        {[&] { reader.object("inner").object("deeper").string("gone"); }, "host.inner.deeper.gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            c.read();
            ADD_FAILURE() << "accepted";
        } catch (const JsonError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.path));
        }
    }
}

TEST(JsonObjectReader, RefusesValuesThatAreNotObjects) {
    for (const char* text : {"[]", "null", "1", "\"x\"", "true"}) {
        Json value = parseJson(text);
        // The braces matter: with parentheses this statement would declare a new variable called
        // value instead of building a reader from the existing one.
        EXPECT_THROW(JsonObjectReader{value}, JsonError) << text;
        try {
            JsonObjectReader reader(value, "endpoint");
            ADD_FAILURE() << text;
        } catch (const JsonError& error) {
            EXPECT_THAT(error.what(), HasSubstr("endpoint"));
        }
    }
    Json top = Json{{"a", 1}};
    EXPECT_EQ(JsonObjectReader(top).integer("a"), 1);
    try {
        JsonObjectReader(top).string("a");
        ADD_FAILURE();
    } catch (const JsonError& error) {
        // With no name given, the path starts at the member itself. Checking the beginning of the
        // message rules out a stray prefix such as a leading dot.
        EXPECT_THAT(error.what(), ::testing::StartsWith("a "));
    }
}

}  // namespace
}  // namespace tovrelin
