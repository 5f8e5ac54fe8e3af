#include "platform/quic/quic.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace tovrelin::quic {

namespace {

constexpr std::size_t kCidLength = 18;
constexpr std::size_t kMaxPacket = 1500;
constexpr int kPacketsPerFlush = 64;
// How late a deadline of the stack may be served (loss recovery's timer granularity).
constexpr ngtcp2_duration kTimerGranularity = NGTCP2_MILLISECONDS;
// A paced send due sooner than this is left to the next turn of the loop rather than a timer.
constexpr ngtcp2_duration kNearPacing = 20 * NGTCP2_MICROSECONDS;
// Like a socket's send buffer: a send completes as soon as no more than this many bytes wait
// before its end, so the writer can queue the next piece while the stack still sends this one.
constexpr std::uint64_t kSendBuffer = 1u << 20;
// A client answers a Retry within a round trip; the token is refused after this.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
// A handshake that has not finished by then gives its connection slot back.
constexpr ngtcp2_duration kHandshakeTimeout = 10 * NGTCP2_SECONDS;
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void randomFill(std::uint8_t* data, std::size_t length) { gnutls_rnd(GNUTLS_RND_RANDOM, data, length); }

std::string cidKey(const std::uint8_t* data, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::string hostText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

struct Conn;
struct Core;

struct StreamImpl final : QuicStream, std::enable_shared_from_this<StreamImpl> {
    // The bytes are in `data` or, when sent as a block, in `block`.
    struct Chunk {
        Bytes data;
        ByteBlock block;
        std::uint64_t start = 0;
        SendCompletion completion;
        bool handed = false;  // fully given to the QUIC stack

        std::uint8_t* bytes() { return block.bytes ? block.data() : data.data(); }
        std::size_t size() const { return block.bytes ? block.size : data.size(); }
        void giveBack() {
            SpareBuffers::giveBack(std::move(data));
            ByteBlock::giveBack(std::move(block));
        }
    };

    StreamImpl(std::weak_ptr<Conn> conn, asio::io_context& loop, std::int64_t id, sockaddr_in remote)
        : conn(std::move(conn)), loop(loop), id(id), remote(remote) {}

    std::string remoteHost() const override { return hostText(remote); }
    std::uint16_t remotePort() const override { return ntohs(remote.sin_port); }
    std::int64_t streamID() const override { return id; }
    void closeConnection() override;

    void setStateHandler(StateHandler handler) override { stateHandler = std::move(handler); }
    void start() override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) override;
    void send(Bytes data, SendCompletion completion) override;
    void sendBlock(ByteBlock block, SendCompletion completion) override;
    void cancel() override;
    void queue(Chunk chunk);

    void scheduleDelivery();
    void deliver();
    void reportState(ConnectionState state, std::string error) {
        if (!stateHandler) return;
        asio::post(loop, [weak = weak_from_this(), state, error] {
            auto self = weak.lock();
            if (self && self->stateHandler) self->stateHandler(state, error);
        });
    }
    // The transport is gone or the stream ended abnormally: every waiter hears of it.
    void fail(const std::string& why);
    void acked(std::uint64_t end);
    void handedUpTo(std::uint64_t offset);

    std::weak_ptr<Conn> conn;
    asio::io_context& loop;
    std::int64_t id;
    sockaddr_in remote;
    StateHandler stateHandler;
    bool cancelled = false;
    bool closed = false;  // the QUIC stack has forgotten the stream
    std::optional<std::string> error;

    Bytes inbound;
    std::size_t inboundRead = 0;
    bool fin = false;
    ReceiveHandler pendingReceive;
    std::size_t receiveMaximum = 0;
    bool deliveryScheduled = false;

    std::deque<Chunk> chunks;
    // Leading chunks wholly given to the stack, and leading chunks whose completion has been
    // posted: the per-packet work starts there instead of walking every unacknowledged chunk.
    std::size_t handedChunks = 0;
    std::size_t completedChunks = 0;
    std::uint64_t queued = 0;  // stream offset after the last queued byte
    std::uint64_t handed = 0;  // bytes given to the QUIC stack
    std::uint64_t ackedTo = 0;
    bool blocked = false;
};

struct Conn : std::enable_shared_from_this<Conn> {
    Conn(std::weak_ptr<Core> core, asio::io_context& loop, bool server)
        : core(std::move(core)), loop(loop), timer(loop), server(server) {
        reference.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; };
        reference.user_data = this;
    }
    ~Conn() {
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
    }

    bool setupTls(const QuicOptions& options);
    void flush();
    void scheduleFlush() {
        if (flushScheduled || closed) return;
        flushScheduled = true;
        asio::post(loop, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->flushScheduled = false;
                self->flush();
            }
        });
    }
    // `waiting`: stream data is queued that the stack held back for now (pacing), and is sent
    // when the timer fires.
    void armTimer(bool waiting = false);
    void onTimer();
    // Reads one datagram; false when the connection has ended.
    bool read(const std::uint8_t* data, std::size_t length, const sockaddr_in& from);
    void closeWithError(int libraryError);
    void closeGracefully();
    void sendConnectionClose(const ngtcp2_connection_close_error& error);
    void terminate(const std::string& why);
    std::shared_ptr<StreamImpl> stream(std::int64_t id);
    // Sends one packet, or several of `segment` bytes each (the last may be shorter) in one call
    // through UDP segmentation offload.
    bool sendPacket(const std::uint8_t* data, std::size_t length, const ngtcp2_path& path, std::size_t segment = 0);
    void updatePacing(ngtcp2_tstamp timestamp);

    std::weak_ptr<Core> core;
    asio::io_context& loop;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref reference{};
    sockaddr_in local{};
    sockaddr_in remote{};
    asio::steady_timer timer;
    bool server;
    bool closed = false;
    bool flushScheduled = false;
    bool handshakeDone = false;
    bool timerArmed = false;
    bool rttSampled = false;    // the stack has measured a round trip (see updatePacing)
    bool pacingOnLoop = false;  // the last paced wait was left to the loop (see timerWake)
    ngtcp2_tstamp armedExpiry = 0;
    std::string alpn;
    std::optional<Bytes> pin;
    std::map<std::int64_t, std::shared_ptr<StreamImpl>> streams;
    std::vector<std::string> cids;
    std::function<void(std::optional<std::string>)> onHandshake;
    // As many packets as one segmentation-offload send takes (64 KiB in all).
    static constexpr std::size_t kBatchPackets = 44;
    std::unique_ptr<std::uint8_t[]> batch = std::make_unique_for_overwrite<std::uint8_t[]>(kBatchPackets * kMaxPacket);
    Bytes heldPacket;  // packets the socket could not take yet
    std::size_t heldSegment = 0;
    ngtcp2_path heldPath{};
    sockaddr_in heldRemote{};
};

