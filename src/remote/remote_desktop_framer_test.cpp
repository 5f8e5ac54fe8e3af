/*
 * Checks that RemoteDesktopFramer turns a byte stream back into messages however the stream is
 * cut, and that it refuses input past its limits. A frame is a four-byte length, highest byte
 * first, followed by that many bytes of JSON; small helpers build headers, joined streams and
 * frames of an exact size. The tests feed receive() and look at the messages it returns as well as
 * at bytes(), the part still buffered, because a call that throws must also leave a defined
 * buffer. The last test takes messages from a seeded generator and compares their JSON before and
 * after the trip.
 */
#include "base/testing/expect.h"
#include "remote/remote_desktop_framer.h"

#include <gtest/gtest.h>

#include <random>

#include "base/base64.h"
#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {
namespace {

using Kind = RemoteDesktopMessage::Kind;

// Puts the highest byte first, and each cast keeps only the low eight bits of the shifted value:
// 300 (0x12C) becomes 00 00 01 2C. It accepts lengths no real frame may have, which the limit
// tests need.
Bytes header(std::uint32_t length) {
    return Bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Copies the parts in the order given. They are views, so a temporary such as header(...) in the
// argument list works: it lives until the call is over, and by then its bytes are in the result.
Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView part : parts) append(out, part);
    return out;
}

// The number travels in width, so a test can tell which frame came back and in what order; the
// random id would not show that.
RemoteDesktopMessage ack(int n) {
    RemoteDesktopMessage message(Kind::ack, Uuid::random());
    message.width = n;
    return message;
}

// A frame whose JSON is exactly `length` bytes.
Bytes frameOfLength(std::size_t length) {
    RemoteDesktopMessage message(Kind::clipboardWrite, Uuid::random());
    // The empty text must be set before measuring, so that the key and its quotes are already part
    // of the encoded size.
    message.clipboardText = "";
    // encodeJson() runs while the text is still empty and so measures everything around it. An 'x'
    // needs no escape and adds exactly one byte: if the rest took 80 bytes, a length of 1,000
    // would get 920 of them. The length must not be below that rest, or the unsigned subtraction
    // wraps.
    message.clipboardText = std::string(length - message.encodeJson().size(), 'x');
    return message.frame();
}

// The call comes as a function so that it runs inside the check. This covers broken framing
// limits; a body that cannot be decoded raises JsonError instead and is tested separately.
void expectInvalid(const std::function<void()>& call) {
    tovrelin::testing::expectCase(call, RemoteDesktopErrorCase::invalid);
}

TEST(RemoteDesktopFramerTest, HeaderBytesWaitForTheRest) {
    Bytes frame = ack(1).frame();
    // Every cut that falls inside the four header bytes, where the length is not yet known.
    for (std::size_t split : {1u, 2u, 3u}) {
        SCOPED_TRACE(split);
        RemoteDesktopFramer framer;
        EXPECT_TRUE(framer.receive(ByteView(frame).first(split)).empty());
        EXPECT_EQ(framer.bytes().size(), split);
        auto messages = framer.receive(ByteView(frame).subspan(split));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].width, 1);
        // A returned frame must leave the buffer completely, header included.
        EXPECT_TRUE(framer.bytes().empty());
    }
}

