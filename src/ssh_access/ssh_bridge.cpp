#include "ssh_access/ssh_bridge.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/main_loop.h"
#include "pairing/transport/pairing_validation.h"
#include "ssh_access/ssh_greeting.h"
#include "ssh_access/ssh_peer.h"

namespace tovrelin::ssh_access {

namespace {

using Socket = asio::ip::tcp::socket;
using Buffer = std::array<std::uint8_t, DirectSSHBridge::kReadSize>;

// Lets callbacks handed to other queues post onto the door's queue only while it exists.
class Mailbox {
public:
    explicit Mailbox(asio::io_context& context) : context_(&context) {}
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        if (context_ != nullptr) asio::post(*context_, std::move(work));
    }
    void close() {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
    }

private:
    std::mutex mutex_;
    asio::io_context* context_;
};

std::string boolText(bool value) { return value ? "true" : "false"; }

// Penalties are a matter of the shared gate, for the LAN door as much as the outside ones.
const Logger& admissionLog() {
    static const Logger logger("dev.tovrelin.direct", "admission");
    return logger;
}

// Refusal lines an outside door writes per second at most; a flood must not flood the log too.
constexpr double kRefusalLinesPerSecond = 20;
// How often a waiting connection is looked at: whether it closed, whether its address's connections
// stalled. Its socket stays readable once it greeted, so it cannot just be waited on.
constexpr std::chrono::milliseconds kWaiterLook{100};

}  // namespace

const Logger& DirectSSHBridge::remoteLog() {
    static const Logger logger("dev.tovrelin.direct", "remote");
    return logger;
}

bool DirectSSHBridge::isAssignedPrivateIPv4(std::string_view address) {
    return assignedPrivateIPv4(address).value_or(false);
}

std::optional<bool> DirectSSHBridge::assignedPrivateIPv4(std::string_view address) {
    const auto value = pairing::transport::PairingValidation::ipv4(address);
    if (!value) return false;
    const std::uint32_t first = *value >> 24;
    const std::uint32_t second = (*value >> 16) & 0xFF;
    const bool isPrivate =
        first == 10 || (first == 192 && second == 168) || (first == 172 && second >= 16 && second <= 31);
    if (!isPrivate) return false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    bool found = false;
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char host[NI_MAXHOST];
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        found = address == host;
    }
    ::freeifaddrs(list);
    return found;
}

struct DirectSSHBridge::State : std::enable_shared_from_this<DirectSSHBridge::State> {
    struct Pair {
        std::shared_ptr<Socket> inbound;
        std::shared_ptr<Socket> upstream;  // none for a connection handed over
        std::string source;
        // A connection handed over: the door's own descriptor, out of the poller, and the way to
        // end the session.
        std::shared_ptr<fs::UniqueFd> held;
        std::function<void()> end;
        std::shared_ptr<GreetingWatch> watch;  // what the gate asks of the client
    };

    State(asio::io_context& context, pairing::DirectPairingLAN lan, std::uint16_t destination, bool allowsRemote,
          std::shared_ptr<DirectSSHAdmissionGate> admission, bool acceptingConnections, Options options)
        : context(context),
          mailbox(std::make_shared<Mailbox>(context)),
          destination(destination),
          admission(std::move(admission)),
          lan(std::move(lan)),
          allowsRemote(allowsRemote),
          acceptingConnections(acceptingConnections),
          options(options) {}

