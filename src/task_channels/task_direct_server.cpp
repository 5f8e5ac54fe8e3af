#include "task_channels/task_direct_server.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <utility>

#include <asio.hpp>

namespace tovrelin::task_channels {

using asio::ip::tcp;
using terminal::TaskDirectMessage;
using terminal::TaskPushError;
using Kind = TaskDirectMessage::Kind;

namespace {

// The socket of one connection; what it carries is judged by the sessions.
struct Link {
    explicit Link(tcp::socket socket) : socket(std::move(socket)) {}

    tcp::socket socket;
    std::array<std::uint8_t, TaskDirectServer::kReceiveBytes> buffer{};
};

}  // namespace

struct TaskDirectServer::State : std::enable_shared_from_this<TaskDirectServer::State> {
    State(asio::io_context& context, std::function<void(bool)> stateChanged, TaskDirectServerOptions options)
        : context(context),
          stateChanged(std::move(stateChanged)),
          options(std::move(options)),
          sessions(TaskDirectTimeouts{this->options.helloTimeout, this->options.silenceTimeout,
                                      this->options.resendInterval, this->options.clock},
                   TaskDirectSessions::Effects{
                       [this](const Uuid& id, const std::shared_ptr<const Bytes>& frame) { return writeFrame(id, frame); },
                       [this](const Uuid& id) { closeLink(id); }}) {}

    asio::io_context& context;
    std::function<void(bool)> stateChanged;
    TaskDirectServerOptions options;

    std::unique_ptr<tcp::acceptor> listener;
    std::unique_ptr<asio::steady_timer> timer;
    std::unique_ptr<asio::steady_timer> acceptPause;  // the back-off after a transient accept error
    std::chrono::milliseconds acceptDelay{0};         // the next back-off; zero after an accept
    std::atomic<std::size_t> acceptRetries{0};
    std::uint64_t epoch = 0;  // a new listener and timer per start; late handlers of an old one do nothing
    std::map<Uuid, std::shared_ptr<Link>> links;
    // Declared after everything its effects touch, so that it goes first.
    TaskDirectSessions sessions;
    std::atomic<std::uint16_t> port{0};

    void notify(bool ready) {
        try {
            if (stateChanged) stateChanged(ready);
        } catch (...) {
            // The owner's callback must not take the server's queue down with it.
        }
    }

    bool owns(const Uuid& id, const std::shared_ptr<Link>& link) const {
        auto found = links.find(id);
        return found != links.end() && found->second == link;
    }

    // A handler that calls `handle(state, link, arguments...)` only while the server and that
    // connection are both still there.
    template <class Handle>
    auto forConnection(const Uuid& id, const std::shared_ptr<Link>& link, Handle handle) {
        return [weakSelf = weak_from_this(), weakLink = std::weak_ptr<Link>(link), id,
                handle = std::move(handle)](auto&&... arguments) {
            auto self = weakSelf.lock();
            auto link = weakLink.lock();
            if (!self || !link || !self->owns(id, link)) return;
            handle(*self, link, std::forward<decltype(arguments)>(arguments)...);
        };
    }

    // The sessions let the connection go: its socket closes.
    void closeLink(const Uuid& id) {
        auto found = links.find(id);
        if (found == links.end()) return;
        std::shared_ptr<Link> link = found->second;
        links.erase(found);
        asio::error_code ignored;
        link->socket.shutdown(tcp::socket::shutdown_both, ignored);
        link->socket.close(ignored);
    }

    void begin(std::unique_ptr<tcp::acceptor> acceptor) {
        listener = std::move(acceptor);
        ++epoch;
        port = listener->local_endpoint().port();
        timer = std::make_unique<asio::steady_timer>(context);
        armTimer(epoch);
        acceptNext(epoch);
        notify(true);
    }

    void acceptNext(std::uint64_t forEpoch) {
        std::weak_ptr<State> weak = weak_from_this();
        listener->async_accept([weak, forEpoch](const asio::error_code& error, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || self->epoch != forEpoch || !self->listener) return;
            if (error) {
                if (error == asio::error::operation_aborted) return;
                if (isTransient(error)) {
                    self->pauseAccepting(forEpoch);
                    return;
                }
                self->notify(false);
                self->stopOnQueue();
                return;
            }
            self->acceptDelay = std::chrono::milliseconds(0);
            self->accept(std::move(socket));
            if (self->listener && self->epoch == forEpoch) self->acceptNext(forEpoch);
        });
    }