// Bigger socket buffers (as far as the system allows) keep a burst from being dropped before the
// loop reads it, which the congestion controller would take for loss.
void enlargeBuffers(int fd) {
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int on = 1;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);  // best effort
}

struct Core : std::enable_shared_from_this<Core> {
    Core(asio::io_context& loop, QuicOptions options, bool server)
        : loop(loop), socket(loop), options(std::move(options)), server(server), buffer(kReadBatch * kReadSize) {}

    void startReading();
    void drain();
    void handle(const std::uint8_t* data, std::size_t length, const sockaddr_in& from,
                std::set<std::shared_ptr<Conn>>& touched);
    std::shared_ptr<Conn> accept(const std::uint8_t* data, std::size_t length, const sockaddr_in& from);
    void sendRetry(const ngtcp2_pkt_hd& header, const sockaddr_in& from);
    void forget(Conn& conn) {
        for (const auto& key : conn.cids) byCid.erase(key);
        conn.cids.clear();
        connections.erase(conn.shared_from_this());
    }
    void reportState(QuicListener::State state, std::string error) {
        if (!stateHandler) return;
        asio::post(loop, [weak = weak_from_this(), state, error] {
            auto self = weak.lock();
            if (self && self->stateHandler) self->stateHandler(state, error);
        });
    }
    void cancelAll() {
        if (cancelled) return;
        cancelled = true;
        auto all = connections;
        for (const auto& conn : all) conn->closeGracefully();
        connections.clear();
        byCid.clear();
        asio::error_code ignored;
        socket.close(ignored);
    }

    asio::io_context& loop;
    asio::ip::udp::socket socket;
    QuicOptions options;
    bool server;
    bool cancelled = false;
    bool reading = false;
    sockaddr_in local{};
    // Room for kReadBatch reads of up to kReadSize each (a read may hold several datagrams).
    static constexpr std::size_t kReadBatch = 8;
    static constexpr std::size_t kReadSize = 65536;
    std::vector<std::uint8_t> buffer;
    std::optional<in_addr> onlyPeer;             // the listener's source filter
    std::array<std::uint8_t, 32> retrySecret{};  // the listener's Retry token key
    std::map<std::string, std::shared_ptr<Conn>> byCid;
    std::set<std::shared_ptr<Conn>> connections;
    QuicListener::StreamHandler streamHandler;
    QuicListener::StateHandler stateHandler;
};

// ---- stream -------------------------------------------------------------------------------------

void StreamImpl::start() {
    if (error || cancelled) {
        reportState(ConnectionState::failed, error.value_or("cancelled"));
    } else {
        reportState(ConnectionState::ready, "");
    }
}

void StreamImpl::receive(std::size_t, std::size_t maximum, ReceiveHandler handler) {
    pendingReceive = std::move(handler);
    receiveMaximum = std::max<std::size_t>(maximum, 1);
    scheduleDelivery();
}

void StreamImpl::scheduleDelivery() {
    if (deliveryScheduled || !pendingReceive) return;
    deliveryScheduled = true;
    asio::post(loop, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->deliveryScheduled = false;
            self->deliver();
        }
    });
}

void StreamImpl::deliver() {
    if (!pendingReceive || cancelled) return;
    const std::size_t available = inbound.size() - inboundRead;
    if (available == 0 && !fin && !error) return;
    const std::size_t take = std::min(available, receiveMaximum);
    Bytes data;
    if (inboundRead == 0 && take == inbound.size()) {
        // The reader takes all there is: hand the buffer over instead of copying it, and give the
        // next arrivals room of the same size so they are not copied again as it grows.
        const std::size_t room = inbound.capacity();
        data = std::move(inbound);
        inbound = SpareBuffers::take(room);
    } else {
        data.assign(inbound.begin() + std::ptrdiff_t(inboundRead),
                    inbound.begin() + std::ptrdiff_t(inboundRead + take));
        inboundRead += take;
        if (inboundRead == inbound.size()) {
            inbound.clear();
            inboundRead = 0;
        } else if (inboundRead > (1u << 20)) {
            inbound.erase(inbound.begin(), inbound.begin() + std::ptrdiff_t(inboundRead));
            inboundRead = 0;
        }
    }
    // Credit goes back to the peer only now that the bytes have been taken.
    if (take > 0) {
        if (auto owner = conn.lock(); owner && owner->conn && !owner->closed) {
            if (!closed) ngtcp2_conn_extend_max_stream_offset(owner->conn, id, take);
            ngtcp2_conn_extend_max_offset(owner->conn, take);
            owner->scheduleFlush();
        }
    }
    const bool ended = inbound.size() == inboundRead;
    const bool complete = fin && ended;
    std::optional<std::string> failure = (ended && !complete) ? error : std::nullopt;
    auto handler = std::move(pendingReceive);
    pendingReceive = nullptr;
    handler(std::move(data), complete, std::move(failure));
}

