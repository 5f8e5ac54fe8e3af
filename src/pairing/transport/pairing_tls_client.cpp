// The device side of one pairing exchange: connect, pin the server's certificate by the SHA-256 of
// its DER bytes, send one frame, read one frame. The Mac application never runs this; the device
// peers under tools/ and the tests do.

// Our header first: asio decides how it allocates from macros that the standard headers define,
// and every translation unit must decide the same way.
#include "pairing/transport/pairing_tls.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <future>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/main_loop.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_tls_io.h"
#include "pairing/transport/pairing_validation.h"

namespace tovrelin::pairing::transport::PairingTLS {

namespace {

using Tcp = asio::ip::tcp;
// One limit for the whole exchange: the timer is set once in begin() and is not restarted between
// steps.
constexpr auto kExchangeLimit = std::chrono::seconds(8);

// Accepts the server's certificate exactly when the SHA-256 of its DER bytes matches the pin; no
// other trust evaluation, since the certificate is self-signed and known only by its pin.
int verifyPin(X509_STORE_CTX* store, void* argument) {
    // The pin is the exchange's own pin_, lent by address in begin(), so it lives as long as the
    // TLS context that holds the pointer.
    const auto& pin = *static_cast<const std::string*>(argument);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) return 0;
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, which is why it is copied and released
    // with OPENSSL_free(). The certificate is only borrowed from the store and is not freed.
    const int length = i2d_X509(leaf, &der);
    if (length <= 0) return 0;
    const Bytes bytes(der, der + length);
    OPENSSL_free(der);
    if (base64Encode(crypto::sha256(bytes)) == pin) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// Runs one exchange as a chain of callbacks on the queue: start(), begin(), handshake(), send(),
// receive(), and finish() from whichever step ends it. A filled continuation_ means the outcome is
// still open. The step handlers hold weak pointers and check it before going on, because closing
// the socket still lets pending handlers run. Members have no lock, so every call has to be made
// on the queue.
class ClientExchange : public std::enable_shared_from_this<ClientExchange> {
public:
    ClientExchange(asio::io_context& context, std::string host, std::uint16_t port, std::string pin)
        : context_(context),
          host_(std::move(host)),
          port_(port),
          pin_(std::move(pin)),
          tls_(asio::ssl::context::tls_client),
          timeout_(context) {}

    // On the exchange's queue.
    void start(Bytes framed, std::promise<Bytes> continuation) {
        // A cancel() that ran before this found no continuation_ to settle, so its mark is
        // honoured here and nothing is opened.
        if (cancelled_) {
            continuation.set_exception(std::make_exception_ptr(CancellationError()));
            return;
        }
        // Stored before begin(), so that a failure at any point in there has a promise to settle.
        continuation_.emplace(std::move(continuation));
        try {
            begin(std::move(framed));
        } catch (...) {
            finish(PairingError::unavailable());
        }
    }

    void cancel() {
        cancelled_ = true;
        finish(CancellationError());
    }

private:
    void begin(Bytes framed) {
        SSL_CTX* native = tls_.native_handle();
        if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1) {
            finish(PairingError::unavailable());
            return;
        }
        // Without SSL_VERIFY_PEER a client handshake would go on even when verifyPin returns 0.
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(native, &verifyPin, &pin_);

        std::error_code addressError;
        // Parses a numeric address only; no name is looked up, so a host name ends as unavailable.
        const auto address = asio::ip::make_address(host_, addressError);
        if (addressError) {
            finish(PairingError::unavailable());
            return;
        }
        // Created only now because the stream's SSL object takes its protocol minimum and verify
        // mode from the context at creation; later changes to the context would not reach it.
        stream_.emplace(context_, tls_);

        timeout_.expires_after(kExchangeLimit);
        timeout_.async_wait([weak = weak_from_this()](const std::error_code& error) {
            // finish() cancels the timer, which runs this handler with an error that has no
            // meaning for the outcome.
            if (error) return;
            if (auto self = weak.lock()) self->finish(PairingError::unavailable());
        });

        // asio::buffer does not own its bytes. Each handler captures this pointer, which keeps the
        // request alive until the write has completed.
        auto request = std::make_shared<Bytes>(std::move(framed));
        stream_->lowest_layer().async_connect(Tcp::endpoint(address, port_),
                                              [weak = weak_from_this(), request](const std::error_code& error) {
                                                  auto self = weak.lock();
                                                  if (!self || !self->continuation_) return;
                                                  // A refused or unreachable server is not final: the exchange waits
                                                  // for its time limit, as a phone's connection keeps waiting for the
                                                  // network.
                                                  if (error) return;
                                                  self->handshake(request);
                                              });
    }