    // Errors that say nothing about the listener itself: the process or system is out of
    // descriptors for a while, or the peer gave up before its connection was taken.
    static bool isTransient(const asio::error_code& error) {
        return error == asio::error::no_descriptors || error == asio::error::connection_aborted ||
               error == asio::error_code(ENFILE, asio::error::get_system_category());
    }

    void pauseAccepting(std::uint64_t forEpoch) {
        ++acceptRetries;
        acceptDelay = acceptDelay.count() == 0 ? options.acceptRetryDelay
                                               : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
        acceptPause = std::make_unique<asio::steady_timer>(context);
        acceptPause->expires_after(acceptDelay);
        std::weak_ptr<State> weak = weak_from_this();
        acceptPause->async_wait([weak, forEpoch](const asio::error_code& error) {
            auto self = weak.lock();
            if (!self || error || self->epoch != forEpoch || !self->listener) return;
            self->acceptNext(forEpoch);
        });
    }

    void accept(tcp::socket socket) {
        asio::error_code error;
        if (sessions.full()) return;  // dropping the socket closes it
        tcp::endpoint remote = socket.remote_endpoint(error);
        if (error || !remote.address().is_v4()) return;
        std::string address = remote.address().to_v4().to_string();
        if (!TaskDirectMessage::isDeviceAddress(address)) return;
        // Lines are small and each one is whole: sent at once, not held back for the next.
        socket.set_option(tcp::no_delay(true), error);
        // Writes go straight to the socket when it can take them (see writeFrame()).
        socket.non_blocking(true, error);
        if (error) return;
        auto link = std::make_shared<Link>(std::move(socket));
        Uuid id = Uuid::random();
        links.emplace(id, link);
        sessions.open(id, std::move(address));
        receive(id, link);
    }

    // Waits until the connection has bytes and only then reads them: a read started at once (as
    // a pending asynchronous read is) mostly finds nothing yet and costs one more system call for
    // every line a phone sends.
    void receive(const Uuid& id, const std::shared_ptr<Link>& link) {
        link->socket.async_wait(
            tcp::socket::wait_read,
            forConnection(id, link, [id](State& self, const std::shared_ptr<Link>& link, const asio::error_code& error) {
                if (error) {
                    self.sessions.close(id);
                    return;
                }
                self.readNow(id, link);
            }));
    }

    void readNow(const Uuid& id, const std::shared_ptr<Link>& link) {
        asio::error_code error;
        const std::size_t count = link->socket.read_some(asio::buffer(link->buffer), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            receive(id, link);  // woken with nothing to read
            return;
        }
        if (count > 0) sessions.received(id, ByteView(link->buffer.data(), count));
        if (!owns(id, link)) return;
        if (error) {
            sessions.close(id);  // the end of the stream or a failed receive
            return;
        }
        if (count < link->buffer.size()) {
            receive(id, link);  // all there was: new bytes wake the connection again
            return;
        }
        // A full buffer may have left bytes behind, for which no new wake-up comes; the other
        // phones get their turn first.
        asio::post(context, forConnection(id, link, [id](State& self, const std::shared_ptr<Link>& link) {
                       self.readNow(id, link);
                   }));
    }

    // The socket never blocks: what it takes now is written at once; only the rest waits for one
    // asynchronous write.
    TaskDirectSessions::Write writeFrame(const Uuid& id, const std::shared_ptr<const Bytes>& frame) {
        auto found = links.find(id);
        if (found == links.end()) return TaskDirectSessions::Write::failed;
        std::shared_ptr<Link> link = found->second;
        asio::error_code error;
        const std::size_t written = link->socket.write_some(asio::buffer(*frame), error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            return TaskDirectSessions::Write::failed;
        }
        if (written == frame->size()) return TaskDirectSessions::Write::done;
        asio::async_write(link->socket, asio::buffer(*frame) + written,
                          forConnection(id, link,
                                        [id, frame](State& self, const std::shared_ptr<Link>&,
                                                    const asio::error_code& error, std::size_t) {
                                            if (error) {
                                                self.sessions.close(id);
                                                return;
                                            }
                                            self.sessions.written(id);
                                        }));
        return TaskDirectSessions::Write::pending;
    }

    void armTimer(std::uint64_t forEpoch) {
        std::weak_ptr<State> weak = weak_from_this();
        timer->expires_after(options.livenessInterval);
        timer->async_wait([weak, forEpoch](const asio::error_code& error) {
            auto self = weak.lock();
            if (!self || error || self->epoch != forEpoch || !self->timer) return;
            self->sessions.livenessPass();
            if (self->timer && self->epoch == forEpoch) self->armTimer(forEpoch);
        });
    }

