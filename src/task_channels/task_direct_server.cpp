#include "task_channels/task_direct_server.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "base/base64.h"

namespace tovrelin::task_channels {

using asio::ip::tcp;
using terminal::TaskDirectMessage;
using terminal::TaskPushError;
using Kind = TaskDirectMessage::Kind;

bool TaskDirectAuthorization::allows(const terminal::TaskDirectRegistration& registration,
                                     std::string_view sourceAddress) const {
    const terminal::TaskDirectRegistration& stored = recipient.registration;
    return terminal::isCanonicalBase64Of32Bytes(registration.homeID) &&
           terminal::isCanonicalBase64Of32Bytes(registration.token) && sourceAddress == recipient.address &&
           registration.installationID == stored.installationID && registration.homeID == stored.homeID &&
           stored.matchesToken(registration.token);
}

namespace {

struct Client {
    explicit Client(tcp::socket socket) : socket(std::move(socket)) {}

    tcp::socket socket;
    std::string address;
    terminal::TaskDirectFramer framer;
    std::optional<TaskDirectAuthorization> authorized;
    double lastResponse = 0;             // uptime
    std::map<Uuid, double> sent;         // event id -> uptime of the last send here
    std::array<std::uint8_t, TaskDirectServer::kReceiveBytes> buffer{};
    std::deque<std::shared_ptr<const Bytes>> outbox;  // frames waiting; the front one is being written
    std::size_t frontWritten = 0;                     // bytes of the front frame already taken by the socket
};

bool sameAuthorization(const TaskDirectAuthorization& a, const TaskDirectAuthorization& b) {
    const auto& x = a.recipient.registration;
    const auto& y = b.recipient.registration;
    return a.deviceID == b.deviceID && a.recipient.address == b.recipient.address &&
           x.installationID == y.installationID && x.homeID == y.homeID && x.token == y.token;
}

}  // namespace

struct TaskDirectServer::State : std::enable_shared_from_this<TaskDirectServer::State> {
    State(asio::io_context& context, std::function<void(bool)> stateChanged, TaskDirectServerOptions options)
        : context(context), stateChanged(std::move(stateChanged)), options(std::move(options)) {}

    asio::io_context& context;
    std::function<void(bool)> stateChanged;
    TaskDirectServerOptions options;

    std::unique_ptr<tcp::acceptor> listener;
    std::unique_ptr<asio::steady_timer> timer;
    std::unique_ptr<asio::steady_timer> acceptPause;  // the back-off after a transient accept error
    std::chrono::milliseconds acceptDelay{0};         // the next back-off; zero after an accept
    std::atomic<std::size_t> acceptRetries{0};
    std::uint64_t epoch = 0;  // a new listener and timer per start; late handlers of an old one do nothing
    std::map<Uuid, std::shared_ptr<Client>> clients;
    std::map<Uuid, TaskDirectAuthorization> authorization;
    std::map<Uuid, std::set<Uuid>> acknowledged;
    std::atomic<std::uint16_t> port{0};

    double uptime() const { return options.clock->uptime(); }
    double wallNow() const { return options.clock->wallSinceReference(); }

    void notify(bool ready) {
        try {
            if (stateChanged) stateChanged(ready);
        } catch (...) {
            // The owner's callback must not take the server's queue down with it.
        }
    }

    bool owns(const Uuid& id, const std::shared_ptr<Client>& client) const {
        auto found = clients.find(id);
        return found != clients.end() && found->second == client;
    }

    // A handler that calls `handle(state, client, arguments...)` only while the server and that
    // connection are both still there.
    template <class Handle>
    auto forConnection(const Uuid& id, const std::shared_ptr<Client>& client, Handle handle) {
        return [weakSelf = weak_from_this(), weakClient = std::weak_ptr<Client>(client), id,
                handle = std::move(handle)](auto&&... arguments) {
            auto self = weakSelf.lock();
            auto client = weakClient.lock();
            if (!self || !client || !self->owns(id, client)) return;
            handle(*self, client, std::forward<decltype(arguments)>(arguments)...);
        };
    }

    void close(const Uuid& id) {
        auto found = clients.find(id);
        if (found == clients.end()) return;
        std::shared_ptr<Client> client = found->second;
        clients.erase(found);
        asio::error_code ignored;
        client->socket.shutdown(tcp::socket::shutdown_both, ignored);
        client->socket.close(ignored);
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
        if (clients.size() >= kMaximumConnections) return;  // dropping the socket closes it
        tcp::endpoint remote = socket.remote_endpoint(error);
        if (error || !remote.address().is_v4()) return;
        std::string address = remote.address().to_v4().to_string();
        if (!TaskDirectMessage::isDeviceAddress(address)) return;
        // Lines are small and each one is whole: sent at once, not held back for the next.
        socket.set_option(tcp::no_delay(true), error);
        // Writes go straight to the socket when it can take them (see write()).
        socket.non_blocking(true, error);
        if (error) return;
        auto client = std::make_shared<Client>(std::move(socket));
        client->address = std::move(address);
        client->lastResponse = uptime();
        Uuid id = Uuid::random();
        clients.emplace(id, client);
        receive(id, client);
    }