    asio::io_context& context;
    std::shared_ptr<Mailbox> mailbox;
    std::shared_ptr<asio::ip::tcp::acceptor> listener;
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> siblingListeners;
    // One rest timer per listener, made with it: out of descriptors, nothing new can be made.
    std::map<const asio::ip::tcp::acceptor*, std::unique_ptr<asio::steady_timer>> acceptPauses;
    std::uint16_t destination;
    std::map<Uuid, Pair> pairs;
    std::map<Uuid, std::unique_ptr<asio::steady_timer>> deadlines;
    struct Waiting {
        std::shared_ptr<Socket> connection;
        std::string source;
        bool punched = false;
        std::shared_ptr<GreetingWatch> watch;
        std::unique_ptr<asio::steady_timer> timer;  // the end of its wait
        std::unique_ptr<asio::steady_timer> retry;  // its tokens are due
        std::unique_ptr<asio::steady_timer> look;   // another look at a greeting begun
        void cancel() {
            asio::error_code ignored;
            timer->cancel();
            retry->cancel();
            look->cancel();
            connection->cancel(ignored);
        }
    };
    std::map<Uuid, Waiting> waiting;  // connections in the gate's line
    std::shared_ptr<DirectSSHAdmissionGate> admission;
    pairing::DirectPairingLAN lan;
    bool allowsRemote;
    bool stopped = false;
    bool acceptingConnections;
    std::optional<Uuid> remoteAuthorization;
    std::map<Uuid, std::uint16_t> upstreamPorts;
    std::set<Uuid> punchedPairs;
    SourceRegistration sourceRegistration;
    Handoff handoff;
    Options options;
    double refusalLineBudget = kRefusalLinesPerSecond;
    double refusalLineUpdated = 0;

    // Whether the pair's end is the client's doing (and so counts against its source) or the host's.
    enum class Ending { client, host };

    double uptime() const { return (options.clock ? *options.clock : Clock::system()).uptime(); }

    void log(const std::string& line) const {
        if (allowsRemote) remoteLog().debug(line);
    }

    // Opens a listener on the address and port; nothing on failure.
    std::shared_ptr<asio::ip::tcp::acceptor> openListener(const std::string& address, std::uint16_t port, bool reuse) {
        asio::error_code error;
        const auto ip = asio::ip::make_address_v4(address, error);
        if (error) return nullptr;
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(context);
        acceptor->open(asio::ip::tcp::v4(), error);
        if (!error) ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
        if (!error && reuse) acceptor->set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor->bind(asio::ip::tcp::endpoint(ip, port), error);
        if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
        if (error) return nullptr;
        acceptPauses[acceptor.get()] = std::make_unique<asio::steady_timer>(context);
        return acceptor;
    }

    void acceptOn(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor) {
        std::weak_ptr<asio::ip::tcp::acceptor> weakAcceptor = acceptor;
        acceptor->async_accept(
            [weak = weak_from_this(), weakAcceptor](const asio::error_code& error, Socket connection) {
                auto self = weak.lock();
                auto acceptor = weakAcceptor.lock();
                if (!self || !acceptor || error == asio::error::operation_aborted || !acceptor->is_open()) return;
                if (!error) {
                    self->accept(std::make_shared<Socket>(std::move(connection)), false, std::nullopt);
                    self->acceptOn(acceptor);
                    return;
                }
                // Out of descriptors and the like: try again a little later instead of spinning.
                const auto pause = self->acceptPauses.find(acceptor.get());
                if (pause == self->acceptPauses.end()) return;
                pause->second->expires_after(std::chrono::milliseconds(100));
                pause->second->async_wait([weak, weakAcceptor](const asio::error_code& waitError) {
                    auto self = weak.lock();
                    auto acceptor = weakAcceptor.lock();
                    if (self && acceptor && !waitError && acceptor->is_open()) self->acceptOn(acceptor);
                });
            });
    }

    void openSibling(const std::string& address, std::uint16_t port) {
        auto sibling = openListener(address, port, true);
        if (!sibling) {
            log("wan sibling unavailable");
            return;
        }
        siblingListeners.push_back(std::move(sibling));
        acceptOn(siblingListeners.back());
        log("wan sibling listening count=" + std::to_string(siblingListeners.size()));
    }

    // `logged` false: a penalised source, whose penalty was logged once when it began.
    void refuse(const std::shared_ptr<Socket>& connection, bool logged = true) {
        if (logged && allowsRemote && takeRefusalLine()) {
            std::string reason = stopped ? "stopped" : acceptingConnections ? "admission" : "notAccepting";
            log("wan connection rejected reason=" + reason);
        }
        asio::error_code ignored;
        connection->close(ignored);
    }

    static void logPenalty(const std::string& source, double seconds) {
        admissionLog().debug("source penalized source=" + source +
                             " seconds=" + std::to_string(static_cast<long>(seconds)));
    }