void StreamImpl::send(Bytes data, SendCompletion completion) {
    queue(Chunk{std::move(data), {}, queued, std::move(completion), false});
}

// Sent from the block itself, which goes back to the thread's spares once acknowledged.
void StreamImpl::sendBlock(ByteBlock block, SendCompletion completion) {
    queue(Chunk{{}, std::move(block), queued, std::move(completion), false});
}

void StreamImpl::queue(Chunk chunk) {
    if (error || cancelled || closed) {
        const std::string why = error.value_or("stream closed");
        asio::post(loop, [completion = std::move(chunk.completion), why] {
            if (completion) completion(why);
        });
        return;
    }
    queued += chunk.size();
    if (chunk.size() == 0) {
        chunk.handed = true;
        auto done = std::move(chunk.completion);
        asio::post(loop, [done = std::move(done)] {
            if (done) done(std::nullopt);
        });
        return;
    }
    chunks.push_back(std::move(chunk));
    handedUpTo(handed);  // completes at once while the buffer has room
    if (auto owner = conn.lock()) owner->scheduleFlush();
}

void StreamImpl::handedUpTo(std::uint64_t offset) {
    handed = offset;
    for (; handedChunks < chunks.size(); ++handedChunks) {
        Chunk& chunk = chunks[handedChunks];
        if (chunk.start + chunk.size() > handed) break;
        chunk.handed = true;
    }
    for (; completedChunks < chunks.size(); ++completedChunks) {
        Chunk& chunk = chunks[completedChunks];
        if (chunk.start + chunk.size() > handed + kSendBuffer) break;
        if (auto done = std::move(chunk.completion)) {
            chunk.completion = nullptr;
            asio::post(loop, [done = std::move(done)] { done(std::nullopt); });
        }
    }
}

void StreamImpl::acked(std::uint64_t end) {
    ackedTo = std::max(ackedTo, end);
    while (!chunks.empty() && chunks.front().handed && chunks.front().start + chunks.front().size() <= ackedTo) {
        chunks.front().giveBack();
        chunks.pop_front();
        --handedChunks;  // a handed chunk is counted in both
        --completedChunks;
    }
}

void StreamImpl::fail(const std::string& why) {
    if (!error) error = why;
    for (auto& chunk : chunks) {
        if (auto done = std::move(chunk.completion)) {
            chunk.completion = nullptr;
            asio::post(loop, [done = std::move(done), why] { done(why); });
        }
    }
    chunks.clear();
    handedChunks = completedChunks = 0;
    scheduleDelivery();
}

void StreamImpl::cancel() {
    if (cancelled) return;
    cancelled = true;
    pendingReceive = nullptr;
    chunks.clear();
    handedChunks = completedChunks = 0;
    if (auto owner = conn.lock(); owner && owner->conn && !owner->closed && !closed) {
        ngtcp2_conn_shutdown_stream(owner->conn, id, 0);
        owner->scheduleFlush();
    }
    reportState(ConnectionState::cancelled, "");
}

void StreamImpl::closeConnection() {
    // Never from inside the stack's callbacks: the close is written on the next turn of the loop.
    asio::post(loop, [weak = conn] {
        if (auto owner = weak.lock()) owner->closeGracefully();
    });
}

// ---- connection ---------------------------------------------------------------------------------

namespace {

Conn* owner(void* userData) { return static_cast<Conn*>(userData); }

int onRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                     std::size_t length, void* userData, void*) {
    auto stream = owner(userData)->stream(id);
    if (!stream) return 0;
    if (stream->cancelled) {
        // Nobody reads it any more; keep the peer's window open so the connection is not stalled.
        ngtcp2_conn_extend_max_offset(owner(userData)->conn, length);
        return 0;
    }
    stream->inbound.insert(stream->inbound.end(), data, data + length);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin = true;
    stream->scheduleDelivery();
    return 0;
}

int onStreamOpen(ngtcp2_conn*, std::int64_t id, void* userData) {
    Conn* conn = owner(userData);
    auto stream = conn->stream(id);
    auto core = conn->core.lock();
    if (!stream || !core) return 0;
    asio::post(conn->loop, [weakCore = std::weak_ptr<Core>(core), stream] {
        auto core = weakCore.lock();
        if (core && core->streamHandler && !core->cancelled) {
            core->streamHandler(stream);
        } else {
            stream->cancel();
        }
    });
    return 0;
}

int onStreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* userData, void*) {
    Conn* conn = owner(userData);
    auto found = conn->streams.find(id);
    if (found == conn->streams.end()) return 0;
    auto stream = found->second;
    conn->streams.erase(found);
    stream->closed = true;
    if (!stream->fin) stream->fail("stream closed by peer");
    return 0;
}

int onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* userData, void*) {
    auto found = owner(userData)->streams.find(id);
    if (found != owner(userData)->streams.end()) found->second->fail("stream reset by peer");
    return 0;
}

int onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* userData, void*) {
    auto found = owner(userData)->streams.find(id);
    if (found != owner(userData)->streams.end()) found->second->acked(offset + length);
    return 0;
}

int onExtendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* userData, void*) {
    auto found = owner(userData)->streams.find(id);
    if (found != owner(userData)->streams.end()) found->second->blocked = false;
    owner(userData)->scheduleFlush();
    return 0;
}

int onHandshakeCompleted(ngtcp2_conn*, void* userData) {
    Conn* conn = owner(userData);
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(conn->session, &selected) != 0 ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != conn->alpn) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    conn->handshakeDone = true;
    if (conn->onHandshake) {
        auto done = std::move(conn->onHandshake);
        conn->onHandshake = nullptr;
        asio::post(conn->loop, [done = std::move(done)] { done(std::nullopt); });
    }
    return 0;
}

void onRand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { randomFill(dest, length); }

int onNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* userData) {
    randomFill(cid->data, length);
    cid->datalen = length;
    randomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    Conn* conn = owner(userData);
    if (auto core = conn->core.lock(); core && conn->server) {
        const std::string key = cidKey(cid->data, cid->datalen);
        core->byCid[key] = conn->shared_from_this();
        conn->cids.push_back(key);
    }
    return 0;
}

int onRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    Conn* conn = owner(userData);
    if (auto core = conn->core.lock()) {
        const std::string key = cidKey(cid->data, cid->datalen);
        core->byCid.erase(key);
        std::erase(conn->cids, key);
    }
    return 0;
}

int verifyPin(gnutls_session_t session) {
    auto* reference = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Conn* conn = owner(reference->user_data);
    if (!conn->pin) return 0;
    unsigned int count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    if (peers == nullptr || count == 0) return GNUTLS_E_CERTIFICATE_ERROR;
    std::uint8_t digest[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, peers[0].data, peers[0].size, digest) < 0)
        return GNUTLS_E_CERTIFICATE_ERROR;
    if (conn->pin->size() != 32 || !std::equal(digest, digest + 32, conn->pin->begin())) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = onRecvStreamData;
    cb.stream_open = onStreamOpen;
    cb.stream_close = onStreamClose;
    cb.stream_reset = onStreamReset;
    cb.acked_stream_data_offset = onAcked;
    cb.extend_max_stream_data = onExtendStreamData;
    cb.handshake_completed = onHandshakeCompleted;
    cb.rand = onRand;
    cb.get_new_connection_id = onNewConnectionID;
    cb.remove_connection_id = onRemoveConnectionID;
    return cb;
}

void fillParameters(ngtcp2_settings& settings, ngtcp2_transport_params& params, const QuicOptions& options) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    settings.max_window = options.connectionWindow;
    settings.max_stream_window = options.streamWindow;
    // An acknowledgement for every eighth packet rather than every second: fewer packets against
    // the stream for the same information (the delayed-ack timer still bounds the wait).
    settings.ack_thresh = 8;
    // The stack's Cubic and Reno stop growing the window at 2.89 times the highest delivery rate
    // times the smallest round trip ever seen. When the two ends are close, that round trip is a
    // handshake's few tens of microseconds while a loaded one takes hundreds, so the window
    // stopped at 40-450 KiB, a different size in each connection, and the sender mostly waited
    // for acknowledgements. BBRv2 sizes the window from its own bandwidth and aggregation estimates.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = options.streamWindow;
    params.initial_max_stream_data_bidi_remote = options.streamWindow;
    params.initial_max_stream_data_uni = options.streamWindow;
    params.initial_max_data = options.connectionWindow;
    params.initial_max_streams_bidi = options.maximumPeerStreams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idleTimeout.count()) * NGTCP2_MILLISECONDS;
}

ngtcp2_path makePath(sockaddr_in& local, sockaddr_in& remote) {
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    path.local.addrlen = sizeof local;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    path.remote.addrlen = sizeof remote;
    return path;
}

}  // namespace

bool Conn::setupTls(const QuicOptions& options) {
    alpn = options.alpn;
    pin = options.pinnedCertificateSHA256;
    const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&session, flags) != 0) return false;
    if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0) return false;
    const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                                  : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (configured != 0) return false;
    gnutls_session_set_ptr(session, &reference);
    void* credentials = nullptr;
    if (server) {
        credentials = options.identity->credentials();
    } else {
        static gnutls_certificate_credentials_t clientCredentials = [] {
            gnutls_certificate_credentials_t made = nullptr;
            gnutls_certificate_allocate_credentials(&made);
            return made;
        }();
        credentials = clientCredentials;
        gnutls_session_set_verify_function(session, verifyPin);
    }
    if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) != 0) return false;
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
    if (gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
    if (!server) gnutls_server_name_set(session, GNUTLS_NAME_DNS, "tovrelin", 8);
    ngtcp2_conn_set_tls_native_handle(conn, session);
    return true;
}

std::shared_ptr<StreamImpl> Conn::stream(std::int64_t id) {
    auto found = streams.find(id);
    if (found != streams.end()) return found->second;
    auto made = std::make_shared<StreamImpl>(weak_from_this(), loop, id, remote);
    streams.emplace(id, made);
    return made;
}

std::atomic<bool> segmentationWorks{true};

bool Conn::sendPacket(const std::uint8_t* data, std::size_t length, const ngtcp2_path& path, std::size_t segment) {
    auto owner = core.lock();
    if (!owner || !owner->socket.is_open()) return true;
    const int fd = owner->socket.native_handle();
    const bool batched = segment > 0 && length > segment;
    if (batched && !segmentationWorks) {
        for (std::size_t offset = 0; offset < length; offset += segment) {
            if (!sendPacket(data + offset, std::min(segment, length - offset), path)) {
                // Keep the rest together with the packet that did not fit.
                heldPacket.assign(data + offset, data + length);
                heldSegment = segment;
                return false;
            }
        }
        return true;
    }
    for (;;) {
        ssize_t sent;
        if (batched) {
            iovec vector{const_cast<std::uint8_t*>(data), length};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
            msghdr message{};
            message.msg_name = path.remote.addr;
            message.msg_namelen = path.remote.addrlen;
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const std::uint16_t size = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(header), &size, sizeof size);
            sent = ::sendmsg(fd, &message, 0);
        } else {
            sent = ::sendto(fd, data, length, 0, path.remote.addr, path.remote.addrlen);
        }
        if (sent >= 0) return true;
        if (errno == EINTR) continue;
        if (batched && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
            segmentationWorks = false;  // no offload here: one packet per call from now on
            return sendPacket(data, length, path, segment);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Keep the packets and go on once the socket can take them.
            heldPacket.assign(data, data + length);
            heldSegment = batched ? segment : 0;
            std::memcpy(&heldRemote, path.remote.addr, std::min<std::size_t>(path.remote.addrlen, sizeof heldRemote));
            owner->socket.async_wait(asio::socket_base::wait_write, [weak = weak_from_this()](const asio::error_code&) {
                if (auto self = weak.lock()) self->flush();
            });
            return false;
        }
        return true;  // other failures behave like a lost packet
    }
}

