#include "task_channels/task_direct_server.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include <asio.hpp>

#include "base/base64.h"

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
                   TaskDirectSessions::Effects{}) {}

    // The sessions' effects reach this state only while it lives.
    void connectSessions() {
        std::weak_ptr<State> weak = weak_from_this();
        sessions = TaskDirectSessions(
            TaskDirectTimeouts{options.helloTimeout, options.silenceTimeout, options.resendInterval, options.clock},
            TaskDirectSessions::Effects{
                [weak](const Uuid& id, std::shared_ptr<const Bytes> frame) {
                    if (auto self = weak.lock()) self->writeFrame(id, std::move(frame));
                },
                [weak](const Uuid& id) {
                    if (auto self = weak.lock()) self->closeLink(id);
                }});
    }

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

    // The sessions let the connection go (or never had it): its socket closes.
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
        auto link = std::make_shared<Link>(std::move(socket));
        Uuid id = Uuid::random();
        links.emplace(id, link);
        sessions.open(id, std::move(address));
        receive(id, link);
    }

    void receive(const Uuid& id, const std::shared_ptr<Link>& link) {
        std::weak_ptr<State> weakSelf = weak_from_this();
        std::weak_ptr<Link> weakLink = link;
        link->socket.async_read_some(
            asio::buffer(link->buffer), [weakSelf, weakLink, id](const asio::error_code& error, std::size_t count) {
                auto self = weakSelf.lock();
                auto link = weakLink.lock();
                if (!self || !link || !self->owns(id, link)) return;
                if (count > 0) self->sessions.received(id, ByteView(link->buffer.data(), count));
                if (error) {
                    self->sessions.close(id);  // the end of the stream or a failed receive
                    return;
                }
                if (self->owns(id, link)) self->receive(id, link);
            });
    }

    // Frames go out whole and in order: the sessions hand over the next one once this one went.
    void writeFrame(const Uuid& id, std::shared_ptr<const Bytes> frame) {
        auto found = links.find(id);
        if (found == links.end()) return;
        std::weak_ptr<State> weakSelf = weak_from_this();
        std::weak_ptr<Link> weakLink = found->second;
        asio::async_write(found->second->socket, asio::buffer(*frame),
                          [weakSelf, weakLink, id, frame](const asio::error_code& error, std::size_t) {
                              auto self = weakSelf.lock();
                              auto link = weakLink.lock();
                              if (!self || !link || !self->owns(id, link)) return;
                              if (error) {
                                  self->sessions.close(id);
                                  return;
                              }
                              self->sessions.written(id);
                          });
    }

    void armTimer(std::uint64_t forEpoch) {
        std::weak_ptr<State> weak = weak_from_this();
        timer->expires_after(options.livenessInterval);
        timer->async_wait([weak, forEpoch](const asio::error_code& error) {
            auto self = weak.lock();
            if (!self || error || self->epoch != forEpoch || !self->timer) return;
            self->livenessPass();
            if (self->timer && self->epoch == forEpoch) self->armTimer(forEpoch);
        });
    }

    void livenessPass() { sessions.livenessPass(); }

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
        // Sockets the sessions never had (none today) close too.
        std::vector<Uuid> rest;
        for (const auto& [id, link] : links) rest.push_back(id);
        for (const Uuid& id : rest) closeLink(id);
    }
};

TaskDirectServer::TaskDirectServer(std::function<void(bool)> stateChanged, TaskDirectServerOptions options)
    : queue_("dev.tovrelin.direct-tasks.server"),
      state_(std::make_shared<State>(queue_.context(), std::move(stateChanged), std::move(options))) {
    state_->connectSessions();
}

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

void TaskDirectServer::forget(const Uuid& eventID) {
    queue_.async([state = state_, eventID] { state->sessions.forget(eventID); });
}

std::uint16_t TaskDirectServer::localPort() const { return state_->port.load(); }

std::size_t TaskDirectServer::acceptRetries() const { return state_->acceptRetries.load(); }

std::size_t TaskDirectServer::connectionCount() const {
    return queue_.sync([state = state_] { return state->sessions.size(); });
}

}  // namespace tovrelin::task_channels