    bool takeRefusalLine() {
        const double now = uptime();
        refusalLineBudget =
            std::min(kRefusalLinesPerSecond,
                     refusalLineBudget + std::max(0.0, now - refusalLineUpdated) * kRefusalLinesPerSecond);
        refusalLineUpdated = std::max(refusalLineUpdated, now);
        if (refusalLineBudget < 1) return false;
        refusalLineBudget -= 1;
        return true;
    }

    void accept(const std::shared_ptr<Socket>& connection, bool punched, std::optional<std::string> sourceHost) {
        std::optional<std::string> source;
        asio::error_code error;
        const auto remote = connection->remote_endpoint(error);
        if (!error) source = remote.address().to_string();
        if (stopped || !(acceptingConnections || punched)) return refuse(connection);
        if (sourceHost) source = std::move(sourceHost);
        if (!source) return refuse(connection);
        if (!allowsRemote && !lan.contains(*source)) return refuse(connection);
        // Decided at once: the door holds no connection the gate has not taken on or put in line,
        // so what it holds is bounded by the gate's limits.
        decide(connection, punched, *source, std::make_shared<GreetingWatch>(connection->native_handle()));
    }

    void decide(const std::shared_ptr<Socket>& connection, bool punched, const std::string& sourceText,
                const std::shared_ptr<GreetingWatch>& watch) {
        const Uuid id = Uuid::random();
        const std::optional<std::string> source = sourceText;
        std::optional<double> penalty;
        auto served = [weak = weak_from_this(), mailbox = this->mailbox,
                       id](DirectSSHAdmissionGate::Decision decision) {
            mailbox->post([weak, id, decision] {
                if (auto self = weak.lock()) self->served(id, decision);
            });
        };
        const Clock* clock = options.clock ? options.clock : &Clock::system();
        const DirectSSHAdmissionPolicy::Arrival arrival{
            allowsRemote ? DirectSSHAdmissionPolicy::Door::outside : DirectSSHAdmissionPolicy::Door::lan, true,
            [watch] { return (*watch)(); }, [watch, clock] { return watch->activity(clock->uptime()); }};
        const auto decision = admission->decide(*source, id, uptime(), arrival, &penalty, std::move(served));
        if (penalty) logPenalty(*source, *penalty);
        if (decision == DirectSSHAdmissionPolicy::Decision::waiting)
            return wait(connection, id, *source, punched, watch);
        if (decision != DirectSSHAdmissionPolicy::Decision::admitted) {
            watch->forget();
            return refuse(connection, decision != DirectSSHAdmissionPolicy::Decision::penalised);
        }
        takeOn(connection, id, *source, punched, watch);
    }

    // In the gate's line: nothing is read or relayed until the gate admits it; the wait is bounded,
    // shorter when it waits for a shared slot. The door looks at the client meanwhile, without
    // reading it: garbage or a close ends its wait at once.
    void wait(const std::shared_ptr<Socket>& connection, const Uuid& id, const std::string& source, bool punched,
              const std::shared_ptr<GreetingWatch>& watch) {
        const auto limit = std::chrono::milliseconds(static_cast<long>(admission->waitLimit(id) * 1000));
        auto timer = std::make_unique<asio::steady_timer>(context, std::min(options.admissionWait, limit));
        timer->async_wait([weak = weak_from_this(), id](const asio::error_code& waitError) {
            auto self = weak.lock();
            if (self && !waitError) self->waitEnded(id);
        });
        waiting.emplace(
            id, Waiting{connection, source, punched, watch, std::move(timer),
                        std::make_unique<asio::steady_timer>(context), std::make_unique<asio::steady_timer>(context)});
        watchGreeting(id);
        retryWhenDue(id);
    }

    void watchGreeting(const Uuid& id) {
        auto found = waiting.find(id);
        if (found == waiting.end()) return;
        found->second.connection->async_wait(Socket::wait_read,
                                             [weak = weak_from_this(), id](const asio::error_code& error) {
                                                 auto self = weak.lock();
                                                 if (self && !error) self->greetingArrived(id);
                                             });
    }

