/*
 * Checks the frame codec byte for byte and under arbitrary chunking, then drives an endpoint
 * against FakeConnection objects, with one test over real socket pairs. The fixture owns an
 * io_context that moves when a test polls it: a test delivers frames, lets the loop settle and
 * compares what the transport and the local sides recorded. Frames enter through the transport,
 * the endpoint asks its open callback for a local side, and replies are read back with
 * sentFrames(). The flow-control tests hold sends back and watch isReadingPaused() together with
 * transport->pending.
 */
#include "punch/direct_punch_mux.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <deque>
#include <map>

#include "punch/direct_punch_tcp.h"

#include "punch/testing/fake_connection.h"

namespace tovrelin::punch {
namespace {

using Frame = DirectPunchMuxFrame;

using testing::FakeConnection;

// Joins the encodings into one buffer, so that a single delivery can carry several frames.
Bytes frames(std::initializer_list<Frame> list) {
    Bytes out;
    for (const auto& frame : list) append(out, frame.encoded());
    return out;
}

// A header is nine bytes: the type, then stream identifier and payload length in four bytes each,
// highest first. An empty payload still carries its zero length.
TEST(DirectPunchMuxFrameTest, EncodesTheWireForm) {
    EXPECT_EQ(Frame::open(1).encoded(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(Frame::data(3, toBytes("abc")).encoded(), (Bytes{2, 0, 0, 0, 3, 0, 0, 0, 3, 0x61, 0x62, 0x63}));
    EXPECT_EQ(Frame::close(5).encoded(), (Bytes{3, 0, 0, 0, 5, 0, 0, 0, 0}));
}

// A frame cut by one chunk is completed from the next, and whole frames behind it still come
// out, wherever the chunks are cut.
TEST(DirectPunchMuxDecoderTest, AnyTwoOrThreeChunksGiveTheSameFrames) {
    // Two further streams, an empty payload and a 40-byte one are mixed in, so the cuts land in
    // headers, in payloads and on frame edges.
    const std::vector<Frame> sent{Frame::open(1),     Frame::data(1, toBytes("first")),
                                  Frame::data(3, {}), Frame::data(1, Bytes(40, 7)),
                                  Frame::close(1),    Frame::data(5, toBytes("x"))};
    Bytes wire;
    for (const auto& frame : sent) append(wire, frame.encoded());
    for (std::size_t first = 0; first <= wire.size(); ++first) {
        // The second cut starts at the first and moves by five bytes, which keeps the number of
        // pairs down. Equal cuts, or a cut at either end, make an empty piece, which feed() must
        // accept too.
        for (std::size_t second = first; second <= wire.size(); second += 5) {
            DirectPunchMuxDecoder decoder;
            std::vector<Frame> got;
            for (auto [from, to] :
                 {std::pair{std::size_t(0), first}, std::pair{first, second}, std::pair{second, wire.size()}}) {
                auto part = decoder.feed(ByteView(wire.data() + from, to - from));
                ASSERT_TRUE(part) << first << " " << second;
                got.insert(got.end(), part->begin(), part->end());
            }
            EXPECT_EQ(got, sent) << "cut at " << first << " and " << second;
            EXPECT_EQ(decoder.buffered(), 0u);
        }
    }
}

TEST(DirectPunchMuxDecoderTest, ReassemblesAndRefuses) {
    {
        DirectPunchMuxDecoder decoder;
        const Bytes wire = Frame::data(7, toBytes("hello")).encoded();
        // The frame has 14 bytes, 9 of header and 5 of payload: the first 13 must yield nothing,
        // and the last one the whole frame.
        for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
            auto got = decoder.feed(ByteView(&wire[i], 1));
            ASSERT_TRUE(got);
            EXPECT_TRUE(got->empty());
        }
        EXPECT_EQ(decoder.feed(ByteView(&wire.back(), 1)), (std::vector<Frame>{Frame::data(7, toBytes("hello"))}));
    }
    {
        // A frame without payload is complete with its header; the decoder must not wait for
        // another byte.
        DirectPunchMuxDecoder decoder;
        EXPECT_EQ(decoder.feed(frames({Frame::open(1), Frame::data(1, {})})),
                  (std::vector<Frame>{Frame::open(1), Frame::data(1, {})}));
    }
    struct Case {
        const char* name;
        Bytes input;
    };
    // The first two inputs are bare headers, so they must be refused before any payload arrives.
    // The length bytes 0, 4, 0, 1 make 4 * 65536 + 1 = 262145. In the last case a valid frame
    // comes first, and feed() still fails as a whole.
    const std::vector<Case> bad{
        {"identifier 0", {2, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"length 262145", {2, 0, 0, 0, 1, 0, 4, 0, 1}},
        {"open with payload", {1, 0, 0, 0, 1, 0, 0, 0, 1, 9}},
        {"close with payload", {3, 0, 0, 0, 1, 0, 0, 0, 1, 9}},
        {"good then bad", frames({Frame::open(1), Frame::close(0)})},
    };
    for (const auto& c : bad) {
        DirectPunchMuxDecoder decoder;
        EXPECT_FALSE(decoder.feed(c.input)) << c.name;
    }
    // The type is judged only once the whole frame is there.
    DirectPunchMuxDecoder decoder;
    // Type 9 announces ten payload bytes. The header and nine zeros are accepted; the tenth byte
    // completes the frame and brings the refusal.
    Bytes unknown{9, 0, 0, 0, 1, 0, 0, 0, 10};
    EXPECT_TRUE(decoder.feed(unknown));
    EXPECT_TRUE(decoder.feed(Bytes(9, 0)));
    EXPECT_FALSE(decoder.feed(Bytes(1, 0)));
}

class DirectPunchMuxEndpointTest : public ::testing::Test {
protected:
    void SetUp() override { transport = std::make_shared<FakeConnection>(loop); }

    // Without `withOpen` the callback stays empty. Otherwise it keeps the connections it makes in
    // `locals` in the order of the opens. The final run() lets the endpoint begin its first read
    // before a test delivers anything.
    std::shared_ptr<DirectPunchMuxEndpoint> make(bool withOpen = true, DirectPunchMuxOptions options = {}) {
        DirectPunchMuxEndpoint::OnOpen onOpen;
        if (withOpen) {
            onOpen = [this](std::uint32_t) {
                auto local = std::make_shared<FakeConnection>(loop);
                locals.push_back(local);
                return local;
            };
        }
        auto endpoint = DirectPunchMuxEndpoint::make(transport, loop, onOpen, options);
        endpoint->setOnClose([this] { ++closes; });
        run();
        return endpoint;
    }
    void run() {
        // poll() leaves the context stopped once it runs out of work, and a stopped context runs
        // nothing: without restart() later calls would return at once.
        loop.restart();
        loop.poll();
    }
    void peer(std::initializer_list<Frame> list) {
        // Needs an outstanding read. A failed ASSERT leaves just this helper, so the test itself
        // goes on after it.
        ASSERT_TRUE(transport->deliver(frames(list)));
        run();
    }

    // Declared first and so destroyed last, after the connections that were made with it.
    asio::io_context loop;
    std::shared_ptr<FakeConnection> transport;
    std::vector<std::shared_ptr<FakeConnection>> locals;
    int closes = 0;
};

TEST_F(DirectPunchMuxEndpointTest, RefusesBadOpensWithClose) {
    auto endpoint = make();
    // Stream 2 is refused for its even number, the second open of 1 as a duplicate. The duplicate
    // is answered with a close, yet the stream already running under 1 stays and its local side is
    // not cancelled.
    peer({Frame::open(2), Frame::open(1), Frame::open(1)});
    EXPECT_EQ(transport->sentFrames(), (std::vector<Frame>{Frame::close(2), Frame::close(1)}));
    EXPECT_EQ(endpoint->streamCount(), 1u);
    EXPECT_EQ(locals.size(), 1u);
    EXPECT_EQ(locals[0]->cancels, 0);

    transport->sent.clear();
    // 3 to 127 in steps of two are 63 streams, 64 with stream 1. The next open, 129, exceeds the
    // limit.
    for (std::uint32_t id = 3; id <= 127; id += 2) peer({Frame::open(id)});
    EXPECT_EQ(endpoint->streamCount(), 64u);
    peer({Frame::open(129)});
    EXPECT_EQ(transport->sentFrames(), (std::vector<Frame>{Frame::close(129)}));

    auto refusing = DirectPunchMuxEndpoint::make(std::make_shared<FakeConnection>(loop), loop, nullptr);
    run();
}

TEST_F(DirectPunchMuxEndpointTest, WithoutOnOpenEveryOpenIsClosed) {
    auto endpoint = make(false);
    peer({Frame::open(1), Frame::open(3)});
    EXPECT_EQ(transport->sentFrames(), (std::vector<Frame>{Frame::close(1), Frame::close(3)}));
}

TEST_F(DirectPunchMuxEndpointTest, RelaysBothWaysAndNeverEchoesCloses) {
    auto endpoint = make();
    // Stream 9 was not opened, so its data is dropped without a reply. Open and data for stream 1
    // share one read: the payload must reach a local side created just before.
    peer({Frame::open(1), Frame::data(1, toBytes("to-local")), Frame::data(9, toBytes("lost"))});
    ASSERT_EQ(locals.size(), 1u);
    EXPECT_EQ(toString(locals[0]->sent), "to-local");
    EXPECT_TRUE(transport->sentFrames().empty());

    // The flag marks the end of the local stream. Its last bytes must leave ahead of the close
    // frame.
    ASSERT_TRUE(locals[0]->deliver(toBytes("from-local"), true));
    run();
    EXPECT_EQ(transport->sentFrames(), (std::vector<Frame>{Frame::data(1, toBytes("from-local")), Frame::close(1)}));
    EXPECT_EQ(locals[0]->cancels, 1);

    transport->sent.clear();
    peer({Frame::open(3), Frame::close(3)});
    EXPECT_EQ(locals[1]->cancels, 1);
    run();
    EXPECT_TRUE(transport->sentFrames().empty()) << "a close from the peer is not answered";
}

TEST_F(DirectPunchMuxEndpointTest, CloseCancelsEverythingOnceAndBadFramesShutDown) {
    auto endpoint = make();
    peer({Frame::open(1), Frame::open(3)});
    // Closed twice on purpose: the callback and the cancels must still happen once.
    endpoint->close();
    endpoint->close();
    run();
    EXPECT_TRUE(endpoint->isClosed());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(transport->cancels, 1);
    for (const auto& local : locals) EXPECT_EQ(local->cancels, 1);
    const int reads = transport->receives;
    transport->deliver(Frame::open(5).encoded());  // a late completion of the read in flight
    run();
    EXPECT_EQ(transport->receives, reads) << "no read after the shutdown";
    EXPECT_EQ(locals.size(), 2u);

    auto second = std::make_shared<FakeConnection>(loop);
    auto other = DirectPunchMuxEndpoint::make(second, loop, nullptr);
    run();
    // With a zero length the frame is whole after its header, so the unknown type 7 is judged at
    // once and shuts the endpoint down.
    ASSERT_TRUE(second->deliver(Bytes{7, 0, 0, 0, 1, 0, 0, 0, 0}));
    run();
    EXPECT_TRUE(other->isClosed());
    EXPECT_EQ(second->cancels, 1);
}

TEST_F(DirectPunchMuxEndpointTest, AttachNumbersStreamsOddAndOpensBeforeReady) {
    auto endpoint = make(false);
    std::vector<std::shared_ptr<FakeConnection>> attached;
    for (int i = 0; i < 3; ++i) {
        attached.push_back(std::make_shared<FakeConnection>(loop));
        endpoint->attach(attached.back());
    }
    loop.restart();
    // Attaching queues work on the loop, so running one handler lets just the first attach act.
    // Its open frame must be out by then, before the loop has run anything else.
    loop.run_one();  // the first attach only
    EXPECT_EQ(transport->sentFrames(), (std::vector<Frame>{Frame::open(1)}));
    run();
    EXPECT_EQ(transport->sentFrames(), (std::vector<Frame>{Frame::open(1), Frame::open(3), Frame::open(5)}));
    // The peer refusing a stream removes and cancels it.
    peer({Frame::close(3)});
    EXPECT_EQ(attached[1]->cancels, 1);
    EXPECT_EQ(endpoint->streamCount(), 2u);
}

TEST_F(DirectPunchMuxEndpointTest, SlowLocalSideStopsReadingTheTransportUntilItDrains) {
    DirectPunchMuxOptions options;
    // 1 << 20 is 1048576 bytes. Five chunks are 1000000 and stay below it, the sixth makes 1200000
    // and passes it, so six are delivered. The cap of 20 in the loop ends it if reading fails to
    // pause.
    options.maximumPendingPerStream = 1 << 20;
    auto endpoint = make(true, options);
    peer({Frame::open(1)});
    locals[0]->holdSends = true;
    const Bytes chunk(200000, 0x42);
    int delivered = 0;
    while (transport->pending && delivered < 20) {
        peer({Frame::data(1, chunk)});
        ++delivered;
    }
    EXPECT_EQ(delivered, 6) << "reading stops once more than 1 MiB waits for the local side";
    EXPECT_TRUE(endpoint->isReadingPaused());
    EXPECT_FALSE(transport->pending);

    locals[0]->releaseHeld();
    run();
    EXPECT_FALSE(endpoint->isReadingPaused());
    EXPECT_TRUE(transport->pending) << "reading resumes once the local side took the bytes";
    EXPECT_EQ(locals[0]->sent.size(), chunk.size() * 6);
}

TEST_F(DirectPunchMuxEndpointTest, ClosingAStalledStreamResumesReading) {
    auto endpoint = make();
    peer({Frame::open(1), Frame::open(3)});
    locals[0]->holdSends = true;
    // peer() needs an outstanding read, so with the default options the first five chunks must not
    // pause reading, and the sixth must.
    for (int i = 0; i < 6; ++i) peer({Frame::data(1, Bytes(200000, 1))});
    ASSERT_TRUE(endpoint->isReadingPaused());
    locals[0]->cancel();  // the local side went away
    run();
    EXPECT_FALSE(endpoint->isReadingPaused());
    EXPECT_TRUE(transport->pending);
}

TEST_F(DirectPunchMuxEndpointTest, AFloodOfRefusedOpensStopsReadingUntilTheRepliesLeave) {
    DirectPunchMuxOptions options;
    options.maximumUnsentReplies = 100;
    auto endpoint = make(true, options);
    transport->holdSends = true;  // a peer that never takes what we send
    Bytes flood;
    // The even identifiers 2 to 2000 are a thousand opens, and refusing each costs one close
    // frame, ten times the bound set above.
    for (std::uint32_t id = 2; id <= 2 * 1000; id += 2) append(flood, Frame::open(id).encoded());
    ASSERT_TRUE(transport->deliver(flood));
    run();
    EXPECT_LE(transport->sentFrames().size(), 100u) << "the unsent close frames stay within the bound";
    EXPECT_TRUE(endpoint->isReadingPaused());
    EXPECT_FALSE(transport->pending) << "no read while the replies wait";

    // The peer takes the replies: the rest of the chunk is answered, then reading goes on.
    transport->holdSends = false;
    transport->releaseHeld();
    // Answering the rest can take several turns, because the bound applies to the remaining
    // replies as well. The cap lets a stuck endpoint fail the checks below instead of hanging.
    for (int i = 0; i < 50 && !transport->pending; ++i) run();
    EXPECT_EQ(transport->sentFrames().size(), 1000u);
    EXPECT_EQ(transport->sentFrames().back(), Frame::close(2000));
    EXPECT_FALSE(endpoint->isReadingPaused());
    EXPECT_TRUE(transport->pending);
}

// Payload reaches real local sockets whatever way the transport's reads cut the frames (headers
// split, a frame over several reads, many frames in one, tiny frames), and while the local reader
// lags far enough behind that reading pauses: each stream gets exactly its bytes in order, and a
// stream the peer closes gets them all before its end.
TEST_F(DirectPunchMuxEndpointTest, LocalSocketsGetEveryByteWhereverTheReadsCut) {
    auto pattern = [](std::size_t size, std::uint8_t seed) {
        Bytes bytes(size);
        // i * 7 alone repeats every 256 bytes, which would hide pieces swapped or lost by that
        // distance. With i / 251 added, byte 256 is seed + 1792 + 1, so seed + 1 where byte 0 is
        // seed.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
        return bytes;
    };
    std::vector<Frame> sent{Frame::open(1), Frame::open(3)};
    std::map<std::uint32_t, Bytes> expected;
    auto data = [&](std::uint32_t id, Bytes payload) {
        // The expected copy is taken before the payload is moved into the frame.
        append(expected[id], payload);
        sent.push_back(Frame::data(id, std::move(payload)));
    };
    data(1, pattern(200000, 1));
    data(3, pattern(70000, 2));
    // 262144 is the largest payload a frame may have; the decoder test refuses one byte more.
    data(1, pattern(262144, 3));
    for (std::uint8_t i = 0; i < 150; ++i) data(i % 2 ? 1 : 3, pattern(5 + i, i));  // many tiny frames
    data(3, pattern(9, 4));
    // The close follows the last data of stream 3 while stream 1 still has two frames to come, so
    // ending one stream must neither cut its own bytes short nor disturb the other.
    sent.push_back(Frame::close(3));
    data(1, pattern(262144, 5));
    data(1, pattern(1, 6));
    Bytes wire;
    for (const auto& frame : sent) append(wire, frame.encoded());

    struct Case {
        const char* name;
        std::vector<std::size_t> cuts;  // read boundaries
        std::size_t every;              // and one each so many bytes
        bool readerLags;                // the local reader takes nothing until reading pauses
    };
    // Offset of the first tiny frame: two opens of 9 bytes, then three data frames with their
    // headers, 18 + 200009 + 70009 + 262153 = 532189.
    const std::size_t tinyStart = 9 * 2 + (9 + 200000) + (9 + 70000) + (9 + 262144);
    // Cuts are offsets into `wire`. Offset 3 lies inside the first open and 12 inside the second,
    // which starts at 9. 1027 is 1000 bytes into the first payload, and 200027 is exactly its end.
    const std::vector<Case> cases{
        {"one read", {}, 0, false},
        {"cut inside the first header", {3, 12}, 0, false},
        {"cut inside a payload and on a frame edge", {18 + 9 + 1000, 18 + 9 + 200000}, 0, false},
        {"tiny frames alone in a read", {tinyStart, tinyStart + 1500}, 0, false},
        {"every 4093 bytes", {}, 4093, false},
        {"one read, reader lags", {}, 0, true},
        {"every 65536 bytes, reader lags", {}, 65536, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<FakeConnection>(loop);
        std::map<std::uint32_t, int> readers;
        DirectPunchMuxOptions options;
        // Less than the first payload of 200000 bytes, so a reader that takes nothing makes
        // reading pause early.
        options.maximumPendingPerStream = 100000;
        auto endpoint = DirectPunchMuxEndpoint::make(
            transport, loop,
            [&](std::uint32_t id) {
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                    return std::shared_ptr<quic::Connection>();
                const int small = 16384;  // so that a lagging reader holds the writes back
                ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
                // The test keeps this end as a plain descriptor and closes it after the case; the
                // other end belongs to the adopted connection.
                readers[id] = pair[1];
                return adoptStreamSocket(loop, fs::UniqueFd(pair[0]));
            },
            options);
        std::vector<std::size_t> cuts = c.cuts;
        // A step of 0 adds no cuts. The end of the wire is added last, so that the final piece is
        // delivered too.
        for (std::size_t at = c.every; c.every && at < wire.size(); at += c.every) cuts.push_back(at);
        cuts.push_back(wire.size());

        std::map<std::uint32_t, Bytes> got;
        std::map<std::uint32_t, bool> ended;
        auto drainReaders = [&] {
            std::uint8_t buffer[65536];
            for (auto& [id, fd] : readers) {
                for (;;) {
                    // The descriptor is non-blocking: 0 means the endpoint's side ended the
                    // stream, -1 that nothing is waiting now. Both leave the loop, but just the
                    // first counts as an end.
                    const ssize_t count = ::read(fd, buffer, sizeof buffer);
                    if (count > 0) got[id].insert(got[id].end(), buffer, buffer + count);
                    if (count == 0) ended[id] = true;
                    if (count <= 0) break;
                }
            }
        };
        std::size_t from = 0;
        bool paused = false;
        for (const std::size_t to : cuts) {
            // A piece can be delivered only while a read is outstanding, so turn the loop until
            // there is one. `paused` stays true once set: a lagging reader starts reading after
            // the first pause and keeps on from there.
            for (int turn = 0; turn < 1000 && !transport->pending; ++turn) {
                run();
                if (!c.readerLags || paused) drainReaders();
                paused = paused || endpoint->isReadingPaused();
            }
            ASSERT_TRUE(
                transport->deliver(Bytes(wire.begin() + std::ptrdiff_t(from), wire.begin() + std::ptrdiff_t(to))))
                << "no read outstanding at " << from;
            from = to;
            run();
        }
        // Stream 1 is finished by its byte count, since it is not closed, and stream 3 by its end.
        for (int turn = 0; turn < 2000 && (got[1].size() < expected[1].size() || !ended[3]); ++turn) {
            run();
            if (!c.readerLags || paused) drainReaders();
            paused = paused || endpoint->isReadingPaused();
        }
        if (c.readerLags) {
            EXPECT_TRUE(paused) << "the lagging reader should have paused reading";
        }
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes, not hundreds of
        // thousands of bytes.
        EXPECT_TRUE(got[1] == expected[1]) << got[1].size() << " of " << expected[1].size();
        EXPECT_TRUE(got[3] == expected[3]) << got[3].size() << " of " << expected[3].size();
        EXPECT_TRUE(ended[3]) << "the closed stream ends after its bytes";
        EXPECT_FALSE(ended[1]);
        EXPECT_FALSE(endpoint->isClosed());
        // Shut down and let the loop settle before the sockets are closed and the next case
        // replaces the transport.
        endpoint->close();
        run();
        for (auto& [id, fd] : readers) ::close(fd);
    }
}

}  // namespace
}  // namespace tovrelin::punch