    void deliverAndAwait(const terminal::TaskPushEvent& event, std::set<Uuid> targets,
                         std::chrono::milliseconds patience,
                         const std::shared_ptr<std::promise<std::set<Uuid>>>& promise) {
        // The wait's own timer: cancelled when the last ack ends the wait first.
        auto giveUp = std::make_shared<asio::steady_timer>(context);
        const std::uint64_t wait =
            sessions.deliverAndWait(event, std::move(targets), [promise, giveUp](std::set<Uuid> acknowledged) {
                giveUp->cancel();
                promise->set_value(std::move(acknowledged));
            });
        if (wait == 0) return;
        giveUp->expires_after(patience);
        giveUp->async_wait([weak = weak_from_this(), wait](const asio::error_code& error) {
            auto self = weak.lock();
            if (!self || error) return;
            self->sessions.stopWaiting(wait);
        });
    }

    void stopOnQueue() {
        if (timer) {
            timer->cancel();
            timer.reset();
        }
        if (acceptPause) {
            acceptPause->cancel();
            acceptPause.reset();
        }
        acceptDelay = std::chrono::milliseconds(0);
        if (listener) {
            asio::error_code ignored;
            listener->close(ignored);
            listener.reset();
        }
        port = 0;
        sessions.closeAll();
    }
};

TaskDirectServer::TaskDirectServer(std::function<void(bool)> stateChanged, TaskDirectServerOptions options)
    : queue_("dev.tovrelin.direct-tasks.server"),
      state_(std::make_shared<State>(queue_.context(), std::move(stateChanged), std::move(options))) {}

TaskDirectServer::~TaskDirectServer() {
    // The state dies on its own queue, so no handler there can see it half torn down.
    queue_.sync([this] {
        state_->stopOnQueue();
        state_.reset();
    });
}

void TaskDirectServer::start() {
    if (queue_.sync([state = state_] { return state->listener != nullptr; })) {
        throw TaskPushError::unavailable("the direct task channel is already listening");
    }
    // The socket is made here, on the caller's thread, so it lives in the caller's namespace.
    auto acceptor = std::make_unique<tcp::acceptor>(queue_.context());
    try {
        tcp::endpoint endpoint(asio::ip::make_address_v4(state_->options.host), state_->options.port);
        acceptor->open(endpoint.protocol());
        acceptor->set_option(tcp::acceptor::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen();
    } catch (const std::system_error& error) {
        throw TaskPushError::unavailable(std::string("cannot listen for the direct task channel: ") + error.what());
    }
    queue_.sync([state = state_, &acceptor] { state->begin(std::move(acceptor)); });
}

void TaskDirectServer::stop() {
    queue_.async([state = state_] { state->stopOnQueue(); });
}

void TaskDirectServer::update(std::vector<TaskDirectAuthorization> authorizations) {
    queue_.async([state = state_, authorizations = std::move(authorizations)]() mutable {
        state->sessions.update(std::move(authorizations));
    });
}

std::future<std::set<Uuid>> TaskDirectServer::deliver(const terminal::TaskPushEvent& event, std::set<Uuid> targets) {
    auto promise = std::make_shared<std::promise<std::set<Uuid>>>();
    std::future<std::set<Uuid>> result = promise->get_future();
    queue_.async([state = state_, event, targets = std::move(targets), promise] {
        try {
            promise->set_value(state->sessions.deliver(event, targets));
        } catch (...) {
            promise->set_value({});
        }
    });
    return result;
}

std::future<std::set<Uuid>> TaskDirectServer::deliverAndAwait(const terminal::TaskPushEvent& event,
                                                              std::set<Uuid> targets,
                                                              std::chrono::milliseconds patience) {
    auto promise = std::make_shared<std::promise<std::set<Uuid>>>();
    std::future<std::set<Uuid>> result = promise->get_future();
    queue_.async([state = state_, event, targets = std::move(targets), patience, promise]() mutable {
        try {
            state->deliverAndAwait(event, std::move(targets), patience, promise);
        } catch (...) {
            // Only a failed allocation gets here, before the wait was recorded.
            try {
                promise->set_value({});
            } catch (const std::future_error&) {
            }
        }
    });
    return result;
}

void TaskDirectServer::forget(const Uuid& eventID) {
    queue_.async([state = state_, eventID] { state->sessions.forget(eventID); });
}

std::uint16_t TaskDirectServer::localPort() const { return state_->port.load(); }

std::size_t TaskDirectServer::acceptRetries() const { return state_->acceptRetries.load(); }

std::size_t TaskDirectServer::connectionCount() const {
    return queue_.sync([state = state_] { return state->sessions.size(); });
}

}  // namespace tovrelin::task_channels