    void greetingArrived(const Uuid& id) {
        auto found = waiting.find(id);
        if (found == waiting.end()) return;
        switch ((*found->second.watch)()) {
            case ClientGreeting::ssh:
            case ClientGreeting::partial:
                // Stays readable until sshd reads it: looked at again in a moment, for its close.
                found->second.look->expires_after(kWaiterLook);
                found->second.look->async_wait([weak = weak_from_this(), id](const asio::error_code& error) {
                    auto self = weak.lock();
                    if (self && !error) self->greetingArrived(id);
                });
                return;
            case ClientGreeting::other: return dropWaiting(id, true);  // no SSH client: no place for it
            case ClientGreeting::nothing:
            case ClientGreeting::begun: return watchGreeting(id);
        }
    }

    // Serves the line again when what the connection waits for is due (tokens, a connection of its
    // address that would stall), and at least every moment, for what nobody tells the door (sshd
    // speaking first).
    void retryWhenDue(const Uuid& id) {
        auto found = waiting.find(id);
        if (found == waiting.end()) return;
        const auto due = admission->retryDue(id);
        const double seconds =
            std::clamp(due ? *due - uptime() : 1.0, 0.0, std::chrono::duration<double>(kWaiterLook).count() * 3);
        found->second.retry->expires_after(std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 1));
        found->second.retry->async_wait([weak = weak_from_this(), id](const asio::error_code& error) {
            auto self = weak.lock();
            if (!self || error) return;
            self->admission->serve(self->uptime());
            self->retryWhenDue(id);
        });
    }

    // The gate's answer for a connection in its line, or for an admitted one it replaced.
    void served(const Uuid& id, DirectSSHAdmissionPolicy::Decision decision) {
        auto found = waiting.find(id);
        if (found == waiting.end()) {
            // A connection that sent nothing gave its place to one of its source that greeted.
            if (decision == DirectSSHAdmissionPolicy::Decision::replaced) close(id, Ending::host);
            return;  // otherwise already dropped, and released from the gate then
        }
        Waiting entry = std::move(found->second);
        waiting.erase(found);
        entry.cancel();
        if (decision != DirectSSHAdmissionPolicy::Decision::admitted) {
            entry.watch->forget();
            return refuse(entry.connection, decision != DirectSSHAdmissionPolicy::Decision::penalised);
        }
        takeOn(entry.connection, id, entry.source, entry.punched, entry.watch);
    }

    // Its wait ran out: the gate's last word on it.
    void waitEnded(const Uuid& id) {
        auto found = waiting.find(id);
        if (found == waiting.end()) return;
        Waiting entry = std::move(found->second);
        waiting.erase(found);
        entry.cancel();
        const auto decision = admission->endWait(id, uptime());
        if (decision != DirectSSHAdmissionPolicy::Decision::admitted) {
            entry.watch->forget();
            return refuse(entry.connection, decision != DirectSSHAdmissionPolicy::Decision::penalised);
        }
        takeOn(entry.connection, id, entry.source, entry.punched, entry.watch);
    }

    // Takes a connection out of the line on the host's side: its client sent no SSH (`logged`, a
    // refusal), or the door closes its connections. Whatever the gate did with it meanwhile is undone.
    void dropWaiting(const Uuid& id, bool logged) {
        auto found = waiting.find(id);
        if (found == waiting.end()) return;
        Waiting entry = std::move(found->second);
        waiting.erase(found);
        entry.cancel();
        admission->release(id, uptime());
        entry.watch->forget();
        if (logged) return refuse(entry.connection);
        asio::error_code ignored;
        entry.connection->close(ignored);
    }

    void takeOn(const std::shared_ptr<Socket>& connection, const Uuid& id, const std::string& source, bool punched,
                std::shared_ptr<GreetingWatch> watch) {
        log("wan connection accepted punched=" + boolText(punched));
        asio::error_code error;
        prepareClientConnection(connection->native_handle());
        auto upstream = handoff ? nullptr : std::make_shared<Socket>(context);
        pairs.emplace(id, Pair{connection, upstream, source, nullptr, nullptr, std::move(watch)});
        if (punched) punchedPairs.insert(id);

        auto deadline = std::make_unique<asio::steady_timer>(context, options.loginDeadline);
        deadline->async_wait([weak = weak_from_this(), id](const asio::error_code& waitError) {
            auto self = weak.lock();
            if (self && !waitError) self->close(id, Ending::client);
        });
        deadlines[id] = std::move(deadline);
        if (handoff) return handOver(id);

        upstream->open(asio::ip::tcp::v4(), error);
        if (!error) ::fcntl(upstream->native_handle(), F_SETFD, FD_CLOEXEC);
        if (!error) upstream->set_option(asio::ip::tcp::no_delay(true), error);
        if (error) return close(id, Ending::host);
        const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), destination);
        upstream->async_connect(target, [weak = weak_from_this(), id](const asio::error_code& connectError) {
            auto self = weak.lock();
            if (!self) return;
            if (connectError) {
                self->close(id, Ending::host);
            } else {
                self->upstreamReady(id);
            }
        });
    }

    // The connection itself goes to the transport's sshd. The door keeps its descriptor, never
    // reading it (a read would take bytes meant for sshd) nor polling it (every arrival would wake
    // the door for nothing), only to shut the connection down, and hears of the end of the session
    // from the transport.
    void handOver(const Uuid& id) {
        auto found = pairs.find(id);
        if (found == pairs.end()) return;
        asio::error_code error;
        found->second.held = std::make_shared<fs::UniqueFd>(found->second.inbound->release(error));
        if (error || !*found->second.held) return close(id, Ending::host);
        fs::UniqueFd copy(::fcntl(found->second.held->get(), F_DUPFD_CLOEXEC, 3));
        if (!copy) return close(id, Ending::host);
        std::weak_ptr<State> weak = weak_from_this();
        auto mailbox = this->mailbox;
        LoginCallback authenticated = [weak, mailbox, id, source = found->second.source] {
            mailbox->post([weak, id, source] {
                if (auto self = weak.lock()) self->loggedIn(id, source);
            });
        };
        auto ended = [weak, mailbox, id](bool closedByHost) {
            mailbox->post([weak, id, closedByHost] {
                if (auto self = weak.lock()) self->close(id, closedByHost ? Ending::host : Ending::client);
            });
        };
        std::function<void()> end;
        try {
            end = handoff(std::move(copy), found->second.source, std::move(authenticated), std::move(ended));
        } catch (const std::exception&) {
            end = nullptr;
        }
        found = pairs.find(id);
        if (!end || found == pairs.end()) {
            if (end) end();
            return close(id, Ending::host);
        }
        found->second.end = std::move(end);
    }

    // The door's end of one pair: the session handed over is ended, and the connection shut down
    // through the door's own descriptor, which reaches every copy of it.
    static void shut(const Pair& pair) {
        if (pair.watch) pair.watch->forget();
        if (pair.end) pair.end();
        if (pair.held && *pair.held) {
            ::shutdown(pair.held->get(), SHUT_RDWR);
            pair.held->reset();
        }
        asio::error_code ignored;
        pair.inbound->shutdown(asio::socket_base::shutdown_both, ignored);
        pair.inbound->close(ignored);
        if (pair.upstream) pair.upstream->close(ignored);
    }

    void upstreamReady(const Uuid& id) {
        auto found = pairs.find(id);
        if (found == pairs.end()) return;
        const Pair pair = found->second;
        asio::error_code error;
        const auto local = pair.upstream->local_endpoint(error);
        if (error) return;  // nothing relayed; the deadline closes the pair
        upstreamPorts[id] = local.port();
        if (sourceRegistration) {
            std::weak_ptr<State> weak = weak_from_this();
            auto mailbox = this->mailbox;
            LoginCallback authenticated = [weak, mailbox, id, source = pair.source] {
                mailbox->post([weak, id, source] {
                    if (auto self = weak.lock()) self->loggedIn(id, source);
                });
            };
            auto registration = sourceRegistration;
            registration(local.port(), pair.source, std::move(authenticated));
            if (!pairs.contains(id)) return;
        }
        pump(id, pair.inbound, pair.upstream, std::make_shared<Buffer>());
        pump(id, pair.upstream, pair.inbound, std::make_shared<Buffer>());
    }

    void loggedIn(const Uuid& id, const std::string& source) {
        // A short session can end before its login is reported; its source did nothing wrong.
        if (!pairs.contains(id)) return admission->forgive(source, uptime());
        auto deadline = deadlines.find(id);
        if (deadline != deadlines.end()) {
            deadline->second->cancel();
            deadlines.erase(deadline);
        }
        admission->markAuthenticated(id, uptime());
    }

    // One direction of a pair, one read outstanding; the next read only after the send finished.
    // A short read is ordinary; the end of the stream or an error closes the pair.
    void pump(const Uuid& id, std::shared_ptr<Socket> from, std::shared_ptr<Socket> to,
              std::shared_ptr<Buffer> buffer) {
        from->async_read_some(asio::buffer(*buffer), [weak = weak_from_this(), id, from, to, buffer](
                                                         const asio::error_code& error, std::size_t count) {
            auto self = weak.lock();
            if (!self || !self->pairs.contains(id)) return;
            if (error || count == 0) return self->close(id, Ending::client);
            asio::async_write(*to, asio::buffer(buffer->data(), count),
                              [weak, id, from, to, buffer](const asio::error_code& sendError, std::size_t) {
                                  auto self = weak.lock();
                                  if (!self || !self->pairs.contains(id)) return;
                                  if (sendError) return self->close(id, Ending::client);
                                  self->pump(id, from, to, buffer);
                              });
        });
    }

    void close(const Uuid& id, Ending ending) {
        auto found = pairs.find(id);
        if (found == pairs.end()) return;
        const Pair pair = found->second;
        pairs.erase(found);
        punchedPairs.erase(id);
        auto port = upstreamPorts.find(id);
        if (port != upstreamPorts.end()) {
            const std::uint16_t registered = port->second;
            upstreamPorts.erase(port);
            if (sourceRegistration) {
                auto registration = sourceRegistration;
                registration(registered, std::nullopt, nullptr);
            }
        }
        auto deadline = deadlines.find(id);
        if (deadline != deadlines.end()) {
            deadline->second->cancel();
            deadlines.erase(deadline);
        }
        if (ending == Ending::host) {
            admission->release(id, uptime());
        } else if (const auto penalty = admission->releaseFailed(id, uptime())) {
            logPenalty(pair.source, *penalty);
        }
        shut(pair);
    }

    void closeAll(bool keepPunched) {
        std::vector<Uuid> ids;
        for (const auto& [id, pair] : pairs) {
            if (!keepPunched || !punchedPairs.contains(id)) ids.push_back(id);
        }
        for (const auto& id : ids) close(id, Ending::host);
        ids.clear();
        for (const auto& [id, entry] : waiting) {
            if (!keepPunched || !entry.punched) ids.push_back(id);
        }
        for (const auto& id : ids) dropWaiting(id, false);
    }

    void closeListeners() {
        asio::error_code ignored;
        if (listener) listener->close(ignored);
        for (auto& sibling : siblingListeners) sibling->close(ignored);
        siblingListeners.clear();
        for (auto& [acceptor, pause] : acceptPauses) pause->cancel();
    }

    // The door goes away: listeners closed, every pair released from the gate and cancelled,
    // without unregistering anything from the transport.
    void destroy() {
        mailbox->close();
        closeListeners();
        for (auto& [id, timer] : deadlines) timer->cancel();
        deadlines.clear();
        asio::error_code ignored;
        for (auto& [id, pair] : pairs) {
            admission->release(id);
            shut(pair);
        }
        pairs.clear();
        for (auto& [id, entry] : waiting) {
            entry.cancel();
            admission->release(id);
            entry.watch->forget();
            entry.connection->close(ignored);
        }
        waiting.clear();
    }
};

