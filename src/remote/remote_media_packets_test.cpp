/*
 * Checks the JSON form of the video and audio packets in both directions. Tables of JSON texts
 * state which must decode and which must throw JsonError. The round trips compare the written text
 * exactly, then decode it and compare whole packets through the defaulted operator==, which the
 * last test exercises by flipping single bits.
 */
#include "remote/remote_media_packets.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tovrelin::remote {
namespace {

// The first four bytes of `data` are the big-endian length 2 of the two bytes after them.
RemoteVideoPacket sampleVideo() {
    return RemoteVideoPacket{{0, 0, 0, 2, 0x65, 0x88}, true, {{0x67, 0x42}, {0x68, 0xce}}, 1920, 1080};
}

TEST(RemoteVideoPacketTest, RoundTripsThroughJson) {
    RemoteVideoPacket packet = sampleVideo();
    Json json = packet.toJson();
    // Keys come out in alphabetical order, not in the order videoJson adds them. The six data
    // bytes fill two Base64 groups, AAAA and AmWI, without padding; each two-byte parameter set
    // needs one `=`.
    EXPECT_EQ(writeJson(json),
              R"({"data":"AAAAAmWI","height":1080,"keyframe":true,"parameterSets":["Z0I=","aM4="],"width":1920})");
    EXPECT_EQ(RemoteVideoPacket::fromJson(parseJson(writeJson(json))), packet);
}

TEST(RemoteVideoPacketTest, DecodingRules) {
    struct Case {
        const char* name;
        const char* json;
        bool decodes;
    };
    // Extra keys pass and missing ones do not. The height 9223372036854775808 is 2^63, one past
    // the largest std::int64_t, though it would fit an unsigned field.
    const Case cases[] = {
        {"all keys", R"({"data":"AA==","keyframe":false,"parameterSets":[],"width":2,"height":3})", true},
        {"unknown key ignored", R"({"data":"AA==","keyframe":false,"parameterSets":[],"width":2,"height":3,"x":1})",
         true},
        {"integral double width", R"({"data":"AA==","keyframe":false,"parameterSets":[],"width":2.0,"height":3})",
         true},
        {"parameterSets missing", R"({"data":"AA==","keyframe":false,"width":2,"height":3})", false},
        {"parameterSets null", R"({"data":"AA==","keyframe":false,"parameterSets":null,"width":2,"height":3})", false},
        {"data missing", R"({"keyframe":false,"parameterSets":[],"width":2,"height":3})", false},
        {"data not Base64", R"({"data":"A=A=","keyframe":false,"parameterSets":[],"width":2,"height":3})", false},
        {"data unpadded", R"({"data":"AA","keyframe":false,"parameterSets":[],"width":2,"height":3})", false},
        {"parameter set not Base64", R"({"data":"AA==","keyframe":false,"parameterSets":["*"],"width":2,"height":3})",
         false},
        {"parameter set not a string", R"({"data":"AA==","keyframe":false,"parameterSets":[1],"width":2,"height":3})",
         false},
        {"keyframe as number", R"({"data":"AA==","keyframe":1,"parameterSets":[],"width":2,"height":3})", false},
        {"fractional width", R"({"data":"AA==","keyframe":false,"parameterSets":[],"width":2.5,"height":3})", false},
        {"width as text", R"({"data":"AA==","keyframe":false,"parameterSets":[],"width":"2","height":3})", false},
        {"height beyond 64 bits",
         R"({"data":"AA==","keyframe":false,"parameterSets":[],"width":2,"height":9223372036854775808})", false},
        {"not an object", R"([1])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed outside the expectations, so EXPECT_THROW can be met only by fromJson and not by
        // the parser.
        Json json = parseJson(c.json);
        if (c.decodes) {
            EXPECT_NO_THROW(RemoteVideoPacket::fromJson(json));
        } else {
            EXPECT_THROW(RemoteVideoPacket::fromJson(json), JsonError);
        }
    }
}

TEST(RemoteAudioPacketTest, DecodingRules) {
    struct Case {
        const char* name;
        const char* json;
        bool decodes;
    };
    // 18446744073709551615 is 2^64 - 1 and fits. One more is parsed as the double 2^64, which
    // jsonUnsigned refuses at its upper bound; it also refuses -1 for its sign and 1.5 for its
    // fraction.
    const Case cases[] = {
        {"plain", R"({"sequence":7,"units":["AQI="]})", true},
        {"extra key ignored", R"({"sequence":7,"units":["AQI="],"codec":"aac"})", true},
        {"largest sequence", R"({"sequence":18446744073709551615,"units":[]})", true},
        {"units missing", R"({"sequence":7})", false},
        {"sequence missing", R"({"units":[]})", false},
        {"negative sequence", R"({"sequence":-1,"units":[]})", false},
        {"fractional sequence", R"({"sequence":1.5,"units":[]})", false},
        {"sequence beyond 64 bits", R"({"sequence":18446744073709551616,"units":[]})", false},
        {"unit not Base64", R"({"sequence":7,"units":["AQI"]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = parseJson(c.json);
        if (c.decodes) {
            EXPECT_NO_THROW(RemoteAudioPacket::fromJson(json));
        } else {
            EXPECT_THROW(RemoteAudioPacket::fromJson(json), JsonError);
        }
    }
    // EXPECT_NO_THROW drops the packet, so the decoded values are checked here: AQI= holds the
    // bytes 1 and 2.
    RemoteAudioPacket extra =
        RemoteAudioPacket::fromJson(parseJson(R"({"sequence":7,"units":["AQI="],"codec":"aac"})"));
    EXPECT_EQ(extra, (RemoteAudioPacket{7, {{1, 2}}}));
    EXPECT_EQ(RemoteAudioPacket::fromJson(parseJson(R"({"sequence":18446744073709551615,"units":[]})")).sequence,
              18446744073709551615ull);
}

TEST(RemoteAudioPacketTest, RoundTripsAndComparesByteForByte) {
    // Units of three, zero and one bytes give no padding, an empty string that must keep its
    // place, and two `=`. The slash that 0xff produces is expected in escaped form.
    RemoteAudioPacket packet{18446744073709551615ull, {{0x21, 0x10, 0x05}, {}, {0xff}}};
    EXPECT_EQ(writeJson(packet.toJson()), R"({"sequence":18446744073709551615,"units":["IRAF","","\/w=="]})");
    EXPECT_EQ(RemoteAudioPacket::fromJson(parseJson(writeJson(packet.toJson()))), packet);

    RemoteAudioPacket changed = packet;
    // Equal before the flip, so the later difference comes from that one bit alone.
    EXPECT_EQ(changed, packet);
    changed.units[0][1] ^= 1;
    EXPECT_NE(changed, packet);

    RemoteVideoPacket video = sampleVideo();
    RemoteVideoPacket otherVideo = video;
    otherVideo.parameterSets[1][0] ^= 1;
    EXPECT_NE(otherVideo, video);
}

}  // namespace
}  // namespace tovrelin::remote
