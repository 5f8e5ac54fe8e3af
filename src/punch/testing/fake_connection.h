#pragma once
// A connection object driven by a test or fuzz target: it keeps what was sent, hands out bytes
// when told, and completes sends at once unless told to hold them (or to fail them). Every
// handler runs from the loop, as a real connection's would. Header-only.

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "platform/quic/connection.h"
#include "punch/direct_punch_mux.h"

namespace tovrelin::punch::testing {

class FakeConnection : public quic::Connection {
public:
    explicit FakeConnection(asio::io_context& loop) : loop_(loop) {}
    void setStateHandler(StateHandler handler) override { stateHandler = std::move(handler); }
    void start() override {
        started = true;
        if (stateHandler)
            asio::post(loop_, [this] {
                if (stateHandler) stateHandler(quic::ConnectionState::ready, "");
            });
    }
    void receive(std::size_t, std::size_t maximum, ReceiveHandler handler) override {
        receiveMaximum = maximum;
        pending = std::move(handler);
        ++receives;
        if (cancels > 0) ++receivesAfterCancel;
    }
    void send(Bytes data, SendCompletion completion) override {
        if (cancels > 0) ++sendsAfterCancel;
        sent.insert(sent.end(), data.begin(), data.end());
        if (failSends) {
            if (completion) asio::post(loop_, [completion] { completion(std::string("send failed")); });
        } else if (holdSends) {
            held.emplace_back(std::move(data), std::move(completion));
        } else if (completion) {
            asio::post(loop_, [completion] { completion(std::nullopt); });
        }
    }
    void cancel() override {
        ++cancels;
        reportState(quic::ConnectionState::cancelled);
    }

    // The other side of the connection going away on its own (no cancel() from its user).
    void reportState(quic::ConnectionState state) {
        if (stateHandler)
            asio::post(loop_, [this, state] {
                if (stateHandler) stateHandler(state, "");
            });
    }
    // Delivers bytes (and the end of the stream, or an error) to the outstanding receive.
    bool deliver(Bytes data, bool end = false, std::optional<std::string> error = std::nullopt) {
        if (!pending) return false;
        auto handler = std::move(pending);
        pending = nullptr;
        asio::post(loop_, [handler, data = std::move(data), end, error] { handler(data, end, error); });
        return true;
    }
    void releaseHeld() {
        for (auto& [data, completion] : held) {
            if (completion) asio::post(loop_, [completion = std::move(completion)] { completion(std::nullopt); });
        }
        held.clear();
    }
    // The frames of sends whose completion is still held.
    std::vector<DirectPunchMuxFrame> heldFrames() const {
        DirectPunchMuxDecoder decoder;
        std::vector<DirectPunchMuxFrame> frames;
        for (const auto& [data, completion] : held) {
            auto decoded = decoder.feed(data);
            if (decoded) frames.insert(frames.end(), decoded->begin(), decoded->end());
        }
        return frames;
    }
    std::vector<DirectPunchMuxFrame> sentFrames() const {
        DirectPunchMuxDecoder decoder;
        return decoder.feed(sent).value_or(std::vector<DirectPunchMuxFrame>{});
    }

    StateHandler stateHandler;
    ReceiveHandler pending;
    std::size_t receiveMaximum = 0;
    int receives = 0;
    Bytes sent;
    bool started = false;
    int cancels = 0;
    int sendsAfterCancel = 0;
    int receivesAfterCancel = 0;
    bool holdSends = false;
    bool failSends = false;
    std::vector<std::pair<Bytes, SendCompletion>> held;

private:
    asio::io_context& loop_;
};

}  // namespace tovrelin::punch::testing