DirectSSHBridge::DirectSSHBridge(pairing::DirectPairingLAN lan, std::uint16_t port, std::uint16_t destination,
                                 bool allowsRemote, std::shared_ptr<DirectSSHAdmissionGate> admission,
                                 bool acceptingConnections, Options options) {
    if (destination == 0 || (port >= 1 && port < 1024) || !isAssignedPrivateIPv4(lan.address) || !admission) {
        throw BridgeError::invalidAddress();
    }
    queue_ = std::make_unique<SerialQueue>(kQueueLabel);
    state_ = std::make_shared<State>(queue_->context(), std::move(lan), destination, allowsRemote, std::move(admission),
                                     acceptingConnections, options);
    try {
        port_ = queue_->sync([&] {
            State& state = *state_;
            state.listener = state.openListener(state.lan.address, port, allowsRemote);
            asio::error_code error;
            std::uint16_t bound = 0;
            if (state.listener) bound = state.listener->local_endpoint(error).port();
            if (!state.listener || error || bound == 0) throw BridgeError::unavailable();
            state.acceptOn(state.listener);
            if (allowsRemote) {
                for (const auto& address :
                     pairing::DirectPairingLAN::siblings(state.lan, pairing::DirectPairingLAN::localIPv4Addresses())) {
                    state.openSibling(address, bound);
                }
            }
            return bound;
        });
    } catch (...) {
        queue_->sync([this] {
            state_->destroy();
            state_.reset();
        });
        throw;
    }
}