    // Waits until the connection has bytes and only then reads them: a read started at once (as
    // a pending asynchronous read is) mostly finds nothing yet and costs one more system call for
    // every line a phone sends.
    void receive(const Uuid& id, const std::shared_ptr<Client>& client) {
        client->socket.async_wait(
            tcp::socket::wait_read,
            forConnection(id, client, [id](State& self, const std::shared_ptr<Client>& client, const asio::error_code& error) {
                if (error) {
                    self.close(id);
                    return;
                }
                self.readNow(id, client);
            }));
    }


    void readNow(const Uuid& id, const std::shared_ptr<Client>& client) {
        asio::error_code error;
        const std::size_t count = client->socket.read_some(asio::buffer(client->buffer), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            receive(id, client);  // woken with nothing to read
            return;
        }
        read(id, client, error, count);
    }

    void read(const Uuid& id, const std::shared_ptr<Client>& client, const asio::error_code& error, std::size_t count) {
        if (count > 0) {
            std::vector<TaskDirectMessage> messages;
            try {
                messages = client->framer.receive(ByteView(client->buffer.data(), count), wallNow());
            } catch (const std::exception&) {
                close(id);
                return;
            }
            for (const TaskDirectMessage& message : messages) {
                if (!owns(id, client)) return;
                if (!handle(id, client, message)) {
                    close(id);
                    return;
                }
            }
        }
        if (error) {
            close(id);  // the end of the stream or a failed receive
            return;
        }
        if (!owns(id, client)) return;
        if (count < client->buffer.size()) {
            receive(id, client);  // all there was: new bytes wake the connection again
            return;
        }
        // A full buffer may have left bytes behind, for which no new wake-up comes; the other
        // phones get their turn first.
        asio::post(context, forConnection(id, client, [id](State& self, const std::shared_ptr<Client>& client) {
                       self.readNow(id, client);
                   }));
    }

    // False when the message does not fit the connection's state.
    bool handle(const Uuid& id, const std::shared_ptr<Client>& client, const TaskDirectMessage& message) {
        if (!client->authorized) return message.kind == Kind::hello && hello(id, client, message);
        switch (message.kind) {
            case Kind::ack: {
                if (!message.id || !client->sent.contains(*message.id)) return false;
                acknowledged[*message.id].insert(client->authorized->installationID());
                return true;
            }
            case Kind::pong:
                client->lastResponse = uptime();
                return true;
            default:
                return false;
        }
    }

    bool hello(const Uuid& id, const std::shared_ptr<Client>& client, const TaskDirectMessage& message) {
        if (!message.registration) return false;
        const terminal::TaskDirectRegistration& registration = *message.registration;
        auto found = authorization.find(registration.installationID);
        if (found == authorization.end() || !found->second.allows(registration, client->address)) return false;
        // One connection per installation: the newest wins.
        std::vector<Uuid> older;
        for (const auto& [otherID, other] : clients) {
            if (otherID != id && other->authorized && other->authorized->installationID() == registration.installationID) {
                older.push_back(otherID);
            }
        }
        for (const Uuid& otherID : older) close(otherID);
        client->authorized = found->second;
        client->lastResponse = uptime();
        TaskDirectMessage welcome(Kind::welcome);
        welcome.id = registration.installationID;
        send(welcome, id, client);
        return true;
    }

    void send(const TaskDirectMessage& message, const Uuid& id, const std::shared_ptr<Client>& client) {
        std::shared_ptr<const Bytes> frame;
        try {
            frame = std::make_shared<const Bytes>(message.frame(wallNow()));
        } catch (const std::exception&) {
            close(id);
            return;
        }
        write(std::move(frame), id, client);
    }

    // Frames go out whole and in order. With nothing queued, the frame goes straight to the
    // socket (which never blocks); only what the socket cannot take yet waits in the outbox for
    // one asynchronous write at a time.
    void write(std::shared_ptr<const Bytes> frame, const Uuid& id, const std::shared_ptr<Client>& client) {
        if (client->outbox.size() >= kMaximumQueuedFrames) {
            close(id);  // the phone has stopped reading
            return;
        }
        std::size_t written = 0;
        if (client->outbox.empty()) {
            asio::error_code error;
            written = client->socket.write_some(asio::buffer(*frame), error);
            if (error && error != asio::error::would_block && error != asio::error::try_again) {
                close(id);
                return;
            }
            if (written == frame->size()) return;
        }
        client->outbox.push_back(std::move(frame));
        if (client->outbox.size() == 1) {
            client->frontWritten = written;
            writeFront(id, client);
        }
    }

