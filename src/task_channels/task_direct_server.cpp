#include "task_channels/task_direct_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <unordered_map>
#include <utility>

#include <asio.hpp>

#include "base/fs.h"
#include "platform/net/accept_errors.h"

namespace tovrelin::task_channels {

using terminal::TaskDirectMessage;
using terminal::TaskPushError;
using fs::UniqueFd;

namespace {

// The connections' sockets are read and written by the server itself, from an epoll set of their
// own: asio re-registers a socket for every wait on it, which cost a system call for every ack a
// phone sent. Connections are edge-triggered: a read that comes back short has taken all there
// was (new bytes report the connection again), so one read per wake-up is enough and no empty
// read follows it; a full read is read again later, after the other phones.
//
// The queue watches one descriptor, an outer set holding the listener (level-triggered, so
// connections left waiting are reported again) and the connections' set. A caller that waits for
// its own event's acks has the outer set stop watching the connections' set and waits on it
// itself: the phones then wake the caller alone, as they would a plain server, instead of waking
// the queue which then wakes the caller. The queue watches it again when the caller is done.
constexpr std::uint64_t kListenerToken = 0;
constexpr std::uint64_t kLinksToken = 1;  // the connections' set, in the outer set
constexpr std::uint64_t kWakeToken = 2;   // the caller's wake-up, in the connections' set
constexpr std::uint64_t kFirstLinkToken = 3;

// The socket of one connection; what it carries is judged by the sessions.
struct Link {
    Uuid id;
    UniqueFd socket;
    std::uint64_t token = 0;              // its name in the epoll set; never reused
    std::uint32_t events = 0;             // what the epoll set watches for it
    std::shared_ptr<const Bytes> unsent;  // the frame whose rest waits for the socket
    std::size_t unsentFrom = 0;
};

// Connection ids are random, so their first eight bytes spread them as well as any hash: every
// line written looks its connection up, which a tree of ids made a dozen comparisons.
struct ConnectionHash {
    std::size_t operator()(const Uuid& id) const {
        std::uint64_t value = 0;
        std::memcpy(&value, id.bytes.data(), sizeof value);
        return std::size_t(value);
    }
};

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A read or write that a signal interrupted is made again: an edge-triggered set would not
// report the connection for it a second time.
template <class Call>
ssize_t retryingInterrupts(Call call) {
    for (;;) {
        const ssize_t result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

std::string systemError(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

bool watch(int set, int fd, std::uint64_t token, std::uint32_t events, int operation) {
    epoll_event interest{};
    interest.events = events;
    interest.data.u64 = token;
    return ::epoll_ctl(set, operation, fd, &interest) == 0;
}

// The connections' set and the descriptor that wakes a caller waiting on it. Shared with that
// caller, so that a stop cannot close them under its wait (and let their numbers be reused).
struct LinkSet {
    UniqueFd epoll;
    UniqueFd wake;  // an eventfd, readable once the caller's wait has ended elsewhere

    void signal() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
    }
    void drain() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = ::read(wake.get(), &count, sizeof count);
    }
};

// The events of one hand-off to the queue whose acks are waited for together.
struct AwaitedBatch {
    std::vector<std::set<Uuid>> acknowledged;  // by the events' order
    std::vector<char> ended;                   // whether each event's wait has ended
    std::vector<std::uint64_t> waits;          // the sessions' waits; those already ended are passed over
    std::size_t open = 0;      // events still waited for, and one for the hand-off while it records them
    std::uint64_t number = 0;  // its place among the deadlines
    std::function<void(std::vector<std::set<Uuid>>)> complete;
};

// A caller waiting on the connections' set for the acks of its own event.
struct Driver {
    bool finished = false;
    bool servicing = false;  // true while the caller itself runs the sessions (it needs no wake-up)
    bool signalled = false;  // woken through the link set's eventfd, which then needs draining
    bool setTaken = false;   // the outer set no longer watches the connections' set for the queue
    std::set<Uuid> acknowledged;
};

}  // namespace

struct TaskDirectServer::State : std::enable_shared_from_this<TaskDirectServer::State> {
    State(asio::io_context& context, std::function<void(bool)> stateChanged, TaskDirectServerOptions options)
        : context(context),
          stateChanged(std::move(stateChanged)),
          options(std::move(options)),
          sessions(TaskDirectTimeouts{this->options.helloTimeout, this->options.silenceTimeout,
                                      this->options.resendInterval, this->options.clock},
                   TaskDirectSessions::Effects{[this](const Uuid& id, const std::shared_ptr<const Bytes>& frame) {
                                                   return writeFrame(id, frame);
                                               },
                                               [this](const Uuid& id) { closeLink(id); }}) {}