DirectSSHBridge::DirectSSHBridge(pairing::DirectPairingLAN lan, std::uint16_t port, std::uint16_t destination,
                                 bool allowsRemote)
    : DirectSSHBridge(std::move(lan), port, destination, allowsRemote, std::make_shared<DirectSSHAdmissionGate>(),
                      true) {}

DirectSSHBridge::~DirectSSHBridge() {
    queue_->sync([this] {
        state_->destroy();
        state_.reset();
    });
    queue_.reset();
}

void DirectSSHBridge::setSourceRegistration(SourceRegistration registration) {
    queue_->sync([&] { state_->sourceRegistration = std::move(registration); });
}

void DirectSSHBridge::setHandoff(Handoff handoff) {
    queue_->sync([&] { state_->handoff = std::move(handoff); });
}

void DirectSSHBridge::authorize(const Uuid& authorization, std::uint16_t destination) {
    queue_->sync([&] {
        State& state = *state_;
        if (state.stopped) return;
        state.acceptingConnections = false;
        state.closeAll(false);
        state.destination = destination;
        state.remoteAuthorization = authorization;
    });
}

void DirectSSHBridge::revokeAuthorization(const std::optional<Uuid>& authorization) {
    queue_->sync([&] {
        State& state = *state_;
        if (authorization && authorization != state.remoteAuthorization) return;
        state.remoteAuthorization.reset();
        state.acceptingConnections = false;
        state.closeAll(false);
    });
}

