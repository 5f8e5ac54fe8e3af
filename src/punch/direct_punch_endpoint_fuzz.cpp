// Fuzz target: the stream multiplexer's endpoint, driven through the events it meets in use. The
// first byte sets its role (its top bit: the opening side, which attaches local connections and
// refuses every open, else the accepting side, which gets one from onOpen for each open) and the
// bounds (pending bytes per stream, unsent replies); then each byte picks an event and the bytes
// after it its arguments: the peer's frames (opens, data, closes, raw bytes that may be broken),
// the end or failure of the QUIC stream, the peer holding or taking our sends, local connections
// that hold, take, fail, answer or go away, attaches, refused opens, a close, and single steps of
// the loop so handlers interleave. Inputs past 768 bytes are cut.
//
// Checks, after every event: nothing is sent anywhere after the endpoint closed or to a
// connection it cancelled; no more streams than the limit; paused means no read outstanding;
// the close frames held by the peer stay within the reply bound; what we send always decodes.
// At the end the peer and every local side take everything: an endpoint that is still open must
// then read again (a stall there is a connection that hangs forever).

#include <algorithm>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/testing/fuzz_input.h"
#include "punch/direct_punch_mux.h"
#include "punch/testing/fake_connection.h"

using namespace tovrelin;
using namespace tovrelin::punch;
using tovrelin::punch::testing::FakeConnection;
using Frame = DirectPunchMuxFrame;

namespace {

// Three hundred events or so reach every state a longer series can; longer inputs only slow the search.
constexpr std::size_t kMaximumInput = 768;

Bytes toOwned(ByteView view) { return Bytes(view.begin(), view.end()); }

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

struct World {
    asio::io_context loop;
    std::shared_ptr<FakeConnection> transport = std::make_shared<FakeConnection>(loop);
    std::vector<std::shared_ptr<FakeConnection>> locals;  // opened by the peer or attached
    DirectPunchMuxOptions options;
    std::shared_ptr<DirectPunchMuxEndpoint> endpoint;
    bool refuse = false;
    bool localsHold = false;
    int closes = 0;
    std::size_t attached = 0;
    std::size_t sentWhenClosed = SIZE_MAX;

    void run() {
        loop.restart();
        loop.poll();
    }
    void step() {
        loop.restart();
        loop.poll_one();
    }
    FakeConnection* local(std::uint8_t pick) {
        if (locals.empty()) return nullptr;
        return locals[pick % locals.size()].get();
    }

    void check() {
        if (closes > 1) fail("onClose ran twice");
        if (endpoint->isClosed()) {
            if (sentWhenClosed == SIZE_MAX) sentWhenClosed = transport->sent.size();
            if (transport->sent.size() != sentWhenClosed) fail("a frame left after the endpoint closed");
            if (endpoint->streamCount() != 0) fail("streams kept after the close");
        }
        if (transport->sendsAfterCancel > 0 || transport->receivesAfterCancel > 0) fail("transport used after cancel");
        for (const auto& local : locals) {
            if (local->sendsAfterCancel > 0 || local->receivesAfterCancel > 0) fail("local used after cancel");
        }
        // Attached streams do not count against the limit on the peer's opens.
        if (endpoint->streamCount() > DirectPunchMuxEndpoint::maximumStreams + attached) fail("too many streams");
        if (endpoint->isReadingPaused() && transport->pending) fail("paused with a read outstanding");
        // Only the sends held since the last check are decoded (as heldFrames() would, in order
        // through one decoder): decoding every held send at every event made long inputs quadratic.
        for (; heldChecked < transport->held.size(); ++heldChecked) {
            if (auto frames = heldDecoder.feed(transport->held[heldChecked].first)) {
                for (const auto& frame : *frames) heldCloses += frame.kind == Frame::Kind::close;
            }
        }
        if (heldCloses > options.maximumUnsentReplies + attached + locals.size()) fail("unsent replies past the bound");
        // Only what was sent since the last check: whole inputs stay linear in their length.
        const ByteView fresh(transport->sent.data() + checkedBytes, transport->sent.size() - checkedBytes);
        checkedBytes = transport->sent.size();
        if (!sentDecoder.feed(fresh) || sentDecoder.buffered() != 0) fail("we sent a broken frame");
    }
    DirectPunchMuxDecoder sentDecoder;
    std::size_t checkedBytes = 0;