    asio::io_context& context;
    std::function<void(bool)> stateChanged;
    TaskDirectServerOptions options;

    // Everything below is used under this lock, taken by the queue's work and by a caller that
    // delivers and waits on its own thread. Recursive: the owner's callbacks may call back in.
    std::recursive_mutex lock;
    // Work handed to the queue and not yet run: a caller's own delivery must not overtake it.
    std::atomic<std::size_t> queuedWork{0};
    Driver* driver = nullptr;  // the caller waiting on the connections' set, if any

    UniqueFd listener;
    std::unique_ptr<asio::posix::stream_descriptor> poller;  // the outer set, as the queue watches it
    std::shared_ptr<const LinkSet> linkSet;                  // the connections' set
    std::unique_ptr<asio::steady_timer> timer;
    std::unique_ptr<asio::steady_timer> acceptPause;  // the back-off after a transient accept error
    std::chrono::milliseconds acceptDelay{0};         // the next back-off; zero after an accept
    std::atomic<std::size_t> acceptRetries{0};
    std::uint64_t epoch = 0;  // a new listener and timer per start; late handlers of an old one do nothing
    std::unordered_map<Uuid, std::shared_ptr<Link>, ConnectionHash> links;
    std::unordered_map<std::uint64_t, std::shared_ptr<Link>> tokens;
    std::uint64_t nextToken = kFirstLinkToken;
    std::array<std::uint8_t, TaskDirectServer::kReceiveBytes> buffer{};  // every read goes here first
    // The batches waiting for acks by the end of their patience, and one timer for the earliest
    // of them (or a little later one whose wait ended early): arming a timer for every event cost
    // a system call for each.
    using Deadline = std::chrono::steady_clock::time_point;
    std::set<std::pair<Deadline, std::uint64_t>> deadlines;
    std::map<std::uint64_t, std::pair<Deadline, std::shared_ptr<AwaitedBatch>>> awaited;
    std::uint64_t nextBatch = 1;
    std::unique_ptr<asio::steady_timer> patience;
    std::optional<Deadline> patienceArmedFor;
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

    int pollerFd() const { return poller ? poller->native_handle() : -1; }
    int linksFd() const { return linkSet ? linkSet->epoll.get() : -1; }

    // The sessions let the connection go: its socket closes.
    void closeLink(const Uuid& id) {
        auto found = links.find(id);
        if (found == links.end()) return;
        std::shared_ptr<Link> link = found->second;
        links.erase(found);
        tokens.erase(link->token);
        // Out of the set before the close: a copy of the descriptor in a child process that has
        // not run its program yet would keep it there.
        ::epoll_ctl(linksFd(), EPOLL_CTL_DEL, link->socket.get(), nullptr);
        ::shutdown(link->socket.get(), SHUT_RDWR);
        link->socket.reset();
        link->unsent.reset();
    }