void Conn::flush() {
    if (closed || !conn) return;
    auto keep = shared_from_this();
    if (!heldPacket.empty()) {
        ngtcp2_path path = makePath(local, heldRemote);
        Bytes packet = std::move(heldPacket);
        heldPacket.clear();
        if (!sendPacket(packet.data(), packet.size(), path, heldSegment)) return;
    }
    // Packets of one flush go out in batches of equal size through segmentation offload. The
    // buffer outlives the flush: most flushes write one acknowledgement, and clearing a fresh
    // 46 KiB buffer for each cost more than writing the packet.
    auto& batchBuffer = batch;
    std::size_t batchUsed = 0;
    std::size_t batchSegment = 0;
    std::size_t batchCount = 0;
    auto sendBatch = [&](const ngtcp2_path& path) {
        if (batchCount == 0) return true;
        const bool sent = sendPacket(batchBuffer.get(), batchUsed, path, batchCount > 1 ? batchSegment : 0);
        batchUsed = 0;
        batchCount = 0;
        batchSegment = 0;
        return sent;
    };
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp timestamp = now();

    std::vector<std::shared_ptr<StreamImpl>> sending;
    for (auto& [id, stream] : streams) {
        // Blocked may mean the connection's credit rather than the stream's, which no stream
        // callback reports as renewed: ask the stack again on every flush.
        stream->blocked = false;
        if (!stream->cancelled && !stream->closed && !stream->blocked && stream->handed < stream->queued) {
            sending.push_back(stream);
        }
    }
    std::size_t next = 0;
    for (int packets = 0; packets < kPacketsPerFlush;) {
        StreamImpl* stream = nullptr;
        while (next < sending.size() && !stream) {
            StreamImpl* candidate = sending[next].get();
            if (!candidate->blocked && !candidate->closed && !candidate->cancelled &&
                candidate->handed < candidate->queued) {
                stream = candidate;
            } else {
                ++next;
            }
        }
        ngtcp2_vec vectors[16];
        std::size_t vectorCount = 0;
        if (stream) {
            for (std::size_t index = stream->handedChunks; index < stream->chunks.size(); ++index) {
                auto& chunk = stream->chunks[index];
                const std::uint64_t end = chunk.start + chunk.size();
                if (end <= stream->handed) continue;
                const std::uint64_t skip = stream->handed > chunk.start ? stream->handed - chunk.start : 0;
                vectors[vectorCount].base = chunk.bytes() + skip;
                vectors[vectorCount].len = chunk.size() - skip;
                if (++vectorCount == 16) break;
            }
        }
        ngtcp2_ssize taken = -1;
        const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
            conn, &storage.path, &info, batchBuffer.get() + batchUsed, kMaxPacket, &taken,
            NGTCP2_WRITE_STREAM_FLAG_NONE, stream ? stream->id : -1, vectors, vectorCount, timestamp);
        if (written < 0) {
            if (stream && (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
                           written == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                stream->blocked = written == NGTCP2_ERR_STREAM_DATA_BLOCKED;
                ++next;
                continue;
            }
            sendBatch(storage.path);
            closeWithError(static_cast<int>(written));
            return;
        }
        if (stream && taken > 0) {
            stream->handedUpTo(stream->handed + static_cast<std::uint64_t>(taken));
            ++next;  // round robin between streams
            if (next >= sending.size()) next = 0;
        } else if (stream && taken < 0 && written == 0) {
            break;
        }
        if (written == 0) {
            if (!stream) break;
            ++next;
            if (next >= sending.size()) break;
            continue;
        }
        ++packets;
        const std::size_t size = static_cast<std::size_t>(written);
        bool sendNow = false;
        if (batchCount > 0 && size > batchSegment) {
            // A bigger packet cannot join the batch: send the batch, then start anew with it.
            std::vector<std::uint8_t> packet(batchBuffer.get() + batchUsed, batchBuffer.get() + batchUsed + size);
            if (!sendBatch(storage.path)) {
                updatePacing(timestamp);
                return;
            }
            std::copy(packet.begin(), packet.end(), batchBuffer.get());
        }
        if (batchCount == 0) batchSegment = size;
        batchUsed += size;
        ++batchCount;
        // A shorter packet ends its batch, as does a full buffer.
        sendNow = size < batchSegment || batchCount == kBatchPackets;
        if (sendNow && !sendBatch(storage.path)) {
            updatePacing(timestamp);
            return;
        }
        if (packets == kPacketsPerFlush) scheduleFlush();
    }
    if (!sendBatch(storage.path)) {
        updatePacing(timestamp);
        return;
    }
    updatePacing(timestamp);
    bool waiting = false;
    for (const auto& stream : sending) {
        waiting =
            waiting || (!stream->blocked && !stream->closed && !stream->cancelled && stream->handed < stream->queued);
    }
    armTimer(waiting);
}

// The pacer spaces packets by the round trip, which before the first sample is the stack's
// initial guess of a third of a second: the first Initial alone then set the next send some
// 20 ms ahead, and the first request after the handshake waited for it. Until a round trip has
// been measured only the handshake's flights go out, which the initial congestion window bounds
// and which may leave as one burst; their bytes are paced from the first flush after a sample.
void Conn::updatePacing(ngtcp2_tstamp timestamp) {
    if (!rttSampled) {
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(conn, &stat);
        if (stat.first_rtt_sample_ts == UINT64_MAX) return;
        rttSampled = true;
    }
    ngtcp2_conn_update_pkt_tx_time(conn, timestamp);
}