    void handshake(const std::shared_ptr<Bytes>& request) {
        stream_->async_handshake(asio::ssl::stream_base::client,
                                 [weak = weak_from_this(), request](const std::error_code& error) {
                                     auto self = weak.lock();
                                     if (!self || !self->continuation_) return;
                                     // A certificate that verifyPin refuses arrives here as a
                                     // handshake error, before any request byte is sent.
                                     if (error) {
                                         self->finish(PairingError::unavailable());
                                         return;
                                     }
                                     self->send(request);
                                 });
    }

    void send(const std::shared_ptr<Bytes>& request) {
        // async_write completes only when the whole frame is written or an error occurs, so there
        // is no partial write to handle.
        asio::async_write(*stream_, asio::buffer(*request),
                          [weak = weak_from_this(), request](const std::error_code& error, std::size_t) {
                              auto self = weak.lock();
                              if (!self || !self->continuation_) return;
                              if (error) {
                                  self->finish(PairingError::unavailable());
                                  return;
                              }
                              self->receive();
                          });
    }

    void receive() {
        detail::receiveFrame(*stream_, shared_from_this(), [weak = weak_from_this()](std::optional<Bytes> body) {
            auto self = weak.lock();
            if (!self || !self->continuation_) return;
            if (body) {
                self->finish(std::move(*body));
            } else {
                // An absent body means the reply was missing or malformed, reported as invalid to
                // keep it apart from the connection failures above.
                self->finish(PairingError::invalid());
            }
        });
    }

    template <class Result>
    void finish(Result result) {
        if (!continuation_) return;  // only the first outcome counts
        auto continuation = std::move(*continuation_);
        // Emptied before the timer and socket are touched, so handlers they set off find the
        // exchange over. The promise is set last, so the caller wakes when the socket is already
        // closed.
        continuation_.reset();
        timeout_.cancel();
        if (stream_) {
            std::error_code ignored;
            stream_->lowest_layer().close(ignored);
        }
        if constexpr (std::is_same_v<Result, Bytes>) {
            continuation.set_value(std::move(result));
        } else {
            continuation.set_exception(std::make_exception_ptr(std::move(result)));
        }
    }

    asio::io_context& context_;
    std::string host_;
    std::uint16_t port_;
    std::string pin_;
    asio::ssl::context tls_;
    std::optional<asio::ssl::stream<Tcp::socket>> stream_;
    // Filled from start() until the first finish(), and empty otherwise.
    std::optional<std::promise<Bytes>> continuation_;
    bool cancelled_ = false;
    asio::steady_timer timeout_;
};

}  // namespace

Bytes exchangeData(ByteView request, const std::string& host, std::uint16_t port, const std::string& certificateSHA256,
                   std::stop_token stop) {
    if (!PairingValidation::privateIPv4(host) || port <= 1023 || !PairingValidation::key(certificateSHA256)) {
        throw PairingError::invalid();
    }
    // The second function repeats none of these checks. Called directly with a malformed pin, it
    // would find no certificate that matches, as verifyPin compares the text.
    return exchangeDataValidated(request, host, port, certificateSHA256, std::move(stop));
}

Bytes exchangeDataValidated(ByteView request, const std::string& host, std::uint16_t port,
                            const std::string& certificateSHA256, std::stop_token stop) {
    // Throws for an empty request or one over 8192 bytes before a queue or connection exists.
    Bytes framed = frame(request);
    // The queue outlives the exchange's handlers: it is joined here, on the caller's thread, after
    // the outcome is known.
    SerialQueue queue("dev.tovrelin.pairing.client");
    auto exchange = std::make_shared<ClientExchange>(queue.context(), host, port, certificateSHA256);
    std::promise<Bytes> continuation;
    // The future has to be taken before the promise is moved into the lambda below.
    auto outcome = continuation.get_future();
    queue.async([exchange, framed = std::move(framed),
                 continuation = std::make_shared<std::promise<Bytes>>(std::move(continuation))]() mutable {
        exchange->start(std::move(framed), std::move(*continuation));
    });
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    // The callback runs on the thread that requests the stop, or right here if that has already
    // happened, so it only queues the cancel. start() was queued first. A cancel that runs after
    // the exchange is gone finds the weak pointer empty.
    onStop.emplace(stop, std::function<void()>([&queue, weak = std::weak_ptr<ClientExchange>(exchange)] {
                       queue.async([weak] {
                           if (auto exchange = weak.lock()) exchange->cancel();
                       });
                   }));
    outcome.wait();
    // Destroying the callback waits for one that is running on another thread, so nothing can use
    // the captured queue reference after this.
    onStop.reset();
    // Gives up this reference on the queue, so that the socket and timer are not torn down on the
    // caller's thread while a handler runs.
    queue.sync([&exchange] { exchange.reset(); });
    // Returns the reply, or rethrows what finish() stored. A stop that came after the reply
    // changes nothing, since the first outcome stands.
    return outcome.get();
}

}  // namespace tovrelin::pairing::transport::PairingTLS