TEST(RemoteDesktopFramerTest, ALengthAloneCommitsNoMemoryForTheFrame) {
    // Four bytes announcing the largest frame must not make every connection hold 12 MiB.
    RemoteDesktopFramer framer;
    // The header alone is valid and waits for its body, yet the buffer may not have grown to 1 MiB
    // on the strength of the announced length.
    EXPECT_TRUE(framer.receive(header(RemoteDesktopFramer::maximumFrame)).empty());
    EXPECT_LT(framer.bytes().capacity(), std::size_t{1} << 20);
    // Once a good part of a large frame is in, it is received whole all the same.
    Bytes frame = frameOfLength(3'000'000);
    RemoteDesktopFramer large;
    // 100,000 of 3,000,004 bytes are enough for the framer to reserve room for the whole frame, so
    // the remaining chunk needs no further growth.
    EXPECT_TRUE(large.receive(ByteView(frame).first(100'000)).empty());
    EXPECT_GE(large.bytes().capacity(), frame.size());
    auto messages = large.receive(ByteView(frame).subspan(100'000));
    ASSERT_EQ(messages.size(), 1u);
}

TEST(RemoteDesktopFramerTest, FrameSplitOverThreeChunksAndTwoFramesInOne) {
    Bytes first = ack(1).frame();
    Bytes second = ack(2).frame();
    RemoteDesktopFramer framer;
    // The first cut falls after the header and six body bytes, the second ten bytes later, so the
    // middle chunk neither starts nor ends a frame.
    EXPECT_TRUE(framer.receive(ByteView(first).first(10)).empty());
    EXPECT_TRUE(framer.receive(ByteView(first).subspan(10, 10)).empty());
    auto messages = framer.receive(ByteView(first).subspan(20));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].width, 1);

    // Two whole frames and the start of a third in one chunk: both messages come back in stream
    // order, and the third's header and first body byte stay buffered.
    messages = framer.receive(concat({first, second, ByteView(first).first(5)}));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].width, 1);
    EXPECT_EQ(messages[1].width, 2);
    EXPECT_EQ(framer.bytes(), Bytes(first.begin(), first.begin() + 5));
}

TEST(RemoteDesktopFramerTest, FrameLengthIsCheckedAsSoonAsTheHeaderIsIn) {
    {
        RemoteDesktopFramer framer;
        // A frame without a body is refused, since no JSON message can be empty.
        expectInvalid([&] { framer.receive(header(0)); });
    }
    {
        RemoteDesktopFramer framer;
        // The limit itself is allowed: the header passes the check and is simply kept until its
        // body arrives.
        EXPECT_TRUE(framer.receive(header(RemoteDesktopFramer::maximumFrame)).empty());
        EXPECT_EQ(framer.bytes().size(), 4u);
    }
    {
        RemoteDesktopFramer framer;
        // The limit is 12,582,912 (0x00C00000), so one more is 0x00C00001. The first three bytes
        // equal those of an allowed length and must not fail; only the fourth decides, and it
        // fails before any body byte is there.
        framer.receive(ByteView(header(RemoteDesktopFramer::maximumFrame + 1)).first(3));
        expectInvalid([&] { framer.receive(ByteView(header(RemoteDesktopFramer::maximumFrame + 1)).subspan(3)); });
    }
    {
        RemoteDesktopFramer framer;
        // Adding the four header bytes to this length in 32 bits would wrap to 3, so it also
        // guards against a check made on a wrapped sum.
        expectInvalid([&] { framer.receive(header(0xFFFFFFFF)); });
    }
}

TEST(RemoteDesktopFramerTest, AtMostSixtyFourMessagesPerCall) {
    Bytes sixtyFour;
    // The widths run from 0 to 63, so the last message returned must carry 63.
    for (int i = 0; i < 64; ++i) append(sixtyFour, ack(i).frame());
    RemoteDesktopFramer framer;
    auto messages = framer.receive(sixtyFour);
    ASSERT_EQ(messages.size(), 64u);
    EXPECT_EQ(messages[63].width, 63);

    Bytes sixtyFive = sixtyFour;
    append(sixtyFive, ack(64).frame());
    Bytes tail = ack(65).frame();
    // Seven bytes of a 66th frame follow the 65 whole ones, to show where the buffer stands after
    // the failure.
    append(sixtyFive, ByteView(tail).first(7));
    RemoteDesktopFramer full;
    // One message over the limit fails the whole call, so the first 64 are not returned either.
    expectInvalid([&] { full.receive(sixtyFive); });
    // The 65 frames are gone; what followed them stays.
    EXPECT_EQ(full.bytes(), Bytes(tail.begin(), tail.begin() + 7));
}

TEST(RemoteDesktopFramerTest, ChunkAndBufferLimits) {
    // The body has the largest allowed size, so with its header the frame is exactly as long as
    // the largest chunk.
    Bytes big = frameOfLength(RemoteDesktopFramer::maximumFrame);
    ASSERT_EQ(big.size(), RemoteDesktopFramer::maximumChunk);
    {
        // The largest chunk is accepted into an empty buffer.
        RemoteDesktopFramer framer;
        EXPECT_EQ(framer.receive(big).size(), 1u);
        EXPECT_TRUE(framer.bytes().empty());
    }
    {
        RemoteDesktopFramer framer;
        // Buffering a header first makes it visible whether the refused chunk was appended: the
        // buffer must still hold just these four bytes.
        framer.receive(header(RemoteDesktopFramer::maximumFrame));
        Bytes before = framer.bytes();
        // One byte more than the largest chunk, which is the largest frame plus its four header
        // bytes.
        Bytes tooLarge(RemoteDesktopFramer::maximumFrame + 5, 'x');
        expectInvalid([&] { framer.receive(tooLarge); });
        EXPECT_EQ(framer.bytes(), before);
    }

    // 65,536 bytes buffered (the start of a frame of the largest size) take a chunk of 12,582,916
    // bytes, 12,648,452 in all: the frame completes and the next one's start stays buffered.
    Bytes next = concat({header(RemoteDesktopFramer::maximumFrame), Bytes(65'532, 'x')});  // never completed
    Bytes stream = concat({big, next});
    ASSERT_EQ(stream.size(), RemoteDesktopFramer::maximumBuffered);
    {
        RemoteDesktopFramer framer;
        EXPECT_TRUE(framer.receive(ByteView(stream).first(65'536)).empty());
        // The chunk and the total both sit exactly on their limits here, and neither may be
        // refused.
        auto messages = framer.receive(ByteView(stream).subspan(65'536));
        ASSERT_EQ(messages.size(), 1u);
        // Skips the four header bytes, as encodeJson() gives only the body.
        EXPECT_EQ(messages[0].encodeJson(), toString(ByteView(big).subspan(4)));
        EXPECT_EQ(framer.bytes(), next);
    }
    {
        RemoteDesktopFramer framer;
        // One byte more is buffered than above. The chunk below is still of an allowed size, so
        // only the total, 12,648,453 bytes, can be the reason for refusing it.
        EXPECT_TRUE(framer.receive(ByteView(stream).first(65'537)).empty());
        Bytes before = framer.bytes();
        expectInvalid([&] { framer.receive(ByteView(stream).subspan(65'536, RemoteDesktopFramer::maximumFrame + 4)); });
        EXPECT_EQ(framer.bytes(), before);
    }
}

TEST(RemoteDesktopFramerTest, BadBodyFailsWithTheDecoderError) {
    struct Case {
        const char* name;
        const char* body;
    };
    // Each body has a correct length in its header, so the framing is sound and only decoding can
    // fail. In the UTF-8 case C3 opens a two-byte character, but 28 is not a continuation byte.
    const Case cases[] = {
        {"id missing", R"({"kind":"ack"})"},
        {"unknown kind", R"({"kind":"nope","id":"6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b"})"},
        {"not JSON", "{kind"},
        {"trailing bytes", R"({"kind":"ack","id":"6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b"} x)"},
        {"invalid UTF-8", "{\"kind\":\"ack\",\"id\":\"6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b\",\"token\":\"\xC3\x28\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes good = ack(1).frame();
        std::string body = c.body;
        // The length counts the bytes of the body as it stands, invalid ones included.
        Bytes bad = concat({header(static_cast<std::uint32_t>(body.size())), toBytes(body)});
        RemoteDesktopFramer framer;
        EXPECT_THROW(framer.receive(concat({good, bad, good})), JsonError);
        // The good frame before it is consumed (and not returned); the failing frame leads the buffer.
        EXPECT_EQ(framer.bytes(), concat({bad, good}));
    }

    // A decodable body with a key the message does not know.
    std::string body =
        R"({"kind":"hostState","id":"6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b","hostLocked":true,"later":[]})";
    RemoteDesktopFramer framer;
    // The unknown key is skipped rather than refused, so a peer that sends additional fields can
    // still be understood.
    auto messages = framer.receive(concat({header(static_cast<std::uint32_t>(body.size())), toBytes(body)}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].hostLocked, true);
}

// --- random messages, framed, cut into random chunks and read back ---

class MessageGenerator {
public:
    explicit MessageGenerator(std::uint64_t seed) : random_(seed) {}

    // Gives 0 to count - 1; count must not be zero, as it is the divisor.
    std::size_t pick(std::size_t count) { return static_cast<std::size_t>(random_() % count); }

private:
    template <class T, class F>
    void maybe(std::optional<T>& field, F make) {
        // Sets the field about one time in three, so messages mix present and absent fields.
        // make() runs only when the field is set.
        if (pick(3) == 0) field = make();
    }
    template <class F>
    auto list(F make) {
        std::vector<decltype(make())> items;
        // Zero to three items. An empty list in a field that is set must come back as an empty
        // list, not as an absent field.
        for (std::size_t i = pick(4); i > 0; --i) items.push_back(make());
        return items;
    }
    bool flag() { return pick(2) == 1; }
    std::int64_t int64() {
        switch (pick(3)) {
            case 0: return static_cast<std::int64_t>(random_());
            // Small values from -100 to 4899; the other branches give the full 64-bit range and
            // its two ends.
            case 1: return static_cast<std::int64_t>(pick(5000)) - 100;
            default:
                return pick(2) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        }
    }
    double number() {
        switch (pick(4)) {
            // Multiples of 1/8 are exact in binary, while the products with 0.1 below mostly are
            // not: 0.1 * 3 gives 0.30000000000000004, which takes 17 digits to write back
            // unchanged.
            case 0: return static_cast<double>(pick(100000)) / 8;
            case 1: return std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
            case 2:
                // Exponents from -1000 to 999 reach very small and very large values but stay
                // finite, as they must: non-finite numbers cannot be encoded.
                return std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(random_),
                                  static_cast<int>(pick(2000)) - 1000);
            default: return 0.1 * static_cast<double>(pick(100));
        }
    }
    std::string text() {
        using namespace std::string_view_literals;
        // Characters that JSON must escape, characters of two, three and four UTF-8 bytes, and
        // plain ones. The sv suffix takes the length from the literal, so the NUL piece is one
        // character long rather than empty.
        static constexpr std::string_view pieces[] = {"a"sv,
                                                      "Z"sv,
                                                      "/"sv,
                                                      "\\"sv,
                                                      "\""sv,
                                                      "\n"sv,
                                                      "\t"sv,
                                                      "\0"sv,
                                                      "\xC3\xA9"sv,
                                                      "\xE2\x82\xAC"sv,
                                                      "\xF0\x9F\x98\x80"sv,
                                                      " "sv,
                                                      "h264"sv,
                                                      "{}"sv,
                                                      "\x7f"sv};
        std::string result;
        for (std::size_t i = pick(12); i > 0; --i) result += pieces[pick(std::size(pieces))];
        return result;
    }
    Bytes bytes() {
        // One in ten may reach 29,999 bytes, so some frames span many chunks; the others stay
        // below 40 bytes.
        std::size_t size = pick(10) == 0 ? pick(30'000) : pick(40);
        Bytes result(size);
        for (auto& byte : result) byte = static_cast<std::uint8_t>(random_());
        return result;
    }
    // Coordinates may lie outside 0...1, because decoding does not check the range; validate()
    // does.
    RemoteDesktopPoint point() { return {number(), number()}; }
    RemoteDesktopCursor cursor() {
        RemoteDesktopCursor c;
        maybe(c.position, [&] { return point(); });
        c.shape = int64();
        maybe(c.image, [&] { return bytes(); });
        maybe(c.width, [&] { return number(); });
        maybe(c.height, [&] { return number(); });
        maybe(c.hotspotX, [&] { return number(); });
        maybe(c.hotspotY, [&] { return number(); });
        return c;
    }
    RemoteDesktopInput input() {
        RemoteDesktopInput i;
        // The cast takes an index into the name table, so the enumerators must count up from zero
        // in the order of the names.
        i.kind = static_cast<RemoteDesktopInput::Kind>(pick(RawValues<RemoteDesktopInput::Kind>::names.size()));
        i.geometryID = Uuid::random();
        i.points = list([&] { return point(); });
        maybe(i.deltaY, [&] { return number(); });
        maybe(i.text, [&] { return text(); });
        maybe(i.key, [&] {
            return static_cast<RemoteDesktopInput::Key>(pick(RawValues<RemoteDesktopInput::Key>::names.size()));
        });
        maybe(i.deltaX, [&] { return number(); });
        maybe(i.scrollPhase, [&] {
            return static_cast<RemoteDesktopInput::ScrollPhase>(
                pick(RawValues<RemoteDesktopInput::ScrollPhase>::names.size()));
        });
        maybe(i.chord, [&] {
            return RemoteDesktopInput::KeyChord{static_cast<std::uint16_t>(random_()), flag(), flag(), flag(), flag()};
        });
        maybe(i.dragPhase, [&] {
            return static_cast<RemoteDesktopInput::DragPhase>(
                pick(RawValues<RemoteDesktopInput::DragPhase>::names.size()));
        });
        maybe(i.clickCount, [&] { return int64(); });
        return i;
    }

public:
    RemoteDesktopMessage message() {
        RemoteDesktopMessage m(static_cast<Kind>(pick(RawValues<Kind>::names.size())), Uuid::random());
        maybe(m.token, [&] { return text(); });
        maybe(m.screenProtocolVersion, [&] { return int64(); });
        maybe(m.control, [&] { return flag(); });
        maybe(m.supportsUnlock, [&] { return flag(); });
        maybe(m.hostLocked, [&] { return flag(); });
        maybe(m.canUnlock, [&] { return flag(); });
        maybe(m.unlockPassword, [&] { return text(); });
        maybe(m.clipboard, [&] { return flag(); });
        maybe(m.keyChords, [&] { return flag(); });
        maybe(m.liveInput, [&] { return flag(); });
        maybe(m.highQualityBitrate, [&] { return flag(); });
        maybe(m.pointer, [&] { return flag(); });
        maybe(m.localCursor, [&] { return flag(); });
        maybe(m.cursor, [&] { return cursor(); });
        maybe(m.clipboardText, [&] { return text(); });
        maybe(m.geometryID, [&] { return Uuid::random(); });
        maybe(m.width, [&] { return int64(); });
        maybe(m.height, [&] { return int64(); });
        maybe(m.maximumEdge, [&] { return int64(); });
        maybe(m.frameEdges, [&] { return list([&] { return int64(); }); });
        maybe(m.acceptsUnchangedFrames, [&] { return flag(); });
        maybe(m.unchanged, [&] { return flag(); });
        maybe(m.clientTimings, [&] {
            std::map<std::string, double> timings;
            // A repeated key overwrites the earlier entry, so the map can end up smaller than the
            // number drawn.
            for (std::size_t i = pick(6); i > 0; --i) timings[text()] = number();
            return timings;
        });
        maybe(m.videoCodecs, [&] { return list([&] { return text(); }); });
        maybe(m.videoCodec, [&] { return text(); });
        maybe(m.video, [&] {
            return RemoteVideoPacket{bytes(), flag(), list([&] { return bytes(); }), int64(), int64()};
        });
        // About half of these values lie above the largest signed 64-bit number and must still
        // come back exactly.
        maybe(m.streamSequence, [&] { return static_cast<std::uint64_t>(random_()); });
        maybe(m.audioCodecs, [&] { return list([&] { return text(); }); });
        maybe(m.audioCodec, [&] { return text(); });
        maybe(m.audio, [&] { return RemoteAudioPacket{random_(), list([&] { return bytes(); })}; });
        maybe(m.displays, [&] {
            return list([&] {
                return RemoteDesktopDisplay{static_cast<std::uint32_t>(random_()), text(), int64(), int64()};
            });
        });
        maybe(m.selectedDisplayID, [&] { return static_cast<std::uint32_t>(random_()); });
        maybe(m.image, [&] { return bytes(); });
        maybe(m.input, [&] { return input(); });
        maybe(m.error, [&] { return text(); });
        return m;
    }

    // Every draw moves this one state on, so adding or reordering a field in message() changes all
    // the values drawn after it.
    std::mt19937_64 random_;
};

TEST(RemoteDesktopFramerTest, RandomMessagesSurviveFramingAndRandomChunks) {
    MessageGenerator generator(20240611);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> sent;
        Bytes stream;
        // One to 40 messages, so a whole stream stays under the limit of 64 per call.
        for (std::size_t i = generator.pick(40) + 1; i > 0; --i) {
            RemoteDesktopMessage message = generator.message();
            sent.push_back(message.encodeJson());
            append(stream, message.frame());
        }
        RemoteDesktopFramer framer;
        std::vector<std::string> received;
        // The loop advances by the chunk size, which is at least 1, so it ends. A third of the
        // chunks have at most eight bytes and often cut through a header.
        for (std::size_t offset = 0; offset < stream.size();) {
            // Chunks of one byte up to a few KiB; 64 of the smallest frames take more than 3,000 bytes.
            std::size_t size = std::min(stream.size() - offset,
                                        generator.pick(3) == 0 ? 1 + generator.pick(8) : 1 + generator.pick(3000));
            for (const RemoteDesktopMessage& message : framer.receive(ByteView(stream).subspan(offset, size))) {
                received.push_back(message.encodeJson());
            }
            offset += size;
        }
        // The stream ends on a frame boundary, so nothing may be left over.
        EXPECT_TRUE(framer.bytes().empty());
        ASSERT_EQ(received.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i], sent[i]) << "message " << i;
    }
}

}  // namespace
}  // namespace tovrelin::remote