// Re-arming a timer costs a system call (and in a virtual machine an exit to the hypervisor), and
// during a transfer the stack's next deadline moves on nearly every packet: the acknowledgement
// delay and pacing put it a fraction of a millisecond ahead. Deadlines are served with a
// granularity of kTimerGranularity: the timer is never set closer than that (unless stream data
// waits for the pacer), and once set it is moved only to an earlier time. While packets flow,
// their arrival does the work those deadlines stand for; the timer is only the fallback, at most
// about one wakeup per granularity. Firing early is harmless, since handling an expiry before its
// time does nothing, and the flush after it arms the timer again.
// Data held back by the pacer goes out at its time: the floor would add up to a granule to a
// request's trip. A deadline already passed gets the floor, so nothing spins. A paced send due
// within microseconds is left to the next turn of the loop: a timer that near cost two settings
// of the timer device (on a virtual machine each dearer than the wait) and a wake-up, some ten
// per MiB sent. Only every other wait may go to the loop, so a pacer that holds on cannot keep
// the loop turning.
TimerWake timerWake(std::uint64_t expiry, std::uint64_t now, bool dataWaits, bool loopTried) {
    if (dataWaits && expiry > now) {
        if (expiry < now + kNearPacing && !loopTried) return {true, 0};
        return {false, expiry};
    }
    return {false, std::max<std::uint64_t>(expiry, now + kTimerGranularity)};
}

void Conn::armTimer(bool waiting) {
    if (closed || !conn) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == UINT64_MAX) return;
    const ngtcp2_tstamp current = now();
    const TimerWake wake = timerWake(expiry, current, waiting, pacingOnLoop);
    pacingOnLoop = wake.onLoop;
    if (wake.onLoop) {
        if (!timerArmed || armedExpiry > expiry) scheduleFlush();
        return;
    }
    if (timerArmed && armedExpiry <= wake.at) return;
    timerArmed = true;
    armedExpiry = wake.at;
    timer.expires_after(std::chrono::nanoseconds(wake.at - current));
    timer.async_wait([weak = weak_from_this()](const asio::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) {
            self->timerArmed = false;
            self->onTimer();
        }
    });
}

void Conn::onTimer() {
    if (closed || !conn) return;
    const int result = ngtcp2_conn_handle_expiry(conn, now());
    if (result != 0) {
        terminate(result == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : ngtcp2_strerror(result));
        return;
    }
    flush();
}

bool Conn::read(const std::uint8_t* data, std::size_t length, const sockaddr_in& from) {
    if (closed || !conn) return false;
    sockaddr_in source = from;
    ngtcp2_path path = makePath(local, source);
    ngtcp2_pkt_info info{};
    const int result = ngtcp2_conn_read_pkt(conn, &path, &info, data, length, now());
    if (result == 0) return true;
    if (result == NGTCP2_ERR_DRAINING || result == NGTCP2_ERR_DROP_CONN) {
        terminate("connection closed by peer");
        return false;
    }
    closeWithError(result);
    return false;
}

void Conn::closeWithError(int libraryError) {
    if (closed) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    if (libraryError == NGTCP2_ERR_CRYPTO) {
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, libraryError, nullptr, 0);
    }
    sendConnectionClose(error);
    terminate(ngtcp2_strerror(libraryError));
}

void Conn::closeGracefully() {
    if (closed || !conn) return terminate("closed");
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
    sendConnectionClose(error);
    terminate("closed");
}

void Conn::sendConnectionClose(const ngtcp2_connection_close_error& error) {
    // In the closing or draining period the peer has been told already, or has told us.
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    std::uint8_t buffer[kMaxPacket];
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written =
        ngtcp2_conn_write_connection_close(conn, &storage.path, &info, buffer, sizeof buffer, &error, now());
    if (written > 0) sendPacket(buffer, static_cast<std::size_t>(written), storage.path);
}

void Conn::terminate(const std::string& why) {
    if (closed) return;
    closed = true;
    auto keep = shared_from_this();
    timer.cancel();
    auto all = std::move(streams);
    streams.clear();
    for (auto& [id, stream] : all) {
        stream->closed = true;
        stream->fail(why);
        stream->reportState(ConnectionState::failed, why);
    }
    if (onHandshake) {
        auto done = std::move(onHandshake);
        onHandshake = nullptr;
        asio::post(loop, [done = std::move(done), why] { done(why); });
    }
    if (auto owner = core.lock()) owner->forget(*this);
    // The ngtcp2 connection is freed with this object, never from inside one of its callbacks.
}

// ---- endpoint -----------------------------------------------------------------------------------

void Core::startReading() {
    if (reading || cancelled) return;
    reading = true;
    socket.async_wait(asio::socket_base::wait_read, [weak = weak_from_this()](const asio::error_code& error) {
        auto self = weak.lock();
        if (!self) return;
        self->reading = false;
        if (self->cancelled) return;
        if (error) {
            self->reportState(QuicListener::State::failed, error.message());
            return;
        }
        self->drain();
        self->startReading();
    });
}