    void writeFront(const Uuid& id, const std::shared_ptr<Client>& client) {
        std::shared_ptr<const Bytes> frame = client->outbox.front();
        asio::async_write(client->socket, asio::buffer(*frame) + client->frontWritten,
                          forConnection(id, client,
                                        [id, frame](State& self, const std::shared_ptr<Client>& client,
                                                    const asio::error_code& error, std::size_t) {
                                            if (error) {
                                                self.close(id);
                                                return;
                                            }
                                            client->outbox.pop_front();
                                            client->frontWritten = 0;
                                            if (!client->outbox.empty()) self.writeFront(id, client);
                                        }));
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

    void livenessPass() {
        const double now = uptime();
        auto snapshot = clients;
        for (const auto& [id, client] : snapshot) {
            if (!owns(id, client)) continue;
            double silence = now - client->lastResponse;
            double allowed = client->authorized ? options.silenceTimeout : options.helloTimeout;
            if (silence > allowed) {
                close(id);
            } else if (client->authorized) {
                send(TaskDirectMessage(Kind::ping), id, client);
            }
        }
    }

    void update(std::vector<TaskDirectAuthorization> authorizations) {
        std::map<Uuid, TaskDirectAuthorization> replacement;
        for (TaskDirectAuthorization& item : authorizations) {
            Uuid installation = item.installationID();
            replacement.insert_or_assign(installation, std::move(item));
        }
        authorization = std::move(replacement);
        std::vector<Uuid> stale;
        for (const auto& [id, client] : clients) {
            if (!client->authorized) continue;
            auto found = authorization.find(client->authorized->installationID());
            bool keep = found != authorization.end() && sameAuthorization(found->second, *client->authorized) &&
                        found->second.recipient.address == client->address;
            if (!keep) stale.push_back(id);
        }
        for (const Uuid& id : stale) close(id);
    }

    std::set<Uuid> deliver(const terminal::TaskPushEvent& event, const std::set<Uuid>& targets) {
        // Checked once for the whole pass: an event too old to send must not cost the phones
        // their connections.
        TaskDirectMessage message(Kind::event);
        message.event.emplace(event);
        const double wall = wallNow();
        try {
            message.validate(wall);
        } catch (const std::exception&) {
            return {};
        }
        const double now = uptime();
        const std::set<Uuid>& done = acknowledged[event.id];
        // Who gets the event this pass; decided before any write, since a write may close a
        // connection and so change the client map.
        std::vector<std::pair<Uuid, std::shared_ptr<Client>>> due;
        for (const auto& [id, client] : clients) {
            if (!client->authorized) continue;
            const Uuid& installation = client->authorized->installationID();
            if (!targets.contains(installation) || done.contains(installation)) continue;
            auto last = client->sent.find(event.id);
            double lastSent = last == client->sent.end() ? -std::numeric_limits<double>::infinity() : last->second;
            if (now - lastSent >= options.resendInterval && client->sent.size() < kMaximumPendingEvents) {
                due.emplace_back(id, client);
            }
        }
        if (!due.empty()) {
            // One line for every phone, made only when some phone is due: the passes that wait
            // for acks make none.
            std::shared_ptr<const Bytes> frame;
            try {
                frame = std::make_shared<const Bytes>(message.frame(wall));
            } catch (const std::exception&) {
                if (done.empty()) acknowledged.erase(event.id);
                return {};
            }
            for (const auto& [id, client] : due) {
                if (!owns(id, client)) continue;
                client->sent[event.id] = now;
                write(frame, id, client);
            }
        }
        std::set<Uuid> result;
        for (const Uuid& installation : done) {
            if (targets.contains(installation)) result.insert(installation);
        }
        if (done.empty()) acknowledged.erase(event.id);
        return result;
    }

    void forget(const Uuid& eventID) {
        acknowledged.erase(eventID);
        for (auto& [id, client] : clients) client->sent.erase(eventID);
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
        std::vector<Uuid> all;
        for (const auto& [id, client] : clients) all.push_back(id);
        for (const Uuid& id : all) close(id);
        authorization.clear();
        acknowledged.clear();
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
        state->update(std::move(authorizations));
    });
}

std::future<std::set<Uuid>> TaskDirectServer::deliver(const terminal::TaskPushEvent& event, std::set<Uuid> targets) {
    auto promise = std::make_shared<std::promise<std::set<Uuid>>>();
    std::future<std::set<Uuid>> result = promise->get_future();
    queue_.async([state = state_, event, targets = std::move(targets), promise] {
        try {
            promise->set_value(state->deliver(event, targets));
        } catch (...) {
            promise->set_value({});
        }
    });
    return result;
}

void TaskDirectServer::forget(const Uuid& eventID) {
    queue_.async([state = state_, eventID] { state->forget(eventID); });
}

std::uint16_t TaskDirectServer::localPort() const { return state_->port.load(); }

std::size_t TaskDirectServer::acceptRetries() const { return state_->acceptRetries.load(); }

std::size_t TaskDirectServer::connectionCount() const {
    return queue_.sync([state = state_] { return state->clients.size(); });
}

}  // namespace tovrelin::task_channels
