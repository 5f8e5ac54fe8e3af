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
#include <vector>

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

// Relayed bytes travel in buffers of up to a quarter MiB that are freed at another step of the
// chain than the one that filled them (a stream frees what the peer acknowledged, a local
// connection what it wrote). Handing them back for the next read keeps the allocator from
// returning that memory to the system and faulting it in again page by page. Kept per thread,
// and a few at most: a loop reuses its own.
class SpareBuffers {
public:
    static constexpr std::size_t kept = 8;
    static constexpr std::size_t smallest = 1u << 16;  // smaller ones are cheap to make afresh
    static constexpr std::size_t largest = 1u << 19;

    // An empty buffer with room for at least `capacity` bytes.
    static Bytes take(std::size_t capacity) {
        auto& pool = spares();
        for (std::size_t index = pool.size(); index-- > 0;) {
            if (pool[index].capacity() < capacity) continue;
            Bytes found = std::move(pool[index]);
            pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(index));
            found.clear();
            return found;
        }
        Bytes made;
        made.reserve(capacity);
        return made;
    }
    static void giveBack(Bytes&& spent) {
        if (spent.capacity() < smallest || spent.capacity() > largest) return;
        auto& pool = spares();
        if (pool.size() < kept) pool.push_back(std::move(spent));
    }

private:
    static std::vector<Bytes>& spares() {
        thread_local std::vector<Bytes> pool;
        return pool;
    }
};

}  // namespace tovrelin::quic