// Reads come several to a system call, and a call that returns fewer than it could take has
// emptied the socket: no further call only to hear that nothing is left.
void Core::drain() {
    std::set<std::shared_ptr<Conn>> touched;
    constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(int));
    sockaddr_in from[kReadBatch];
    iovec vectors[kReadBatch];
    alignas(cmsghdr) char control[kReadBatch][kControlSize];
    mmsghdr messages[kReadBatch];
    for (int round = 0; round < 32 && !cancelled; ++round) {
        for (std::size_t index = 0; index < kReadBatch; ++index) {
            from[index] = {};
            vectors[index] = {buffer.data() + index * kReadSize, kReadSize};
            messages[index] = {};
            msghdr& message = messages[index].msg_hdr;
            message.msg_name = &from[index];
            message.msg_namelen = sizeof from[index];
            message.msg_iov = &vectors[index];
            message.msg_iovlen = 1;
            message.msg_control = control[index];
            message.msg_controllen = kControlSize;
        }
        const int count = ::recvmmsg(socket.native_handle(), messages, kReadBatch, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int index = 0; index < count && !cancelled; ++index) {
            const msghdr& message = messages[index].msg_hdr;
            const std::size_t received = messages[index].msg_len;
            const std::uint8_t* data = buffer.data() + std::size_t(index) * kReadSize;
            if (from[index].sin_family != AF_INET || received == 0) continue;
            // With receive offload one read may hold several datagrams of one size from one sender.
            std::size_t segment = received;
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
                 header = CMSG_NXTHDR(const_cast<msghdr*>(&message), header)) {
                if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(header), sizeof size);
                    if (size > 0) segment = static_cast<std::size_t>(size);
                }
            }
            for (std::size_t offset = 0; offset < received && !cancelled; offset += segment) {
                handle(data + offset, std::min(segment, received - offset), from[index], touched);
            }
        }
        if (static_cast<std::size_t>(count) < kReadBatch) break;
    }
    for (const auto& conn : touched) conn->flush();
}

void Core::handle(const std::uint8_t* data, std::size_t length, const sockaddr_in& from,
                  std::set<std::shared_ptr<Conn>>& touched) {
    std::shared_ptr<Conn> conn;
    if (server) {
        if (onlyPeer && from.sin_addr.s_addr != onlyPeer->s_addr) return;
        ngtcp2_version_cid version{};
        if (ngtcp2_pkt_decode_version_cid(&version, data, length, kCidLength) != 0) return;
        auto found = byCid.find(cidKey(version.dcid, version.dcidlen));
        if (found != byCid.end()) {
            conn = found->second;
        } else {
            conn = accept(data, length, from);
            if (!conn) return;
        }
    } else {
        if (connections.empty()) return;
        conn = *connections.begin();
        // Only the server we connected to speaks on this connection.
        if (from.sin_addr.s_addr != conn->remote.sin_addr.s_addr || from.sin_port != conn->remote.sin_port) return;
    }
    if (conn->read(data, length, from)) touched.insert(conn);
}

std::shared_ptr<Conn> Core::accept(const std::uint8_t* data, std::size_t length, const sockaddr_in& from) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, data, length) != 0 || header.type != NGTCP2_PKT_INITIAL) return nullptr;
    if (connections.size() >= options.maximumConnections) return nullptr;
    if (options.validatedPeerPort && from.sin_port != htons(*options.validatedPeerPort)) {
        const auto validatedPort = htons(*options.validatedPeerPort);
        const bool validatedHeld = std::any_of(connections.begin(), connections.end(), [&](const auto& held) {
            return held->remote.sin_port == validatedPort;
        });
        if (!validatedHeld && connections.size() + 1 >= options.maximumConnections) return nullptr;
    }
    // No state and no handshake before the source has shown it receives at its address.
    if (header.token.len == 0 || header.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        sendRetry(header, from);
        return nullptr;
    }
    ngtcp2_cid originalDcid{};
    if (ngtcp2_crypto_verify_retry_token(&originalDcid, header.token.base, header.token.len, retrySecret.data(),
                                         retrySecret.size(), header.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(&from), sizeof from, &header.dcid,
                                         kRetryTokenLifetime, now()) != 0) {
        return nullptr;
    }
    auto conn = std::make_shared<Conn>(weak_from_this(), loop, true);
    conn->local = local;
    conn->remote = from;
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    randomFill(scid.data, kCidLength);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fillParameters(settings, params, options);
    settings.token = header.token;
    settings.handshake_timeout = kHandshakeTimeout;
    params.original_dcid = originalDcid;
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
    randomFill(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
    params.stateless_reset_token_present = 1;
    ngtcp2_path path = makePath(conn->local, conn->remote);
    const ngtcp2_callbacks cb = callbacks(true);
    if (ngtcp2_conn_server_new(&conn->conn, &header.scid, &scid, &path, header.version, &cb, &settings, &params,
                               nullptr, conn.get()) != 0) {
        return nullptr;
    }
    if (!conn->setupTls(options)) return nullptr;
    connections.insert(conn);
    for (const auto& key : {cidKey(scid.data, scid.datalen), cidKey(header.dcid.data, header.dcid.datalen)}) {
        byCid[key] = conn;
        conn->cids.push_back(key);
    }
    return conn;
}

void Core::sendRetry(const ngtcp2_pkt_hd& header, const sockaddr_in& from) {
    ngtcp2_cid retryScid;
    retryScid.datalen = kCidLength;
    randomFill(retryScid.data, kCidLength);
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    const ngtcp2_ssize tokenLength = ngtcp2_crypto_generate_retry_token(
        token, retrySecret.data(), retrySecret.size(), header.version, reinterpret_cast<const ngtcp2_sockaddr*>(&from),
        sizeof from, &retryScid, &header.dcid, now());
    if (tokenLength < 0) return;
    std::uint8_t packet[kMaxPacket];
    const ngtcp2_ssize written =
        ngtcp2_crypto_write_retry(packet, sizeof packet, header.version, &header.scid, &retryScid, &header.dcid, token,
                                  static_cast<std::size_t>(tokenLength));
    if (written < 0) return;
    // The Retry is smaller than the Initial it answers, so it amplifies nothing; a lost one is resent
    // when the client sends its Initial again.
    (void)::sendto(socket.native_handle(), packet, static_cast<std::size_t>(written), 0,
                   reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

// ---- listener -----------------------------------------------------------------------------------

struct QuicListener::Impl {
    std::shared_ptr<Core> core;
};

namespace {

std::shared_ptr<Core> listenerCore(asio::io_context& loop, QuicOptions options) {
    if (!options.identity) throw QuicError("QUIC listener without an identity");
    std::optional<in_addr> onlyPeer;
    if (options.onlyPeerHost) {
        in_addr address{};
        if (::inet_pton(AF_INET, options.onlyPeerHost->c_str(), &address) != 1) {
            throw QuicError("not an IPv4 address: " + *options.onlyPeerHost);
        }
        onlyPeer = address;
    }
    auto core = std::make_shared<Core>(loop, std::move(options), true);
    core->onlyPeer = onlyPeer;
    randomFill(core->retrySecret.data(), core->retrySecret.size());
    return core;
}

}  // namespace

QuicListener::QuicListener(asio::io_context& loop, std::uint16_t port, QuicOptions options) {
    auto core = listenerCore(loop, std::move(options));
    asio::error_code error;
    core->socket.open(asio::ip::udp::v4(), error);
    if (!error) core->socket.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) core->socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), error);
    if (!error) core->socket.non_blocking(true, error);
    if (!error) enlargeBuffers(core->socket.native_handle());
    if (error) throw QuicError("QUIC listener cannot bind port " + std::to_string(port) + ": " + error.message());
    const auto bound = core->socket.local_endpoint(error);
    core->local.sin_family = AF_INET;
    core->local.sin_addr.s_addr = htonl(INADDR_ANY);
    core->local.sin_port = htons(bound.port());
    impl_ = std::make_shared<Impl>(Impl{std::move(core)});
}

