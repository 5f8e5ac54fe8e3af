#pragma once
// A byte-stream connection object in the style the punch path needs: started on one event loop,
// a state handler, a receive of between a minimum and a maximum number of bytes, a send whose
// completion says when the bytes were taken, and cancel. A QUIC stream and a local TCP
// connection both look like this, so the stream multiplexer can join one to the other.
//
// Every handler runs on the event loop the connection was made for, never inside the call that
// caused it, and every method must be called on that loop.

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace tovrelin::quic {

enum class ConnectionState { setup, preparing, waiting, ready, failed, cancelled };

// Relayed bytes in memory that is not cleared when made: a read fills it at once, where a Bytes
// buffer is zero-filled as it grows and clearing cost as much as the copy out of a read buffer.
// `size` bytes from the start are set.
struct ByteBlock {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;

    std::uint8_t* data() const { return bytes.get(); }

    // An empty block with room for at least `capacity` bytes: one the thread gave back, or new.
    static ByteBlock take(std::size_t capacity);
    static void giveBack(ByteBlock&& spent);
    // A new block of exactly that capacity.
    static ByteBlock make(std::size_t capacity);

private:
    static std::vector<ByteBlock>& spares();
};

class Connection {
public:
    using StateHandler = std::function<void(ConnectionState state, const std::string& error)>;
    // (bytes, the peer ended the stream after them, an error text)
    using ReceiveHandler = std::function<void(Bytes data, bool isComplete, std::optional<std::string> error)>;
    using SendCompletion = std::function<void(std::optional<std::string> error)>;
    using BlockHandler = std::function<void(ByteBlock data, bool isComplete, std::optional<std::string> error)>;

    virtual ~Connection() = default;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start() = 0;
    // One receive outstanding at a time.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) = 0;
    // Sends the bytes as one message without ending the stream; sends leave in call order.
    virtual void send(Bytes data, SendCompletion completion) = 0;
    virtual void cancel() = 0;

    // The same as receive and send with the bytes in a block. A connection that can read into or
    // send from a block without a copy does so; these copy.
    virtual void receiveBlock(std::size_t maximum, BlockHandler handler) {
        receive(1, maximum,
                [handler = std::move(handler)](Bytes data, bool complete, std::optional<std::string> error) {
                    ByteBlock block = ByteBlock::take(data.size());
                    if (!data.empty()) std::memcpy(block.data(), data.data(), data.size());
                    block.size = data.size();
                    handler(std::move(block), complete, std::move(error));
                });
    }
    virtual void sendBlock(ByteBlock block, SendCompletion completion) {
        Bytes data(block.data(), block.data() + block.size);
        ByteBlock::giveBack(std::move(block));
        send(std::move(data), std::move(completion));
    }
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

// Blocks are kept like spare buffers, for the same reason and with the same bounds.
inline std::vector<ByteBlock>& ByteBlock::spares() {
    thread_local std::vector<ByteBlock> pool;
    return pool;
}

inline ByteBlock ByteBlock::take(std::size_t capacity) {
    if (capacity < SpareBuffers::smallest) return make(capacity);  // not worth a spare of its own
    auto& pool = spares();
    for (std::size_t index = pool.size(); index-- > 0;) {
        if (pool[index].capacity < capacity) continue;
        ByteBlock found = std::move(pool[index]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(index));
        found.size = 0;
        return found;
    }
    return make(capacity);
}

inline ByteBlock ByteBlock::make(std::size_t capacity) {
    ByteBlock made;
    if (capacity > 0) made.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    made.capacity = capacity;
    return made;
}

inline void ByteBlock::giveBack(ByteBlock&& spent) {
    if (spent.capacity < SpareBuffers::smallest || spent.capacity > SpareBuffers::largest) return;
    auto& pool = spares();
    if (pool.size() < SpareBuffers::kept) pool.push_back(std::move(spent));
}

}  // namespace tovrelin::quic
