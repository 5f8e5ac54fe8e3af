#pragma once
// The Mac's end of the direct task channel: a TCP server on the tunnel address that admits only
// the tunnel's device addresses, authorizes each phone by its hello against the registrations
// its owner hands in, keeps connections alive with pings, pushes task events and records acks.
// Nothing in either program starts it. Its state is used by its own serial queue and by a
// caller that delivers and waits on its own thread, one at a time under a lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/main_loop.h"
#include "base/uuid.h"
#include "terminal/task_direct_protocol.h"
#include "task_channels/task_direct_sessions.h"

namespace tovrelin::task_channels {

// One event of a batch and the installations it is for.
struct TaskDirectDelivery {
    terminal::TaskPushEvent event;
    std::set<Uuid> targets;
};

struct TaskDirectServerOptions {
    std::string host = std::string(terminal::TaskDirectMessage::host);
    std::uint16_t port = terminal::TaskDirectMessage::port;  // 0: any free port (tests, benchmarks)
    std::chrono::milliseconds livenessInterval{15000};       // how often the liveness pass runs
    double helloTimeout = 15;                                // seconds of silence allowed before a hello
    double silenceTimeout = 60;                              // seconds of silence allowed after it
    double resendInterval = 10;                              // seconds before an unacknowledged event goes out again
    const Clock* clock = &Clock::system();                   // uptime for silences and resends, wall time for checks
    // The first wait before accepting again after a transient accept error (the process or the
    // system out of descriptors or memory); doubled on each error in a row up to 1 s. A
    // connection that failed before it was taken is passed over without a wait.
    std::chrono::milliseconds acceptRetryDelay{50};
};

class TaskDirectServer {
public:
    static constexpr std::size_t kMaximumConnections = TaskDirectSessions::kMaximumConnections;
    static constexpr std::size_t kMaximumPendingEvents = TaskDirectSessions::kMaximumPendingEvents;
    static constexpr std::size_t kMaximumQueuedFrames = TaskDirectSessions::kMaximumQueuedFrames;
    static constexpr std::size_t kReceiveBytes = 16384;

    // `stateChanged` hears true once the listener is ready and false when it fails; it is
    // called on the server's queue.
    explicit TaskDirectServer(std::function<void(bool)> stateChanged, TaskDirectServerOptions options = {});
    ~TaskDirectServer();  // stops everything and waits for the queue
    TaskDirectServer(const TaskDirectServer&) = delete;
    TaskDirectServer& operator=(const TaskDirectServer&) = delete;

    // Opens the listener on the calling thread (so it belongs to that thread's network
    // namespace) and starts the liveness timer. TaskPushError::unavailable when the address
    // cannot be bound or the server is already listening.
    void start();
    void stop();  // asynchronous: closes the listener, the timer and every connection
    // Replaces every authorization; connections whose authorization changed are closed.
    void update(std::vector<TaskDirectAuthorization> authorizations);
    // One delivery pass: sends the event to the targeted authorized connections that have not
    // acknowledged it and were not sent it within the resend interval, and yields the targeted
    // installations that have acknowledged it so far. An event that no longer validates yields
    // the empty set and touches no connection. Never fails.
    std::future<std::set<Uuid>> deliver(const terminal::TaskPushEvent& event, std::set<Uuid> targets);
    // The same pass, completing only once every target has acknowledged the event (as the last
    // ack is read), or after `patience`, or at a stop or a forget() of the event; yields the
    // targets that acknowledged by then. It sends once: a resend takes a later call. One queue
    // round trip per event instead of one per pass while the phones answer.
    std::future<std::set<Uuid>> deliverAndAwait(const terminal::TaskPushEvent& event, std::set<Uuid> targets,
                                                std::chrono::milliseconds patience);
    // A batch of such passes in one hand-off to the queue, for a delivery worker with several
    // events due: each event is sent and waited for as above, in the batch's order, all under one
    // patience, and the future completes once, as the last of their waits ends, with each event's
    // own acknowledgements in the batch's order. An event that no longer validates (or whose
    // wait cannot be recorded) yields its empty set and holds none of the others back.
    std::future<std::vector<std::set<Uuid>>> deliverAllAndAwait(std::vector<TaskDirectDelivery> deliveries,
                                                                std::chrono::milliseconds patience);
    // The same, done on the calling thread, which blocks until the wait ends: it writes the
    // event to the phones and reads their acks itself, while the queue keeps the listener, the
    // liveness timer and the other work. For a delivery worker, never the main loop nor the
    // server's queue (std::logic_error there). When another caller already waits this way, or
    // work handed to the queue has yet to run, it goes through the queue as deliverAndAwait.
    std::set<Uuid> deliverAndAwaitHere(const terminal::TaskPushEvent& event, std::set<Uuid> targets,
                                       std::chrono::milliseconds patience);
    // Drops everything recorded about the event; done at once when nothing holds the server,
    // else handed to the queue.
    void forget(const Uuid& eventID);

    std::uint16_t localPort() const;      // the bound port while listening, else 0
    std::size_t connectionCount() const;  // open connections, authorized or not
    std::size_t acceptRetries() const;    // transient accept errors waited out so far

private:
    struct State;
    void enqueue(std::function<void(State&)> work);
    void awaitOnQueue(std::vector<TaskDirectDelivery> deliveries, std::chrono::milliseconds patience,
                      std::function<void(std::vector<std::set<Uuid>>)> complete);

    mutable SerialQueue queue_;
    std::shared_ptr<State> state_;
};

}  // namespace tovrelin::task_channels