    // The peer takes every held send: what is held starts again from nothing.
    void releaseTransport() {
        transport->releaseHeld();
        heldDecoder = DirectPunchMuxDecoder();
        heldChecked = 0;
        heldCloses = 0;
    }
    DirectPunchMuxDecoder heldDecoder;
    std::size_t heldChecked = 0;
    std::size_t heldCloses = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tovrelin::testing::limitInputLength(argc, argv, kMaximumInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tovrelin::testing::FuzzInput input(data, std::min(size, kMaximumInput));
    World world;
    const std::uint8_t bounds = input.byte();
    world.options.maximumPendingPerStream = std::size_t(bounds & 0x0f) * 16;
    world.options.maximumUnsentReplies = std::size_t((bounds >> 4) & 7) + 1;
    const bool opening = bounds & 0x80;
    DirectPunchMuxEndpoint::OnOpen onOpen;
    if (!opening) {
        onOpen = [&world](std::uint32_t) -> std::shared_ptr<quic::Connection> {
            if (world.refuse) return nullptr;
            auto local = std::make_shared<FakeConnection>(world.loop);
            local->holdSends = world.localsHold;
            world.locals.push_back(local);
            return local;
        };
    }
    world.endpoint = DirectPunchMuxEndpoint::make(world.transport, world.loop, onOpen, world.options);
    world.endpoint->setOnClose([&world] { ++world.closes; });
    world.run();

    while (!input.empty()) {
        const std::uint8_t event = input.byte();
        const std::uint8_t argument = input.byte();
        // Small identifiers, odd and even, so that opens, data and closes meet the same streams.
        const std::uint32_t id = std::uint32_t(argument % 24) + 1;
        switch (event % 20) {
            case 0: world.transport->deliver(Frame::open(id).encoded()); break;
            case 1:
                world.transport->deliver(Frame::data(id, toOwned(input.bytes(input.byte() % 64 + 1))).encoded());
                break;
            case 2: world.transport->deliver(Frame::close(id).encoded()); break;
            case 3: world.transport->deliver(toOwned(input.bytes(argument % 32))); break;
            case 4: {  // several opens in one read
                Bytes burst;
                for (std::uint32_t i = 0; i < std::uint32_t(argument % 40) + 1; ++i)
                    append(burst, Frame::open(id + 2 * i).encoded());
                world.transport->deliver(burst);
                break;
            }
            case 5: world.transport->deliver({}, true); break;
            case 6: world.transport->deliver({}, false, std::string("reset")); break;
            case 7: world.transport->holdSends = !world.transport->holdSends; break;
            case 8: world.releaseTransport(); break;
            case 9: world.transport->failSends = argument % 4 == 0; break;
            case 10:
                world.localsHold = !world.localsHold;
                for (const auto& local : world.locals) local->holdSends = world.localsHold;
                break;
            case 11:
                if (auto* local = world.local(argument)) local->releaseHeld();
                break;
            case 12:
                if (auto* local = world.local(argument))
                    local->deliver(toOwned(input.bytes(argument % 16)), argument & 0x80);
                break;
            case 13:
                if (auto* local = world.local(argument)) local->deliver({}, false, std::string("reset"));
                break;
            case 14:
                if (auto* local = world.local(argument)) {
                    local->reportState(argument & 1 ? quic::ConnectionState::failed : quic::ConnectionState::cancelled);
                }
                break;
            case 15:
                if (auto* local = world.local(argument)) local->failSends = !local->failSends;
                break;
            case 16: {
                if (!opening) break;  // the accepting side numbers no streams of its own
                auto local = std::make_shared<FakeConnection>(world.loop);
                world.locals.push_back(local);
                ++world.attached;
                world.endpoint->attach(local);
                break;
            }
            case 17: world.refuse = !world.refuse; break;
            case 18: world.endpoint->close(); break;
            case 19:
                // Lets only a few handlers run, so that completions and reads interleave.
                for (int i = 0; i <= argument % 4; ++i) world.step();
                world.check();
                continue;
        }
        world.run();
        world.check();
    }

    // The peer and every local side now take everything and report nothing more.
    world.transport->holdSends = false;
    world.transport->failSends = false;
    for (const auto& local : world.locals) {
        local->holdSends = false;
        local->failSends = false;
    }
    for (int round = 0; round < 8; ++round) {
        world.releaseTransport();
        for (const auto& local : world.locals) local->releaseHeld();
        world.run();
    }
    world.check();
    if (!world.endpoint->isClosed()) {
        if (world.endpoint->isReadingPaused()) fail("still paused once everything drained");
        if (!world.transport->pending) fail("no read outstanding once everything drained");
    }
    world.endpoint->close();
    world.run();
    if (world.closes != 1) fail("close did not end the endpoint once");
    return 0;
}