QuicListener::QuicListener(asio::io_context& loop, fs::UniqueFd socket, QuicOptions options) {
    auto core = listenerCore(loop, std::move(options));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (!socket || ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || local.sin_port == 0) {
        throw QuicError("QUIC listener needs a bound IPv4 UDP socket");
    }
    asio::error_code error;
    core->socket.assign(asio::ip::udp::v4(), socket.get(), error);
    if (error) throw QuicError("QUIC listener socket: " + error.message());
    socket.release();
    core->socket.non_blocking(true, error);
    if (error) throw QuicError("QUIC listener socket: " + error.message());
    enlargeBuffers(core->socket.native_handle());
    core->local = local;
    impl_ = std::make_shared<Impl>(Impl{std::move(core)});
}

QuicListener::~QuicListener() { cancel(); }

void QuicListener::setStreamHandler(StreamHandler handler) { impl_->core->streamHandler = std::move(handler); }
void QuicListener::setStateHandler(StateHandler handler) { impl_->core->stateHandler = std::move(handler); }

void QuicListener::start() {
    impl_->core->startReading();
    impl_->core->reportState(State::ready, "");
}

void QuicListener::cancel() {
    if (!impl_ || impl_->core->cancelled) return;
    impl_->core->cancelAll();
    impl_->core->reportState(State::cancelled, "");
}

std::uint16_t QuicListener::port() const { return ntohs(impl_->core->local.sin_port); }
std::size_t QuicListener::connectionCount() const { return impl_->core->connections.size(); }

// ---- client -------------------------------------------------------------------------------------

struct QuicClient::Impl {
    std::shared_ptr<Core> core;
    std::shared_ptr<Conn> conn;
    sockaddr_in remote{};
};

QuicClient::QuicClient(asio::io_context& loop, fs::UniqueFd socket, const std::string& host, std::uint16_t port,
                       QuicOptions options) {
    auto core = std::make_shared<Core>(loop, std::move(options), false);
    asio::error_code error;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
        throw QuicError("QUIC client needs a bound IPv4 UDP socket");
    }
    core->socket.assign(asio::ip::udp::v4(), socket.get(), error);
    if (error) throw QuicError("QUIC client socket: " + error.message());
    socket.release();
    core->socket.non_blocking(true, error);
    enlargeBuffers(core->socket.native_handle());
    core->local = local;
    if (local.sin_addr.s_addr == htonl(INADDR_ANY)) {
        // The path's local address must be a real one; learn it from a connected probe socket.
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &target.sin_addr);
        sockaddr_in seen{};
        socklen_t seenLength = sizeof seen;
        if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&seen), &seenLength) == 0) {
            core->local.sin_addr = seen.sin_addr;
        }
        if (probe >= 0) ::close(probe);
    }
    auto impl = std::make_shared<Impl>();
    impl->remote.sin_family = AF_INET;
    impl->remote.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &impl->remote.sin_addr) != 1)
        throw QuicError("not an IPv4 address: " + host);
    impl->core = std::move(core);
    impl_ = std::move(impl);
}

QuicClient::~QuicClient() { close(); }

void QuicClient::connect(std::function<void(std::optional<std::string>)> completion) {
    auto& core = impl_->core;
    auto conn = std::make_shared<Conn>(core, core->loop, false);
    conn->local = core->local;
    conn->remote = impl_->remote;
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLength;
    scid.datalen = kCidLength;
    randomFill(dcid.data, kCidLength);
    randomFill(scid.data, kCidLength);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fillParameters(settings, params, core->options);
    ngtcp2_path path = makePath(conn->local, conn->remote);
    const ngtcp2_callbacks cb = callbacks(false);
    if (ngtcp2_conn_client_new(&conn->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               conn.get()) != 0 ||
        !conn->setupTls(core->options)) {
        asio::post(core->loop, [completion = std::move(completion)] { completion("QUIC client setup failed"); });
        return;
    }
    conn->onHandshake = std::move(completion);
    core->connections.insert(conn);
    impl_->conn = conn;
    core->startReading();
    conn->flush();
}

std::shared_ptr<QuicStream> QuicClient::openStream() {
    auto conn = impl_->conn;
    if (!conn || conn->closed || !conn->handshakeDone) return nullptr;
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn->conn, &id, nullptr) != 0) return nullptr;
    return conn->stream(id);
}

void QuicClient::close() {
    if (!impl_) return;
    impl_->core->cancelAll();
    impl_->conn.reset();
}

}  // namespace tovrelin::quic