    void begin(UniqueFd socket, UniqueFd outer, std::shared_ptr<const LinkSet> links) {
        ++epoch;
        poller = std::make_unique<asio::posix::stream_descriptor>(context, outer.release());
        linkSet = std::move(links);
        listener = std::move(socket);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        port = ntohs(bound.sin_port);
        if (!watch(pollerFd(), listener.get(), kListenerToken, EPOLLIN, EPOLL_CTL_ADD) ||
            !watch(pollerFd(), linksFd(), kLinksToken, EPOLLIN | EPOLLET, EPOLL_CTL_ADD) ||
            !watch(linksFd(), linkSet->wake.get(), kWakeToken, EPOLLIN, EPOLL_CTL_ADD)) {
            notify(false);
            stopOnQueue();
            return;
        }
        timer = std::make_unique<asio::steady_timer>(context);
        armTimer(epoch);
        awaitReadiness(epoch);
        notify(true);
    }

    // One wake-up of the queue for whatever the set has ready.
    void awaitReadiness(std::uint64_t forEpoch) {
        poller->async_wait(asio::posix::stream_descriptor::wait_read,
                           [weak = weak_from_this(), forEpoch](const asio::error_code& error) {
                               auto self = weak.lock();
                               if (!self || error) return;
                               std::lock_guard held(self->lock);
                               if (self->epoch != forEpoch || !self->poller) return;
                               self->serviceReady();
                               if (self->poller && self->epoch == forEpoch) self->awaitReadiness(forEpoch);
                           });
    }

    void serviceReady() {
        std::array<epoll_event, 2> ready{};
        const int count = ::epoll_wait(pollerFd(), ready.data(), int(ready.size()), 0);
        bool links = false;
        for (int i = 0; i < count; ++i) {
            if (ready[std::size_t(i)].data.u64 == kListenerToken && listener) acceptReady();
            links = links || ready[std::size_t(i)].data.u64 == kLinksToken;
        }
        if (links && linkSet) {
            std::array<epoll_event, kMaximumConnections + 1> events{};
            serviceLinks(events.data(), ::epoll_wait(linksFd(), events.data(), int(events.size()), 0));
        }
    }

    // What the connections' set reported, read and written by whoever waits on it.
    void serviceLinks(const epoll_event* ready, int count) {
        for (int i = 0; i < count; ++i) {
            const std::uint64_t token = ready[i].data.u64;
            const std::uint32_t events = ready[i].events;
            if (token == kWakeToken) {
                if (linkSet) linkSet->drain();
                continue;
            }
            auto found = tokens.find(token);
            if (found == tokens.end()) continue;  // closed earlier in this wake-up
            std::shared_ptr<Link> link = found->second;
            if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                read(link, (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
            }
            if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && link->socket && link->unsent) flush(link);
        }
    }

    // Whether the link is still open: closing it drops its socket.
    bool owns(const std::shared_ptr<Link>& link) const { return static_cast<bool>(link->socket); }

    // One read of whatever the connection has, up to the buffer. A full buffer may have left
    // bytes behind, for which no new wake-up comes: they are read after the other phones had
    // their turn. Once the peer has hung up, its last bytes and the end of the stream are read
    // at once, since that too is reported only once.
    void read(const std::shared_ptr<Link>& link, bool hungUp) {
        for (;;) {
            const ssize_t count =
                retryingInterrupts([&] { return ::recv(link->socket.get(), buffer.data(), buffer.size(), 0); });
            if (count < 0 && wouldBlock(errno)) return;
            if (count <= 0) {
                if (owns(link)) sessions.close(link->id);  // the end of the stream or a failed receive
                return;
            }
            sessions.received(link->id, ByteView(buffer.data(), std::size_t(count)));
            if (!owns(link)) return;
            if (std::size_t(count) == buffer.size()) break;
            if (!hungUp) return;
        }
        asio::post(context, [weak = weak_from_this(), weakLink = std::weak_ptr<Link>(link), hungUp] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard held(self->lock);
            auto link = weakLink.lock();
            if (link && self->owns(link)) self->read(link, hungUp);
        });
    }

