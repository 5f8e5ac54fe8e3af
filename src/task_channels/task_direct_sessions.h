#pragma once
// The connections of the direct task channel as the server judges them, without their sockets:
// who said hello and was let in, who went silent too long, which events went where and which
// were acknowledged, who waits for the acknowledgements, and which frames wait to be written.
// The server feeds it what its sockets hear and carries out the writes and closes it asks for,
// all on the server's queue.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "terminal/task_direct_protocol.h"
#include "terminal/task_push_recipient.h"

namespace tovrelin::task_channels {

struct TaskDirectAuthorization {
    terminal::TaskDirectRecipient recipient;
    Uuid deviceID;  // the device the owner ties to this recipient; compared only on update

    const Uuid& installationID() const { return recipient.registration.installationID; }

    // The hello test: canonical Base64 home id and token, the stored source address, the same
    // installation and home, and the token compared in constant time.
    bool allows(const terminal::TaskDirectRegistration& registration, std::string_view sourceAddress) const;
};

struct TaskDirectTimeouts {
    double helloTimeout = 15;               // seconds of silence allowed before a hello
    double silenceTimeout = 60;             // seconds of silence allowed after it
    double resendInterval = 10;             // seconds before an unacknowledged event goes out again
    const Clock* clock = &Clock::system();  // uptime for silences and resends, wall time for checks
};

class TaskDirectSessions {
public:
    static constexpr std::size_t kMaximumConnections = 64;
    static constexpr std::size_t kMaximumPendingEvents = 64;
    // Frames waiting to be written on one connection. A phone that reads has at most a ping and
    // its pending events in flight; one that stops reading would otherwise pile up pings and
    // resends for as long as it answers pings, so reaching this closes its connection.
    static constexpr std::size_t kMaximumQueuedFrames = 2 * kMaximumPendingEvents;

    enum class Write {
        done,     // the socket took the whole frame at once
        pending,  // the rest goes out later: the caller reports written() or closes the connection
        failed,   // the connection is broken: it is closed here
    };
    using Acknowledged = std::function<void(std::set<Uuid> installations)>;

    struct Effects {
        // Starts writing a frame; one at a time per connection, in order.
        std::function<Write(const Uuid& connection, const std::shared_ptr<const Bytes>& frame)> write;
        // The connection is gone from here: its socket is to be closed.
        std::function<void(const Uuid& connection)> close;
    };

    TaskDirectSessions(TaskDirectTimeouts timeouts, Effects effects);
    TaskDirectSessions(const TaskDirectSessions&) = delete;
    TaskDirectSessions& operator=(const TaskDirectSessions&) = delete;

    bool full() const { return sessions_.size() >= kMaximumConnections; }
    bool contains(const Uuid& connection) const { return sessions_.contains(connection); }
    std::size_t size() const { return sessions_.size(); }
    // The installation the connection was let in as, once its hello was accepted.
    std::optional<Uuid> installation(const Uuid& connection) const;
    std::size_t queuedFrames(const Uuid& connection) const;
    std::size_t waiting() const { return waiters_.size(); }

    // A new connection from a device address; its silence counts from now.
    void open(const Uuid& connection, std::string address);
    // Bytes read from the connection; a broken frame or a message out of place closes it.
    void received(const Uuid& connection, ByteView bytes);
    // The front frame's pending write finished: the next one goes.
    void written(const Uuid& connection);
    void close(const Uuid& connection);
    // Closes every connection, ends every wait with what it has and forgets all authorizations
    // and acknowledgements.
    void closeAll();

    // Closes the connections silent for too long and pings the other authorized ones.
    void livenessPass();
    // Replaces every authorization; connections whose authorization changed are closed.
    void update(std::vector<TaskDirectAuthorization> authorizations);
    // One delivery pass: sends the event to the targeted authorized connections that have not
    // acknowledged it and were not sent it within the resend interval, and yields the targeted
    // installations that have acknowledged it so far. An event that no longer validates yields
    // the empty set and touches no connection.
    std::set<Uuid> deliver(const terminal::TaskPushEvent& event, const std::set<Uuid>& targets);
    // The same pass, whose result `done` hears only once every target has acknowledged the
    // event, or when stopWaiting(), forget() of the event or closeAll() comes first. Returns the
    // wait's number for stopWaiting(), or 0 when `done` was already called (every target had
    // acknowledged, there were none, or the event no longer validates). `done` must not call
    // back into the sessions.
    std::uint64_t deliverAndWait(const terminal::TaskPushEvent& event, std::set<Uuid> targets, Acknowledged done);
    // Ends a wait now with the acknowledgements it has; nothing when it already ended.
    void stopWaiting(std::uint64_t wait);
    // Drops everything recorded about the event; its waits end first with what they have.
    void forget(const Uuid& eventID);

private:
    struct Session {
        std::string address;
        terminal::TaskDirectFramer framer;
        std::optional<TaskDirectAuthorization> authorized;
        double lastResponse = 0;  // uptime
        // The events sent here and the uptime of their last send; at most kMaximumPendingEvents,
        // so a search of a few lines, with nothing allocated per event once it has grown.
        std::vector<std::pair<Uuid, double>> sent;
        std::deque<std::shared_ptr<const Bytes>> outbox;  // frames waiting; the front one is being written
        bool open = true;                                 // still in the map: false once closed
    };
    struct Waiter {
        Uuid event;
        std::set<Uuid> targets;
        std::size_t missing = 0;  // targets that have not acknowledged yet
        Acknowledged done;
    };

    double uptime() const { return timeouts_.clock->uptime(); }
    double wallNow() const { return timeouts_.clock->wallSinceReference(); }
    bool owns(const Uuid& id, const std::shared_ptr<Session>& session) const;
    bool handle(const Uuid& id, const std::shared_ptr<Session>& session, const terminal::TaskDirectMessage& message);
    bool ack(const std::shared_ptr<Session>& session, const Uuid& eventID);
    bool hello(const Uuid& id, const std::shared_ptr<Session>& session, const terminal::TaskDirectMessage& message);
    void acknowledge(const Uuid& eventID, const Uuid& installation);
    void send(const terminal::TaskDirectMessage& message, const Uuid& id, const std::shared_ptr<Session>& session);
    void write(std::shared_ptr<const Bytes> frame, const Uuid& id, const std::shared_ptr<Session>& session);
    void writeFront(const Uuid& id, const std::shared_ptr<Session>& session);
    // The delivery pass; nullopt when the event no longer validates.
    std::optional<std::set<Uuid>> pass(const terminal::TaskPushEvent& event, const std::set<Uuid>& targets);
    std::set<Uuid> acknowledgedOf(const Uuid& eventID, const std::set<Uuid>& targets) const;
    void finish(std::map<std::uint64_t, Waiter>::iterator waiter);

    TaskDirectTimeouts timeouts_;
    Effects effects_;
    std::map<Uuid, std::shared_ptr<Session>> sessions_;
    std::map<Uuid, TaskDirectAuthorization> authorization_;
    // Event id -> the installations that acknowledged it, sorted: one allocation per event
    // rather than one per ack.
    std::map<Uuid, std::vector<Uuid>> acknowledged_;
    std::vector<Uuid> plainAcks_;  // the ids of a chunk of plain acks; kept to spare an allocation
    std::map<std::uint64_t, Waiter> waiters_;
    // The waits of each event: an ack looks up its event's few waits rather than going through
    // every wait of a batch in flight.
    std::multimap<Uuid, std::uint64_t> waitsOf_;
    std::uint64_t nextWaiter_ = 1;
};

}  // namespace tovrelin::task_channels
