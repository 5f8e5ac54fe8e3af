#pragma once
// A byte-stream connection object in the style the punch path needs: started on one event loop,
// a state handler, a receive of between a minimum and a maximum number of bytes, a send whose
// completion says when the bytes were taken, and cancel. A QUIC stream and a local TCP
// connection both look like this, so the stream multiplexer can join one to the other.
//
// Every handler runs on the event loop the connection was made for, never inside the call that
// caused it, and every method must be called on that loop.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace tovrelin::quic {

enum class ConnectionState { setup, preparing, waiting, ready, failed, cancelled };

class Connection {
public:
    using StateHandler = std::function<void(ConnectionState state, const std::string& error)>;
    // (bytes, the peer ended the stream after them, an error text)
    using ReceiveHandler = std::function<void(Bytes data, bool isComplete, std::optional<std::string> error)>;
    using SendCompletion = std::function<void(std::optional<std::string> error)>;

    virtual ~Connection() = default;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start() = 0;
    // One receive outstanding at a time.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) = 0;
    // Sends the bytes as one message without ending the stream; sends leave in call order.
    virtual void send(Bytes data, SendCompletion completion) = 0;
    virtual void cancel() = 0;
};

}  // namespace tovrelin::quic