    // The socket never blocks: what it takes now is written at once; the rest waits until the
    // set says the socket has room.
    TaskDirectSessions::Write writeFrame(const Uuid& id, const std::shared_ptr<const Bytes>& frame) {
        auto found = links.find(id);
        if (found == links.end()) return TaskDirectSessions::Write::failed;
        Link& link = *found->second;
        ssize_t written =
            retryingInterrupts([&] { return ::send(link.socket.get(), frame->data(), frame->size(), MSG_NOSIGNAL); });
        // A caller's first line leaves before it takes the connections' set from the queue, so
        // that the system call is not between the last ack of one event and the next event.
        const int error = written < 0 ? errno : 0;
        if (driver && !driver->setTaken) takeLinkSet();
        if (written < 0) {
            if (!wouldBlock(error)) return TaskDirectSessions::Write::failed;
            written = 0;
        }
        if (std::size_t(written) == frame->size()) return TaskDirectSessions::Write::done;
        link.unsent = frame;
        link.unsentFrom = std::size_t(written);
        if (!(link.events & EPOLLOUT)) {
            if (!watch(linksFd(), link.socket.get(), link.token, link.events | EPOLLOUT, EPOLL_CTL_MOD)) {
                link.unsent.reset();
                return TaskDirectSessions::Write::failed;
            }
            link.events |= EPOLLOUT;
        }
        return TaskDirectSessions::Write::pending;
    }

    // The socket has room for the rest of its frame.
    void flush(const std::shared_ptr<Link>& link) {
        const Bytes& frame = *link->unsent;
        const ssize_t written = retryingInterrupts([&] {
            return ::send(link->socket.get(), frame.data() + link->unsentFrom, frame.size() - link->unsentFrom,
                          MSG_NOSIGNAL);
        });
        if (written < 0) {
            if (!wouldBlock(errno)) sessions.close(link->id);
            return;
        }
        link->unsentFrom += std::size_t(written);
        if (link->unsentFrom < frame.size()) return;
        link->unsent.reset();
        sessions.written(link->id);  // may start the next frame, which may wait for room again
        if (!owns(link) || link->unsent || !(link->events & EPOLLOUT)) return;
        if (!watch(linksFd(), link->socket.get(), link->token, link->events & ~std::uint32_t(EPOLLOUT),
                   EPOLL_CTL_MOD)) {
            sessions.close(link->id);
            return;
        }
        link->events &= ~std::uint32_t(EPOLLOUT);
    }

