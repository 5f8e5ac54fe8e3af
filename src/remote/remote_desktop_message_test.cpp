/*
 * Pins the JSON wire form of RemoteDesktopMessage from both sides: which texts decode, what is
 * refused and with which error, and the exact bytes that leave. The tree path (parseJson with
 * fromJson, and encodeJson) serves as the reference. The faster paths, decode and frame, must
 * match it on every table entry, error text included. Most tests walk a table of named cases, so a
 * new rule is usually one more row. The tests share no mutable state and can run in any order.
 */
#include "remote/remote_desktop_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>

#include "base/base64.h"
#include "remote/remote_desktop_error.h"
#include "remote/remote_desktop_framer.h"
#include "remote/testing/remote_desktop_decode_outcome.h"

namespace tovrelin::remote {
namespace {

using Kind = RemoteDesktopMessage::Kind;

// Lower case on purpose: decoding takes it, while encoding writes UUIDs in upper case, so expected
// output below spells the same id as 6B0E5C1A-.... Comparing encoded text with this constant
// directly would fail.
const char* const kId = "6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b";

// Parses the text and then sets "id", replacing one the text already holds. Cases about a missing
// or bad id, and the one whose text is an array, therefore have to go through parseJson alone.
Json withId(const char* json) {
    Json value = parseJson(json);
    value["id"] = kId;
    return value;
}

// Ties three things together for each kind: its wire name, its numeric value and its decoding
// inside a message. A renamed or reordered enumerator fails here.
TEST(RemoteDesktopMessageTest, KindsTravelAsTheirNames) {
    // The position in this list is the expected enumerator value: "ack" stands at index 5, so
    // Kind::ack must cast to 5. A kind inserted in the middle of the enum has to be inserted at
    // the same place here.
    const char* const names[] = {
        "hello",          "ready",
        "frameRequest",   "frame",
        "input",          "ack",
        "failure",        "displaysRequest",
        "displays",       "clipboardRead",
        "clipboardWrite", "clipboardText",
        "streamStart",    "streamStarted",
        "videoFrame",     "streamAck",
        "streamKeyframe", "streamStop",
        "audioStart",     "audioStop",
        "audioFrame",     "hostStateRequest",
        "hostState",      "unlockRequest",
        "cursor",
    };
    // Comes before the loop because the loop walks this list, not the enum. A kind added to the
    // enum but not here would otherwise go unnoticed.
    ASSERT_EQ(std::size(names), RawValues<Kind>::names.size());
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        auto kind = fromRawValue<Kind>(names[i]);
        // Has to be fatal, as the next lines dereference the optional. It also ends the test, so
        // names after a failing one are not tried.
        ASSERT_TRUE(kind);
        EXPECT_EQ(static_cast<std::size_t>(*kind), i);  // declaration order
        Json json = withId("{}");
        json["kind"] = names[i];
        EXPECT_EQ(RemoteDesktopMessage::fromJson(json).kind, *kind);
    }
    // Names match by exact case, and an empty name is no kind rather than the first one.
    EXPECT_FALSE(fromRawValue<Kind>("Hello"));
    EXPECT_FALSE(fromRawValue<Kind>(""));
}

// An optional field that was never set leaves no key at all, not a null. The expected text also
// fixes that keys come in alphabetical order, "id" before "kind", and that the id is written in
// upper case.
TEST(RemoteDesktopMessageTest, NewMessageWritesOnlyKindAndId) {
    Uuid id = *Uuid::parse(kId);
    RemoteDesktopMessage message(Kind::streamStarted, id);
    EXPECT_EQ(message.encodeJson(), R"({"id":"6B0E5C1A-92D4-4F7E-8A3B-1C2D3E4F5A6B","kind":"streamStarted"})");
}

// ackFrame builds the frame from an id alone, so it has to stay byte for byte what the general
// path gives, header included. Random ids put different hex digits at each position; a change to
// how messages or ids are written must reach both paths.
TEST(RemoteDesktopMessageTest, AckFrameIsTheAckMessagesFrame) {
    for (int n = 0; n < 8; ++n) {
        const Uuid id = Uuid::random();
        EXPECT_EQ(RemoteDesktopMessage::ackFrame(id), RemoteDesktopMessage(Kind::ack, id).frame());
    }
}

// Rules of the tree reader, fromJson, on its own. Most of them return in the next test as whole
// texts, where decode is held to the same answer.
TEST(RemoteDesktopMessageTest, DecodingRules) {
    struct Case {
        const char* name;
        const char* json;  // "id" is added unless the case is about it
        // False leaves the text as it is, which the cases on a missing, null or malformed id and
        // the array case need.
        bool addId;
        bool decodes;
    };
    // The numeric rows sit on the edges of each field's type. Width is signed 64-bit, so
    // 9223372036854775808 (2^63) is one too many; streamSequence is unsigned 64-bit and takes
    // 18446744073709551615 but not 2^64; selectedDisplayID is unsigned 32-bit and ends at
    // 4294967295. A number written as 640.0 counts as an integer, 1.5 does not. Null in an
    // optional field means absent, but null for the id is refused.
    const Case cases[] = {
        {"kind and id", R"({"kind":"ack"})", true, true},
        {"id in lower case", R"({"kind":"ack"})", true, true},
        {"id missing", R"({"kind":"ack"})", false, false},
        {"id null", R"({"kind":"ack","id":null})", false, false},
        {"id not a UUID", R"({"kind":"ack","id":"6b0e5c1a92d44f7e8a3b1c2d3e4f5a6b"})", false, false},
        {"kind missing", R"({})", true, false},
        {"unknown kind", R"({"kind":"reboot"})", true, false},
        {"kind as number", R"({"kind":3})", true, false},
        {"unknown key ignored", R"({"kind":"ack","futureField":{"a":[1,2]}})", true, true},
        {"width null", R"({"kind":"frame","width":null})", true, true},
        {"integral double width", R"({"kind":"frame","width":640.0})", true, true},
        {"fractional width", R"({"kind":"frame","width":1.5})", true, false},
        {"width as text", R"({"kind":"frame","width":"640"})", true, false},
        {"width beyond 64 bits", R"({"kind":"frame","width":9223372036854775808})", true, false},
        {"negative stream sequence", R"({"kind":"streamAck","streamSequence":-1})", true, false},
        {"largest stream sequence", R"({"kind":"streamAck","streamSequence":18446744073709551615})", true, true},
        {"stream sequence beyond 64 bits", R"({"kind":"streamAck","streamSequence":18446744073709551616})", true,
         false},
        {"largest display id", R"({"kind":"frame","selectedDisplayID":4294967295})", true, true},
        {"display id beyond 32 bits", R"({"kind":"frame","selectedDisplayID":4294967296})", true, false},
        {"negative display id", R"({"kind":"frame","selectedDisplayID":-1})", true, false},
        {"bool as number", R"({"kind":"hello","control":1})", true, false},
        {"bool as text", R"({"kind":"hello","control":"true"})", true, false},
        {"image not Base64", R"({"kind":"frame","image":"abc"})", true, false},
        {"image with a line break", R"({"kind":"frame","image":"AAAA\nAAAA"})", true, false},
        {"geometry not a UUID", R"({"kind":"frame","geometryID":"nope"})", true, false},
        {"timings value as text", R"({"kind":"streamAck","clientTimings":{"decode":"1"}})", true, false},
        {"timings as array", R"({"kind":"streamAck","clientTimings":[1]})", true, false},
        {"frame edges with a fraction", R"({"kind":"ready","frameEdges":[2048,2560.5]})", true, false},
        {"codec list with a number", R"({"kind":"hello","videoCodecs":["h264",1]})", true, false},
        {"display without name", R"({"kind":"displays","displays":[{"id":1,"width":1,"height":1}]})", true, false},
        {"cursor without shape", R"({"kind":"cursor","cursor":{}})", true, false},
        {"video without parameter sets",
         R"({"kind":"videoFrame","video":{"data":"","keyframe":true,"width":1,"height":1}})", true, false},
        {"input with unknown kind",
         R"({"kind":"input","input":{"kind":"pinch","geometryID":"6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b","points":[]}})",
         true, false},
        {"not an object", R"([])", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the expectations below, so a typing error in a case's JSON fails the test
        // instead of passing as the expected refusal.
        Json json = c.addId ? withId(c.json) : parseJson(c.json);
        if (c.decodes) {
            EXPECT_NO_THROW(RemoteDesktopMessage::fromJson(json));
        } else {
            // The type matters: callers tell an undecodable message by JsonError, so a refusal by
            // another exception type fails here too.
            EXPECT_THROW(RemoteDesktopMessage::fromJson(json), JsonError);
        }
    }

    // Neither the null width nor the unknown "x" is remembered, so encoding the decoded message
    // gives back just the kind and the id.
    RemoteDesktopMessage nullWidth = RemoteDesktopMessage::fromJson(withId(R"({"kind":"frame","width":null,"x":1})"));
    EXPECT_FALSE(nullWidth.width);
    EXPECT_EQ(nullWidth.encodeJson(), R"({"id":"6B0E5C1A-92D4-4F7E-8A3B-1C2D3E4F5A6B","kind":"frame"})");
    // Checks the value and not just that it decodes: 2^64-1 has no exact double, so a reader that
    // passed it through one would round it to 2^64.
    EXPECT_EQ(RemoteDesktopMessage::fromJson(withId(R"({"kind":"streamAck","streamSequence":18446744073709551615})"))
                  .streamSequence,
              std::numeric_limits<std::uint64_t>::max());
    // Escaped and plain slashes read alike.
    EXPECT_EQ(RemoteDesktopMessage::decode(
                  toBytes(R"({"id":"6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b","kind":"hello","token":"a\/b/c"})"))
                  .token,
              "a/b/c");
}

// decode reads the common messages without building a tree; every text must still give what the
// tree reader gives, the same message or the same error.
TEST(RemoteDesktopMessageTest, DecodeReadsEveryTextAsTheTreeReader) {
    // Members are spliced in as raw text instead of being set on a tree, because a tree could not
    // hold what many cases are about: duplicate keys, escaped key names, broken syntax and the
    // order of members.
    const std::string id = std::string(R"("id":")") + kId + R"(")";
    const std::string geometry = std::string(R"("geometryID":")") + kId + R"(")";
    // Wraps the given members into an input message that is otherwise complete, so that a refusal
    // can come only from those members. They must not begin or end with a comma.
    auto input = [&](const std::string& members) {
        return R"({"kind":"input",)" + id + R"(,"input":{)" + members + "}}";
    };
    const std::string point = R"("points":[{"x":0.25,"y":1}])";
    // Put after "[0" in the last case, this makes an unknown member of 3001 values, which has to
    // be skipped without changing the outcome.
    std::string manyZeros;
    for (int i = 0; i < 3000; ++i) manyZeros += ",0";
    // A picture of 48 KiB as it arrives: its slashes escaped, read where it lies.
    std::string picture;
    // Three bytes of 0xfb encode as "+/v7", so one character in four is a slash. 49,152 bytes give
    // 16,384 such groups without padding: 65,536 characters, growing to 81,920 once each slash is
    // escaped. Dropping the final character, as the "cut short" case does, leaves a length that is
    // not a multiple of four and so is no valid Base64.
    for (char c : base64Encode(Bytes(49'152, 0xfb))) picture += c == '/' ? std::string("\\/") : std::string(1, c);
    // The second parameter set has an escaped slash as well, so short Base64 members meet the same
    // unescaping as the large one. The data must be given as JSON string content, already escaped.
    auto video = [&](const std::string& data) {
        return R"({"kind":"videoFrame",)" + id + R"(,"video":{"data":")" + data +
               R"(","keyframe":true,"parameterSets":["Z2Q=","\/w=="],"width":1,"height":60}})";
    };
    struct Case {
        std::string name;
        // The whole message as it would arrive; unlike in DecodingRules, nothing is added to it.
        std::string text;
        bool decodes;
    };
    // With duplicate members the last one counts, and an earlier one must not cause a refusal even
    // if it is bad: "width":"a" followed by "width":null decodes with no width. The reverse, a
    // good id followed by "nope", is refused. So a reader may not throw on a bad value until it
    // knows that no later one replaces it. Base64 must be canonical: in "AAAAAWc=" the two spare
    // bits of "c" (28, 011100) are zero, while "d" (29, 011101) leaves one set, so "AAAAAWd=" is
    // refused.
    const Case cases[] = {
        {"scroll",
         input(R"("kind":"scroll",)" + geometry + "," + point +
               R"(,"deltaY":-12.5,"deltaX":3,"scrollPhase":"changed")"),
         true},
        {"click with a count", input(R"("kind":"click",)" + geometry + "," + point + R"(,"clickCount":2)"), true},
        {"integral double count", input(R"("kind":"click",)" + geometry + "," + point + R"(,"clickCount":2.0)"), true},
        {"fractional count", input(R"("kind":"click",)" + geometry + "," + point + R"(,"clickCount":2.5)"), false},
        {"count beyond 64 bits",
         input(R"("kind":"click",)" + geometry + "," + point + R"(,"clickCount":9223372036854775808)"), false},
        {"lowest count", input(R"("kind":"click",)" + geometry + "," + point + R"(,"clickCount":-9223372036854775808)"),
         true},
        {"drag with a phase", input(R"("kind":"drag",)" + geometry + "," + point + R"(,"dragPhase":"began")"), true},
        {"unknown drag phase", input(R"("kind":"drag",)" + geometry + "," + point + R"(,"dragPhase":"lifted")"), false},
        {"key", input(R"("kind":"key",)" + geometry + R"(,"points":[],"key":"escape")"), true},
        {"key as a number", input(R"("kind":"key",)" + geometry + R"(,"points":[],"key":1)"), false},
        {"text with escapes",
         input(R"("kind":"text",)" + geometry + R"(,"points":[],"text":"a\"b\\\u00e9\ud83d\ude00\u0000\n")"), true},
        {"text not UTF-8",
         input(R"("kind":"text",)" + geometry + R"(,"points":[],"text":")" + std::string("\xff") + R"(")"), false},
        {"chord",
         input(R"("kind":"keyChord",)" + geometry +
               R"(,"points":[],"chord":{"keyCode":9,"command":true,"option":false,"control":false,"shift":true})"),
         true},
        {"chord key code beyond 16 bits",
         input(R"("kind":"keyChord",)" + geometry +
               R"(,"points":[],"chord":{"keyCode":65536,"command":true,"option":false,"control":false,"shift":true})"),
         false},
        {"chord flag as a number",
         input(R"("kind":"keyChord",)" + geometry +
               R"(,"points":[],"chord":{"keyCode":9,"command":1,"option":false,"control":false,"shift":true})"),
         false},
        {"chord flag null",
         input(R"("kind":"keyChord",)" + geometry +
               R"(,"points":[],"chord":{"keyCode":9,"command":null,"option":false,"control":false,"shift":true})"),
         false},
        {"optional fields null",
         input(R"("kind":"move",)" + geometry + "," + point +
               R"(,"deltaY":null,"text":null,"key":null,"chord":null,"clickCount":null)"),
         true},
        {"later duplicate wins",
         input(R"("kind":"text","kind":"move",)" + geometry + "," + point + R"(,"deltaY":1,"deltaY":null)"), true},
        {"later duplicate point member wins",
         input(R"("kind":"move",)" + geometry + R"(,"points":[{"x":"a","x":0.5,"y":0,"z":[]}])"), true},
        {"escaped member names", input(R"("k\u0069nd":"move",)" + geometry + "," + point), true},
        {"unknown members ignored",
         input(R"("kind":"move",)" + geometry + "," + point + R"(,"force":{"a":[1,{"b":null}]})"), true},
        {"point not an object", input(R"("kind":"move",)" + geometry + R"(,"points":[[0,1]])"), false},
        {"point member null", input(R"("kind":"move",)" + geometry + R"(,"points":[{"x":0,"y":null}])"), false},
        {"point as text", input(R"("kind":"move",)" + geometry + R"(,"points":[{"x":"0","y":0}])"), false},
        {"points null", input(R"("kind":"move",)" + geometry + R"(,"points":null)"), false},
        {"points an object", input(R"("kind":"move",)" + geometry + R"(,"points":{})"), false},
        {"points missing", input(R"("kind":"move",)" + geometry), false},
        {"geometry not a UUID", input(R"("kind":"move","geometryID":"x",)" + point), false},
        {"unknown input kind", input(R"("kind":"pinch",)" + geometry + "," + point), false},
        {"input kind missing", input(geometry + "," + point), false},
        {"input not an object", R"({"kind":"input",)" + id + R"(,"input":[]})", false},
        {"input null", R"({"kind":"input",)" + id + R"(,"input":null})", true},
        {"input beside another field",
         R"({"kind":"input",)" + id + R"(,"token":"t","input":{"kind":"move",)" + geometry + "," + point + "}}", true},
        {"bad field beside an input",
         R"({"kind":"input",)" + id + R"(,"width":1.5,"input":{"kind":"move",)" + geometry + "," + point + "}}", false},
        {"other field null", R"({"kind":"frameRequest",)" + id + R"(,"width":null,"width":2})", true},
        {"other field null at last", R"({"kind":"frameRequest",)" + id + R"(,"width":"a","width":null})", true},
        {"message kind escaped", R"({"kind":"\u0061ck",)" + id + "}", true},
        {"message kind unknown", R"({"kind":"reboot",)" + id + "}", false},
        {"id null", R"({"kind":"ack","id":null})", false},
        {"id duplicated, later bad", R"({"kind":"ack",)" + id + R"(,"id":"nope"})", false},
        {"not an object", "[]", false},
        {"not JSON", R"({"kind":"ack",)", false},
        {"hello",
         R"({"kind":"hello",)" + id +
             R"(,"token":"t\/0","screenProtocolVersion":2,"control":true,"supportsUnlock":false,"clipboard":true,"keyChords":true,"liveInput":true,"highQualityBitrate":false,"pointer":true,"localCursor":true,"acceptsUnchangedFrames":true,"videoCodecs":["h264",""],"audioCodecs":[],"maximumEdge":2560})",
         true},
        {"ready",
         R"({"kind":"ready",)" + id +
             R"(,"hostLocked":false,"canUnlock":true,"frameEdges":[2048,-1,3840.0],"videoCodec":"h264","audioCodec":"aac","selectedDisplayID":4294967295})",
         true},
        {"frame request",
         R"({"kind":"frameRequest",)" + id + R"(,)" + geometry +
             R"(,"width":1920.0,"height":-1080,"unchanged":false,"error":"x","unlockPassword":"p","clipboardText":"\u0000"})",
         true},
        {"stream acknowledgement", R"({"kind":"streamAck",)" + id + R"(,"streamSequence":18446744073709551615})", true},
        {"sequence as an integral double", R"({"kind":"streamAck",)" + id + R"(,"streamSequence":42.0})", true},
        {"sequence negative", R"({"kind":"streamAck",)" + id + R"(,"streamSequence":-1})", false},
        {"sequence fractional", R"({"kind":"streamAck",)" + id + R"(,"streamSequence":1.5})", false},
        {"sequence of 2^64", R"({"kind":"streamAck",)" + id + R"(,"streamSequence":18446744073709551616.0})", false},
        {"display beyond 32 bits", R"({"kind":"ready",)" + id + R"(,"selectedDisplayID":4294967296})", false},
        {"display negative", R"({"kind":"ready",)" + id + R"(,"selectedDisplayID":-1})", false},
        {"flag as a number", R"({"kind":"hello",)" + id + R"(,"control":1})", false},
        {"flag as text", R"({"kind":"hello",)" + id + R"(,"pointer":"true"})", false},
        {"token as a number", R"({"kind":"hello",)" + id + R"(,"token":7})", false},
        {"version fractional", R"({"kind":"hello",)" + id + R"(,"screenProtocolVersion":2.5})", false},
        {"version beyond 64 bits", R"({"kind":"hello",)" + id + R"(,"screenProtocolVersion":9223372036854775808})",
         false},
        {"codec list with null", R"({"kind":"hello",)" + id + R"(,"videoCodecs":["h264",null]})", false},
        {"codec list not a list", R"({"kind":"hello",)" + id + R"(,"videoCodecs":"h264"})", false},
        {"edges with a fraction", R"({"kind":"ready",)" + id + R"(,"frameEdges":[1,2.5]})", false},
        {"edges null", R"({"kind":"ready",)" + id + R"(,"frameEdges":null})", true},
        {"frame geometry not a UUID", R"({"kind":"frameRequest",)" + id + R"(,"geometryID":"nope"})", false},
        {"later duplicate flag wins", R"({"kind":"hello",)" + id + R"(,"control":1,"control":false})", true},
        {"later duplicate null clears", R"({"kind":"hello",)" + id + R"(,"token":"t","token":null})", true},
        {"video frame",
         R"({"kind":"videoFrame",)" + id +
             R"(,"streamSequence":7,"video":{"data":"AAAAAWc=","keyframe":true,"parameterSets":["Z0I=","aM4="],"width":96,"height":60.0}})",
         true},
        {"video without a key frame flag",
         R"({"kind":"videoFrame",)" + id +
             R"(,"video":{"data":"AAAAAWc=","keyframe":null,"parameterSets":[],"width":96,"height":60}})",
         false},
        {"video key frame flag a number",
         R"({"kind":"videoFrame",)" + id +
             R"(,"video":{"data":"","keyframe":1,"parameterSets":[],"width":96,"height":60}})",
         false},
        {"video data not canonical",
         R"({"kind":"videoFrame",)" + id +
             R"(,"video":{"data":"AAAAAWd=","keyframe":false,"parameterSets":[],"width":96,"height":60}})",
         false},
        {"video parameter set null",
         R"({"kind":"videoFrame",)" + id +
             R"(,"video":{"data":"","keyframe":false,"parameterSets":[null],"width":96,"height":60}})",
         false},
        {"video width fractional",
         R"({"kind":"videoFrame",)" + id +
             R"(,"video":{"data":"","keyframe":false,"parameterSets":[],"width":9.5,"height":60}})",
         false},
        {"video later duplicate wins",
         R"({"kind":"videoFrame",)" + id +
             R"(,"video":{"data":"!","data":"","keyframe":false,"parameterSets":[],"width":1,"height":60,"width":2}})",
         true},
        {"video not an object", R"({"kind":"videoFrame",)" + id + R"(,"video":[]})", false},
        {"audio frame", R"({"kind":"audioFrame",)" + id + R"(,"audio":{"sequence":9,"units":["IQ==","IRI="]}})", true},
        {"audio sequence negative", R"({"kind":"audioFrame",)" + id + R"(,"audio":{"sequence":-9,"units":[]}})", false},
        {"audio units missing", R"({"kind":"audioFrame",)" + id + R"(,"audio":{"sequence":9}})", false},
        {"still", R"({"kind":"frame",)" + id + "," + geometry + R"(,"width":96,"height":60,"image":"\/9j\/4A=="})",
         true},
        {"still not Base64", R"({"kind":"frame",)" + id + R"(,"image":"/9j/4A="})", false},
        {"timings", R"({"kind":"streamAck",)" + id + R"(,"clientTimings":{"decode":1.5,"b":-2,"decode":3,"":0}})",
         true},
        {"timing null", R"({"kind":"streamAck",)" + id + R"(,"clientTimings":{"decode":null}})", false},
        {"timings a list", R"({"kind":"streamAck",)" + id + R"(,"clientTimings":[1]})", false},
        {"cursor beside flat fields", R"({"kind":"cursor",)" + id + R"(,"cursor":{"shape":7},"hostLocked":true})",
         true},
        {"timings beside flat fields",
         R"({"kind":"streamAck",)" + id + R"(,"streamSequence":3,"clientTimings":{"decode":1.5}})", true},
        {"bad timings beside flat fields",
         R"({"kind":"streamAck",)" + id + R"(,"streamSequence":3,"clientTimings":{"decode":"1"}})", false},
        {"large video frame", video(picture), true},
        {"large video frame with another escape", video(picture + "\\n"), false},
        {"large video frame cut short", video(picture.substr(0, picture.size() - 1)), false},
        {"text with escaped slashes", input(R"("kind":"text",)" + geometry + R"(,"points":[],"text":"a\/b\/")"), true},
        {"thousands of unknown values",
         input(R"("kind":"move",)" + geometry + "," + point + R"(,"trail":[0)" + manyZeros + "]"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = toBytes(c.text);
        // Parsing happens inside the call, so a syntax error, as in the "not JSON" case, becomes
        // part of the outcome to compare instead of ending the test.
        const std::string tree = decodeOutcome([&] { return RemoteDesktopMessage::fromJson(parseJson(c.text)); });
        // Outcomes are strings, so a refusal has to match in its wording too, not just in the fact
        // that both readers refused.
        EXPECT_EQ(decodeOutcome([&] { return RemoteDesktopMessage::decode(bytes); }), tree);
        // Equality alone would pass if both readers were wrong in the same way. This holds the
        // reference itself to the result the case expects, and prints the outcome when it differs.
        EXPECT_EQ(tree.starts_with("refused: "), !c.decodes) << tree;
    }
}

// A flag set to false is written as false and so stays distinct from one never set: "clipboard"
// and "hostLocked" appear, while "localCursor" and "supportsUnlock", which this message leaves
// unset, do not. The assignments follow no particular order; the keys come out sorted.
TEST(RemoteDesktopMessageTest, ReadyMessageFieldsAndValues) {
    RemoteDesktopMessage ready(Kind::ready, *Uuid::parse(kId));
    ready.control = true;
    ready.hostLocked = false;
    ready.canUnlock = true;
    ready.clipboard = false;
    ready.keyChords = true;
    ready.liveInput = true;
    ready.highQualityBitrate = true;
    ready.pointer = true;
    ready.frameEdges = std::vector<std::int64_t>{2048, 2560, 3840};
    ready.videoCodec = "h264";
    ready.audioCodec = "aac";
    ready.selectedDisplayID = 69734662;
    EXPECT_EQ(
        ready.encodeJson(),
        R"({"audioCodec":"aac","canUnlock":true,"clipboard":false,"control":true,"frameEdges":[2048,2560,3840],)"
        R"("highQualityBitrate":true,"hostLocked":false,"id":"6B0E5C1A-92D4-4F7E-8A3B-1C2D3E4F5A6B","keyChords":true,)"
        R"("kind":"ready","liveInput":true,"pointer":true,"selectedDisplayID":69734662,"videoCodec":"h264"})");
}

// The viewer is not ours: every key it sends or reads must be spelled exactly so. A message with
// every field set must come back from the wire unchanged, key for key.
// A message with every field set, as a viewer or the host sends it.
Json everyFieldWire() {
    // Written in the form the encoder gives, or the round trip would not compare equal: the id is
    // in upper case, the other UUIDs are digits alone, and the Base64 is canonical. Fields
    // belonging to different kinds stand together, and the scroll input carries a text, a key and
    // a chord, because decoding checks the form of each field and not whether it suits the kind.
    return parseJson(R"({
        "kind":"hello","id":"6B0E5C1A-92D4-4F7E-8A3B-1C2D3E4F5A6B",
        "token":"t0k","screenProtocolVersion":2,"control":true,"supportsUnlock":true,"hostLocked":false,
        "canUnlock":true,"unlockPassword":"pw","clipboard":true,"keyChords":true,"liveInput":true,
        "highQualityBitrate":true,"pointer":true,"localCursor":true,
        "cursor":{"position":{"x":0.25,"y":1},"shape":7,"image":"iVBO","width":16,"height":24,"hotspotX":1.5,"hotspotY":2},
        "clipboardText":"copied","geometryID":"11111111-2222-4333-8444-555555555555","width":1920,"height":1080,
        "maximumEdge":2560,"frameEdges":[2048,2560,3840],"acceptsUnchangedFrames":true,"unchanged":false,
        "clientTimings":{"decode":12.5,"present":3},"videoCodecs":["h264"],"videoCodec":"h264",
        "video":{"data":"AAAAAWc=","keyframe":true,"parameterSets":["Z0I=","aM4="],"width":1920,"height":1080},
        "streamSequence":42,"audioCodecs":["aac"],"audioCodec":"aac",
        "audio":{"sequence":9,"units":["IQ==","IRI="]},
        "displays":[{"id":69734662,"name":"Built-in","width":1512,"height":982}],
        "selectedDisplayID":69734662,"image":"/9j/4A==",
        "input":{"kind":"scroll","geometryID":"11111111-2222-4333-8444-555555555555","points":[{"x":0.5,"y":0.5}],
                 "deltaY":-12,"text":"hi","key":"paste","deltaX":3,"scrollPhase":"momentum",
                 "chord":{"keyCode":9,"command":true,"option":false,"control":false,"shift":true},
                 "dragPhase":"changed","clickCount":2},
        "error":"updateRequired"})");
}

// A key misspelled in the reader is ignored as unknown, and one misspelled in the writer comes out
// under another name; either way the tree that comes back differs from the one sent.
TEST(RemoteDesktopMessageTest, EveryFieldTravelsUnderItsKey) {
    const Json wire = everyFieldWire();
    // Guards against a key being lost from the sample text, which would quietly drop it from the
    // round trip. A new field needs its key in everyFieldWire and this count raised by one.
    ASSERT_EQ(wire.size(), 37u);  // one key per field of the message
    RemoteDesktopMessage message = RemoteDesktopMessage::fromJson(wire);
    // Compares parsed trees, so the order of keys and the escaping of slashes play no part here.
    // Exact bytes are the matter of FrameWritesTheBytesOfTheTree.
    EXPECT_EQ(parseJson(message.encodeJson()), wire);
    // The round trip cannot see two fields of the same type swapped in both the reader and the
    // writer, since the JSON would still match. Reading some members by name covers that for these
    // fields.
    EXPECT_EQ(message.token, "t0k");
    EXPECT_EQ(message.screenProtocolVersion, 2);
    EXPECT_EQ(message.streamSequence, 42u);
    EXPECT_EQ(message.selectedDisplayID, 69734662u);
    ASSERT_TRUE(message.input);
    EXPECT_EQ(message.input->deltaY, -12);
    EXPECT_EQ(message.input->clickCount, 2);
}

// A frame's JSON is written without a tree; it must be the bytes the tree gives (encodeJson), or
// refused with the same error, whatever the fields hold.
TEST(RemoteDesktopMessageTest, FrameWritesTheBytesOfTheTree) {
    // Decoded anew for each case, so that one case's change does not carry over into the next.
    auto full = [] { return RemoteDesktopMessage::fromJson(everyFieldWire()); };
    struct Case {
        const char* name;
        std::function<void(RemoteDesktopMessage&)> change;
    };
    const Case cases[] = {
        {"every field", [](RemoteDesktopMessage&) {}},
        {"texts to escape",
         [](RemoteDesktopMessage& m) {
             // Mixes the characters that JSON escapes or may escape (slash, backslash, quote, line
             // feed, 0x01, NUL) with 0x7f and with characters of two and four UTF-8 bytes. The NUL
             // is added as a string of its own because one inside the literal would end it early.
             m.clipboardText =
                 std::string("a/b\\\"c\n\x01\x7f\u00e9\U0001F600") + std::string(1, '\0') + std::string(70, '/');
             m.token = "</script>";
             // The map sorts by bytes, so the names come as "", "Z", "a/b", "é", and the writer
             // has to keep that order. The values try number forms that are easy to spell
             // differently: negative zero, a small and a very large exponent, and a whole number
             // held as a double.
             m.clientTimings = std::map<std::string, double>{{"a/b", -0.0}, {"\u00e9", 1e-7}, {"Z", 600}, {"", 1e300}};
             m.image = Bytes(300, 0xff);  // Base64 full of "/"
         }},
        {"empty lists and extremes",
         [](RemoteDesktopMessage& m) {
             // Set but empty is not the same as unset, so these fields must come out just as the
             // tree writes them. The audio codec list holds one empty string, which in turn
             // differs from an empty list.
             m.frameEdges = std::vector<std::int64_t>{};
             m.videoCodecs = std::vector<std::string>{};
             m.audioCodecs = std::vector<std::string>{""};
             m.audio->units.clear();
             m.video->parameterSets.clear();
             m.video->data.clear();
             m.image = Bytes{};
             m.clientTimings = std::map<std::string, double>{};
             m.displays = std::vector<RemoteDesktopDisplay>{};
             // The lowest signed value, -9223372036854775808, has no positive counterpart in 64
             // bits, so a writer that negates before printing would overflow. The unsigned maximum
             // below would turn into -1 if it were printed as signed.
             m.width = std::numeric_limits<std::int64_t>::min();
             m.height = -1;
             m.streamSequence = std::numeric_limits<std::uint64_t>::max();
             m.selectedDisplayID = std::numeric_limits<std::uint32_t>::max();
         }},
        {"kind and id alone", [](RemoteDesktopMessage& m) { m = RemoteDesktopMessage(Kind::videoFrame, m.id); }},
        {"invalid UTF-8", [](RemoteDesktopMessage& m) { m.unlockPassword = "\xc3"; }},
        {"invalid UTF-8 in a timing's name",
         [](RemoteDesktopMessage& m) {
             m.clientTimings = std::map<std::string, double>{{"\xff", 1}};
         }},
        // The tree refuses a timing that is not finite before it writes any text.
        {"invalid UTF-8 before a timing that is not finite",
         [](RemoteDesktopMessage& m) {
             // "audioCodec" sorts before "clientTimings", so a writer that simply went through the
             // keys would meet the bad text first and refuse with the wrong error. It has to look
             // at the timings before writing anything.
             m.audioCodec = "\xff";
             m.clientTimings = std::map<std::string, double>{{"decode", std::numeric_limits<double>::quiet_NaN()}};
         }},
    };
    // Turns either result into a string, so that bytes and refusals compare alike. Only JsonError
    // is caught: any other exception, such as the one for an oversized frame, leaves the lambda
    // and fails the test.
    auto outcome = [](auto&& make) -> std::string {
        try {
            return toString(make());
        } catch (const JsonError& error) {
            return std::string("refused: ") + error.what();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteDesktopMessage message = full();
        c.change(message);
        const std::string tree = outcome([&] { return toBytes(message.encodeJson()); });
        const std::string framed = outcome([&] {
            const Bytes frame = message.frame();
            // Not an ASSERT, because that returns without a value and so cannot be used in a
            // lambda that returns Bytes.
            EXPECT_GE(frame.size(), 4u);
            // The length is big-endian: header bytes 0, 0, 1, 2 mean 1 * 256 + 2 = 258. Each
            // shifted byte is widened first, since a top byte of 0x80 or more would not fit a
            // 32-bit int after a shift by 24.
            const std::size_t length =
                (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) | (std::size_t{frame[2]} << 8) | frame[3];
            EXPECT_EQ(length, frame.size() - 4);
            // The header has no counterpart in encodeJson, so it is checked above and cut off
            // before the comparison.
            return Bytes(frame.begin() + 4, frame.end());
        });
        EXPECT_EQ(framed, tree);
    }
}

// The four header bytes count the JSON after them and not themselves. The short message shows the
// layout, the long one the limit.
TEST(RemoteDesktopMessageTest, FrameCarriesBigEndianLengthAndRefusesOversizedJson) {
    RemoteDesktopMessage ack(Kind::ack, *Uuid::parse(kId));
    Bytes frame = ack.frame();
    std::string json = ack.encodeJson();
    ASSERT_EQ(frame.size(), json.size() + 4);
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[1], 0);
    EXPECT_EQ(frame[2], 0);
    // Holds because this JSON is shorter than 256 bytes: 58 of them, so the header is 0, 0, 0, 58
    // and the frame has 62 bytes.
    EXPECT_EQ(frame[3], json.size());
    EXPECT_EQ(toString(ByteView(frame).subspan(4)), json);

    // Grow a text field until the JSON is exactly the limit: that frame goes out, one byte more not.
    RemoteDesktopMessage big(Kind::clipboardText, *Uuid::parse(kId));
    // Set to empty rather than left unset, so that the overhead measured next already includes the
    // key, its quotes and the comma.
    big.clipboardText = "";
    const std::size_t overhead = big.encodeJson().size();
    // The letter "a" needs no escaping and takes one byte, so the JSON is exactly overhead plus
    // this count, which is maximumFrame. A character that is escaped would overshoot.
    big.clipboardText = std::string(RemoteDesktopFramer::maximumFrame - overhead, 'a');
    Bytes largest = big.frame();
    EXPECT_EQ(largest.size(), RemoteDesktopFramer::maximumFrame + 4);
    // 0x00C00000 is 12,582,912, or 12 MiB, which fixes the value of the limit as well as the byte
    // order. The frame itself is four bytes longer, as the limit applies to the JSON alone.
    EXPECT_EQ((std::vector<std::uint8_t>(largest.begin(), largest.begin() + 4)), (Bytes{0x00, 0xC0, 0x00, 0x00}));
    big.clipboardText->push_back('a');
    try {
        // Caught by hand instead of with EXPECT_THROW so that the error's case can be examined.
        // Too much data is a RemoteDesktopError, unlike a value that JSON cannot express, which
        // gives JsonError.
        big.frame();
        ADD_FAILURE() << "oversized frame was built";
    } catch (const RemoteDesktopError& error) {
        EXPECT_EQ(error.errorCase(), RemoteDesktopErrorCase::invalid);
    }
}

// JSON has no way to write infinity or NaN. One such timing refuses the whole frame, even beside a
// good one like "decode" here; it is neither left out nor written as null. Whoever fills
// clientTimings has to keep the values finite or expect the JsonError.
TEST(RemoteDesktopMessageTest, NonFiniteTimingCannotBeFramed) {
    RemoteDesktopMessage ack(Kind::streamAck, Uuid::random());
    ack.clientTimings =
        std::map<std::string, double>{{"decode", 1.5}, {"present", std::numeric_limits<double>::infinity()}};
    EXPECT_THROW(ack.frame(), JsonError);
    ack.clientTimings = std::map<std::string, double>{{"decode", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_THROW(ack.frame(), JsonError);
}

}  // namespace
}  // namespace tovrelin::remote