void DirectSSHBridge::setAcceptingConnections(bool accepting, const Uuid& authorization) {
    queue_->sync([&] {
        State& state = *state_;
        if (state.stopped || state.remoteAuthorization != authorization) return;
        if (accepting != state.acceptingConnections) state.log("wan accepting=" + boolText(accepting));
        state.acceptingConnections = accepting;
        if (!accepting) state.closeAll(true);
    });
}

void DirectSSHBridge::acceptPunched(fs::UniqueFd connection, std::string sourceHost) {
    auto fd = std::make_shared<fs::UniqueFd>(std::move(connection));
    queue_->async([weak = std::weak_ptr<State>(state_), fd, sourceHost = std::move(sourceHost)]() mutable {
        auto self = weak.lock();
        if (!self || !self->allowsRemote || self->stopped || !self->remoteAuthorization) return;  // fd closes
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (!*fd || ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
        if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return;
        auto socket = std::make_shared<Socket>(self->context);
        asio::error_code error;
        socket->assign(local.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd->get(), error);
        if (error) return;
        fd->release();
        self->accept(socket, true, std::move(sourceHost));
    });
}

void DirectSSHBridge::stop() {
    queue_->sync([this] {
        State& state = *state_;
        if (state.stopped) return;
        state.stopped = true;
        state.closeListeners();
        state.closeAll(false);
    });
}

int DirectSSHBridge::pairCount() {
    return queue_->sync([this] { return static_cast<int>(state_->pairs.size()); });
}

int DirectSSHBridge::siblingCount() {
    return queue_->sync([this] { return static_cast<int>(state_->siblingListeners.size()); });
}

}  // namespace tovrelin::ssh_access