    void acceptReady() {
        // A few at a time; the set reports the listener again while connections wait.
        for (int taken = 0; taken < 16 && listener; ++taken) {
            sockaddr_in remote{};
            socklen_t length = sizeof remote;
            const int fd =
                ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&remote), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (wouldBlock(error)) return;  // none waiting
                switch (net::acceptOutcome(error)) {
                    case net::AcceptOutcome::retry: continue;
                    case net::AcceptOutcome::backOff: pauseAccepting(epoch); return;
                    default:
                        notify(false);
                        stopOnQueue();
                        return;
                }
            }
            acceptDelay = std::chrono::milliseconds(0);
            accept(UniqueFd(fd), remote, length);
        }
    }

    void pauseAccepting(std::uint64_t forEpoch) {
        ++acceptRetries;
        // Out of the set meanwhile: the waiting connection would report the listener at once.
        ::epoll_ctl(pollerFd(), EPOLL_CTL_DEL, listener.get(), nullptr);
        acceptDelay = acceptDelay.count() == 0 ? options.acceptRetryDelay
                                               : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
        acceptPause = std::make_unique<asio::steady_timer>(context);
        acceptPause->expires_after(acceptDelay);
        acceptPause->async_wait([weak = weak_from_this(), forEpoch](const asio::error_code& error) {
            auto self = weak.lock();
            if (!self || error) return;
            std::lock_guard held(self->lock);
            if (self->epoch != forEpoch || !self->listener) return;
            if (!watch(self->pollerFd(), self->listener.get(), kListenerToken, EPOLLIN, EPOLL_CTL_ADD)) {
                self->notify(false);
                self->stopOnQueue();
            }
        });
    }

    void accept(UniqueFd socket, const sockaddr_in& remote, socklen_t length) {
        if (sessions.full()) return;  // dropping the socket closes it
        if (length < sizeof remote || remote.sin_family != AF_INET) return;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text) == nullptr) return;
        std::string address = text;
        if (!TaskDirectMessage::isDeviceAddress(address)) return;
        // Lines are small and each one is whole: sent at once, not held back for the next.
        const int one = 1;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto link = std::make_shared<Link>();
        link->id = Uuid::random();
        link->token = nextToken++;
        link->events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        link->socket = std::move(socket);
        if (!watch(linksFd(), link->socket.get(), link->token, link->events, EPOLL_CTL_ADD)) return;
        links.emplace(link->id, link);
        tokens.emplace(link->token, link);
        sessions.open(link->id, std::move(address));
    }

    void armTimer(std::uint64_t forEpoch) {
        std::weak_ptr<State> weak = weak_from_this();
        timer->expires_after(options.livenessInterval);
        timer->async_wait([weak, forEpoch](const asio::error_code& error) {
            auto self = weak.lock();
            if (!self || error) return;
            std::lock_guard held(self->lock);
            if (self->epoch != forEpoch || !self->timer) return;
            self->sessions.livenessPass();
            if (self->timer && self->epoch == forEpoch) self->armTimer(forEpoch);
        });
    }

    // Sends each event in turn and records its wait; the batch completes once, when the last wait
    // ends. One hand-off and one completion for the lot, however many events it holds.
    void awaitAll(std::vector<TaskDirectDelivery> deliveries, std::chrono::milliseconds patienceLeft,
                  std::function<void(std::vector<std::set<Uuid>>)> complete) {
        auto batch = std::make_shared<AwaitedBatch>();
        batch->acknowledged.resize(deliveries.size());
        batch->ended.resize(deliveries.size(), 0);
        batch->waits.reserve(deliveries.size());
        batch->complete = std::move(complete);
        batch->open = deliveries.size() + 1;
        batch->number = nextBatch++;
        const Deadline deadline = std::chrono::steady_clock::now() + patienceLeft;
        for (std::size_t index = 0; index < deliveries.size(); ++index) {
            TaskDirectDelivery& delivery = deliveries[index];
            try {
                const std::uint64_t wait = sessions.deliverAndWait(delivery.event, std::move(delivery.targets),
                                                                   [this, batch, index](std::set<Uuid> acknowledged) {
                                                                       endOne(batch, index, std::move(acknowledged));
                                                                   });
                if (wait != 0) batch->waits.push_back(wait);  // room was reserved
            } catch (...) {
                // A failed allocation before the wait was recorded: this event ends with nothing,
                // the others go on.
                if (!batch->ended[index]) endOne(batch, index, {});
            }
        }
        // A deadline only for a batch still waiting: one answered at once arms no timer.
        if (batch->open > 1) {
            try {
                deadlines.emplace(deadline, batch->number);
                awaited.emplace(batch->number, std::pair{deadline, batch});
                if (!patienceArmedFor || deadline < *patienceArmedFor) armPatience(deadline);
            } catch (...) {
                // Only a failed allocation: the waits end now with what they have.
                deadlines.erase({deadline, batch->number});
                awaited.erase(batch->number);
                for (const std::uint64_t wait : batch->waits) sessions.stopWaiting(wait);
            }
        }
        release(batch);  // the hand-off has recorded every event
    }

    void endOne(const std::shared_ptr<AwaitedBatch>& batch, std::size_t index, std::set<Uuid> acknowledged) {
        batch->acknowledged[index] = std::move(acknowledged);
        batch->ended[index] = 1;
        release(batch);
    }

    void release(const std::shared_ptr<AwaitedBatch>& batch) {
        if (--batch->open != 0) return;
        dropDeadline(batch->number);
        auto complete = std::move(batch->complete);
        complete(std::move(batch->acknowledged));
    }

    // Whether a caller may deliver and wait on its own thread now: the server listens, no other
    // caller waits on the connections' set, and no work handed to the queue is still to run.
    bool mayDrive() const { return linkSet && poller && !driver && queuedWork.load() == 0; }

    // The pass and the wait for its acks on the calling thread, under `held` (given locked and
    // returned locked). The outer set stops watching the connections' set for the time of the
    // wait, so that their bytes wake this caller and not the queue; everything else stays with
    // the queue.
    std::set<Uuid> drive(std::unique_lock<std::recursive_mutex>& held, const terminal::TaskPushEvent& event,
                         std::set<Uuid> targets, std::chrono::milliseconds patienceLeft) {
        const Deadline deadline = std::chrono::steady_clock::now() + patienceLeft;
        const std::shared_ptr<const LinkSet> set = linkSet;
        const std::uint64_t forEpoch = epoch;
        Driver me;
        me.servicing = true;
        driver = &me;
        std::uint64_t wait = 0;
        try {
            // The set by its address: `set` above keeps it alive for as long as the wait can end,
            // and two pointers fit in the function without an allocation of their own.
            wait = sessions.deliverAndWait(event, std::move(targets),
                                           [&me, links = set.get()](std::set<Uuid> acknowledged) {
                                               me.acknowledged = std::move(acknowledged);
                                               me.finished = true;
                                               if (me.servicing) return;
                                               links->signal();  // ended by the queue's work: a stop, a forget
                                               me.signalled = true;
                                           });
            if (!me.setTaken) takeLinkSet();  // nothing was written
            std::array<epoll_event, kMaximumConnections + 1> ready{};
            while (!me.finished) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                me.servicing = false;
                held.unlock();
                const int count = ::epoll_wait(set->epoll.get(), ready.data(), int(ready.size()),
                                               int(std::min<std::int64_t>(left.count(), 1 << 30)));
                held.lock();
                me.servicing = true;
                if (me.finished || linkSet != set) break;
                serviceLinks(ready.data(), count);
            }
        } catch (...) {
            // Only a failed allocation gets here: the wait ends with what it has, and the set
            // goes back to the queue all the same.
        }
        if (!me.finished) sessions.stopWaiting(wait);  // its patience ran out, or the set went away
        driver = nullptr;
        if (linkSet == set && poller && epoch == forEpoch) {
            if (me.signalled) set->drain();  // a wake-up that came too late to matter
            // Back with the queue; bytes that came meanwhile report the set at once.
            if (!watch(pollerFd(), set->epoll.get(), kLinksToken, EPOLLIN | EPOLLET, EPOLL_CTL_MOD)) {
                asio::post(context, [weak = weak_from_this(), forEpoch] {
                    auto self = weak.lock();
                    if (!self) return;
                    std::lock_guard again(self->lock);
                    if (self->epoch != forEpoch || !self->poller) return;
                    self->notify(false);
                    self->stopOnQueue();
                });
            }
        }
        return std::move(me.acknowledged);
    }

    // The outer set stops reporting the connections' set to the queue while a caller waits on it.
    // Left in the outer set but watched for nothing, which is cheaper than taking it out and
    // adding it again (an epoll set added to another one is checked for loops).
    void takeLinkSet() {
        driver->setTaken = true;
        watch(pollerFd(), linksFd(), kLinksToken, EPOLLET, EPOLL_CTL_MOD);
    }

    void dropDeadline(std::uint64_t number) {
        auto found = awaited.find(number);
        if (found == awaited.end()) return;
        deadlines.erase({found->second.first, number});
        awaited.erase(found);
    }

    void armPatience(Deadline deadline) {
        if (!patience) patience = std::make_unique<asio::steady_timer>(context);
        patienceArmedFor = deadline;
        patience->expires_at(deadline);  // a wait armed for a later deadline ends as aborted
        patience->async_wait([weak = weak_from_this()](const asio::error_code& error) {
            auto self = weak.lock();
            if (!self || error) return;
            std::lock_guard held(self->lock);
            if (!self->patience) return;  // stopped meanwhile
            self->patienceArmedFor.reset();
            const Deadline now = std::chrono::steady_clock::now();
            while (!self->deadlines.empty() && self->deadlines.begin()->first <= now) {
                const std::uint64_t number = self->deadlines.begin()->second;
                auto found = self->awaited.find(number);
                if (found == self->awaited.end()) {
                    self->deadlines.erase(self->deadlines.begin());
                    continue;
                }
                const std::shared_ptr<AwaitedBatch> batch = found->second.second;
                self->dropDeadline(number);
                // Each wait still open ends with what it has; the last one completes the batch.
                for (const std::uint64_t wait : batch->waits) self->sessions.stopWaiting(wait);
            }
            if (!self->deadlines.empty()) self->armPatience(self->deadlines.begin()->first);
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
        listener.reset();
        port = 0;
        sessions.closeAll();  // ends every wait, which drops its deadline
        if (patience) {
            patience->cancel();
            patience.reset();
        }
        patienceArmedFor.reset();
        if (poller) {
            asio::error_code ignored;
            poller->close(ignored);
            poller.reset();
        }
        linkSet.reset();  // closed once a caller waiting on it has let it go
    }
};

TaskDirectServer::TaskDirectServer(std::function<void(bool)> stateChanged, TaskDirectServerOptions options)
    : queue_("dev.tovrelin.direct-tasks.server"),
      state_(std::make_shared<State>(queue_.context(), std::move(stateChanged), std::move(options))) {}

TaskDirectServer::~TaskDirectServer() {
    // The state dies on its own queue, so no handler there can see it half torn down.
    queue_.sync([this] {
        {
            std::lock_guard held(state_->lock);
            state_->stopOnQueue();
        }
        state_.reset();
    });
}

// Work for the queue, counted until it runs so that no caller's own delivery overtakes it.
void TaskDirectServer::enqueue(std::function<void(State&)> work) {
    ++state_->queuedWork;
    queue_.async([state = state_, work = std::move(work)] {
        std::lock_guard held(state->lock);
        --state->queuedWork;
        work(*state);
    });
}

void TaskDirectServer::start() {
    if (queue_.sync([state = state_] {
            std::lock_guard held(state->lock);
            return static_cast<bool>(state->listener);
        })) {
        throw TaskPushError::unavailable("the direct task channel is already listening");
    }
    // The socket is made here, on the caller's thread, so it lives in the caller's namespace.
    auto fail = [](const std::string& why) {
        return TaskPushError::unavailable("cannot listen for the direct task channel: " + why);
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(state_->options.port);
    if (::inet_pton(AF_INET, state_->options.host.c_str(), &address.sin_addr) != 1) {
        throw fail("not an IPv4 address: " + state_->options.host);
    }
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) throw fail(systemError("socket", errno));
    const int one = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        throw fail(systemError("setsockopt", errno));
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw fail(systemError("bind", errno));
    }
    if (::listen(socket.get(), SOMAXCONN) != 0) throw fail(systemError("listen", errno));
    UniqueFd outer(::epoll_create1(EPOLL_CLOEXEC));
    if (!outer) throw fail(systemError("epoll_create1", errno));
    auto links = std::make_shared<LinkSet>();
    links->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!links->epoll) throw fail(systemError("epoll_create1", errno));
    links->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!links->wake) throw fail(systemError("eventfd", errno));
    queue_.sync([state = state_, &socket, &outer, &links] {
        std::lock_guard held(state->lock);
        state->begin(std::move(socket), std::move(outer), std::move(links));
    });
}
void TaskDirectServer::stop() {
    enqueue([](State& state) { state.stopOnQueue(); });
}

void TaskDirectServer::update(std::vector<TaskDirectAuthorization> authorizations) {
    enqueue([authorizations = std::move(authorizations)](State& state) mutable {
        state.sessions.update(std::move(authorizations));
    });
}

std::future<std::set<Uuid>> TaskDirectServer::deliver(const terminal::TaskPushEvent& event, std::set<Uuid> targets) {
    auto promise = std::make_shared<std::promise<std::set<Uuid>>>();
    std::future<std::set<Uuid>> result = promise->get_future();
    enqueue([event, targets = std::move(targets), promise](State& state) {
        try {
            promise->set_value(state.sessions.deliver(event, targets));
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
    std::vector<TaskDirectDelivery> one;
    one.push_back({event, std::move(targets)});
    awaitOnQueue(std::move(one), patience, [promise](std::vector<std::set<Uuid>> acknowledged) {
        promise->set_value(acknowledged.empty() ? std::set<Uuid>{} : std::move(acknowledged.front()));
    });
    return result;
}

std::future<std::vector<std::set<Uuid>>> TaskDirectServer::deliverAllAndAwait(
    std::vector<TaskDirectDelivery> deliveries, std::chrono::milliseconds patience) {
    auto promise = std::make_shared<std::promise<std::vector<std::set<Uuid>>>>();
    std::future<std::vector<std::set<Uuid>>> result = promise->get_future();
    awaitOnQueue(std::move(deliveries), patience,
                 [promise](std::vector<std::set<Uuid>> acknowledged) { promise->set_value(std::move(acknowledged)); });
    return result;
}

void TaskDirectServer::awaitOnQueue(std::vector<TaskDirectDelivery> deliveries, std::chrono::milliseconds patience,
                                    std::function<void(std::vector<std::set<Uuid>>)> complete) {
    enqueue([deliveries = std::move(deliveries), patience, complete = std::move(complete)](State& state) mutable {
        const std::size_t count = deliveries.size();
        try {
            state.awaitAll(std::move(deliveries), patience, complete);
        } catch (...) {
            // Only a failed allocation before the batch was made gets here.
            try {
                complete(std::vector<std::set<Uuid>>(count));
            } catch (...) {
            }
        }
    });
}

std::set<Uuid> TaskDirectServer::deliverAndAwaitHere(const terminal::TaskPushEvent& event, std::set<Uuid> targets,
                                                     std::chrono::milliseconds patience) {
    if (queue_.isCurrent()) throw std::logic_error("deliverAndAwaitHere would block the server's own queue");
    std::shared_ptr<State> state = state_;
    std::unique_lock held(state->lock);
    if (!state->mayDrive()) {
        held.unlock();
        return deliverAndAwait(event, std::move(targets), patience).get();
    }
    return state->drive(held, event, std::move(targets), patience);
}

void TaskDirectServer::forget(const Uuid& eventID) {
    // Small enough to do at once when nothing holds the server; otherwise the queue does it.
    std::unique_lock held(state_->lock, std::try_to_lock);
    if (held.owns_lock() && state_->queuedWork.load() == 0) {
        state_->sessions.forget(eventID);
        return;
    }
    if (held.owns_lock()) held.unlock();
    enqueue([eventID](State& state) { state.sessions.forget(eventID); });
}

std::uint16_t TaskDirectServer::localPort() const { return state_->port.load(); }

std::size_t TaskDirectServer::acceptRetries() const { return state_->acceptRetries.load(); }

std::size_t TaskDirectServer::connectionCount() const {
    return queue_.sync([state = state_] {
        std::lock_guard held(state->lock);
        return state->sessions.size();
    });
}

}  // namespace tovrelin::task_channels
