#include "task_channels/task_direct_sessions.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "base/base64.h"

namespace tovrelin::task_channels {

using terminal::TaskDirectMessage;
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

bool sameAuthorization(const TaskDirectAuthorization& a, const TaskDirectAuthorization& b) {
    const auto& x = a.recipient.registration;
    const auto& y = b.recipient.registration;
    return a.deviceID == b.deviceID && a.recipient.address == b.recipient.address &&
           x.installationID == y.installationID && x.homeID == y.homeID && x.token == y.token;
}

// Nearly all a phone says is acks, and an ack line takes one of two forms (the writer may put the
// keys in either order). A chunk made only of whole lines in those forms is read here; the
// framer's JSON reader would make the same messages of it, only slower. Anything else, or a
// chunk behind a part of a line, goes to the framer, so what is refused and how stays the
// framer's.
struct AckForm {
    std::string_view head;
    std::string_view tail;
};
constexpr std::array<AckForm, 2> kAckForms = {AckForm{R"({"kind":"ack","id":")", "\"}\n"},
                                              AckForm{R"({"id":")", "\",\"kind\":\"ack\"}\n"}};
constexpr std::size_t kUuidText = 36;

// The ids of the ack lines the chunk is made of; false when it is anything else.
bool plainAcks(ByteView bytes, std::vector<Uuid>& ids) {
    if (bytes.size() > terminal::TaskDirectFramer::kMaximumChunkBytes) return false;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty()) {
        const AckForm* form = nullptr;
        for (const AckForm& candidate : kAckForms) {
            const std::size_t length = candidate.head.size() + kUuidText + candidate.tail.size();
            if (text.size() >= length && text.starts_with(candidate.head) &&
                text.substr(candidate.head.size() + kUuidText).starts_with(candidate.tail)) {
                form = &candidate;
            }
        }
        if (form == nullptr) return false;
        // Hex digits and dashes only, so the JSON string holds no escape: its text is the id.
        std::optional<Uuid> id = Uuid::parse(text.substr(form->head.size(), kUuidText));
        if (!id) return false;
        ids.push_back(*id);
        text.remove_prefix(form->head.size() + kUuidText + form->tail.size());
    }
    return !ids.empty();
}

// The record of the event's last send on a connection, if it was sent there.
template <class Sent>
auto* lastSend(Sent& sent, const Uuid& eventID) {
    auto found = std::find_if(sent.begin(), sent.end(), [&](const auto& entry) { return entry.first == eventID; });
    return found == sent.end() ? nullptr : &*found;
}

bool holds(const std::vector<Uuid>& sorted, const Uuid& id) {
    return std::binary_search(sorted.begin(), sorted.end(), id);
}

}  // namespace

TaskDirectSessions::TaskDirectSessions(TaskDirectTimeouts timeouts, Effects effects)
    : timeouts_(timeouts), effects_(std::move(effects)) {}

std::optional<Uuid> TaskDirectSessions::installation(const Uuid& connection) const {
    auto found = sessions_.find(connection);
    if (found == sessions_.end() || !found->second->authorized) return std::nullopt;
    return found->second->authorized->installationID();
}

std::size_t TaskDirectSessions::queuedFrames(const Uuid& connection) const {
    auto found = sessions_.find(connection);
    return found == sessions_.end() ? 0 : found->second->outbox.size();
}

bool TaskDirectSessions::owns(const Uuid&, const std::shared_ptr<Session>& session) const { return session->open; }

void TaskDirectSessions::open(const Uuid& connection, std::string address) {
    auto session = std::make_shared<Session>();
    session->address = std::move(address);
    session->lastResponse = uptime();
    auto [at, added] = sessions_.try_emplace(connection, session);
    if (!added) {
        at->second->open = false;
        at->second = std::move(session);
    }
}

void TaskDirectSessions::close(const Uuid& connection) {
    auto found = sessions_.find(connection);
    if (found == sessions_.end()) return;
    found->second->open = false;
    sessions_.erase(found);
    if (effects_.close) effects_.close(connection);
}

void TaskDirectSessions::closeAll() {
    std::vector<Uuid> all;
    for (const auto& [id, session] : sessions_) all.push_back(id);
    for (const Uuid& id : all) close(id);
    while (!waiters_.empty()) finish(waiters_.begin());
    authorization_.clear();
    acknowledged_.clear();
}

void TaskDirectSessions::received(const Uuid& connection, ByteView bytes) {
    auto found = sessions_.find(connection);
    if (found == sessions_.end()) return;
    std::shared_ptr<Session> session = found->second;
    plainAcks_.clear();
    if (session->framer.bufferedBytes() == 0 && plainAcks(bytes, plainAcks_)) {
        for (const Uuid& id : plainAcks_) {
            if (!owns(connection, session)) return;
            if (!ack(session, id)) {
                close(connection);
                return;
            }
        }
        return;
    }
    std::vector<TaskDirectMessage> messages;
    try {
        messages = session->framer.receive(bytes, wallNow());
    } catch (const std::exception&) {
        close(connection);
        return;
    }
    for (const TaskDirectMessage& message : messages) {
        if (!owns(connection, session)) return;
        if (!handle(connection, session, message)) {
            close(connection);
            return;
        }
    }
}

// False when the message does not fit the connection's state.
bool TaskDirectSessions::handle(const Uuid& id, const std::shared_ptr<Session>& session,
                                const TaskDirectMessage& message) {
    if (!session->authorized) return message.kind == Kind::hello && hello(id, session, message);
    switch (message.kind) {
        case Kind::ack: return message.id && ack(session, *message.id);
        case Kind::pong: session->lastResponse = uptime(); return true;
        default: return false;
    }
}

// False when the connection may not acknowledge the event: not let in, or never sent it.
bool TaskDirectSessions::ack(const std::shared_ptr<Session>& session, const Uuid& eventID) {
    if (!session->authorized || lastSend(session->sent, eventID) == nullptr) return false;
    acknowledge(eventID, session->authorized->installationID());
    return true;
}

void TaskDirectSessions::acknowledge(const Uuid& eventID, const Uuid& installation) {
    std::vector<Uuid>& who = acknowledged_[eventID];
    // Room for every phone connected now at the first ack, rather than growing one ack at a time.
    if (who.empty()) who.reserve(sessions_.size());
    auto at = std::lower_bound(who.begin(), who.end(), installation);
    if (at != who.end() && *at == installation) return;  // a repeated ack changes nothing
    who.insert(at, installation);
    // Finishing a wait takes out only its own entry, so the next one stays valid.
    for (auto [entry, end] = waitsOf_.equal_range(eventID); entry != end;) {
        auto waiter = waiters_.find((entry++)->second);
        if (waiter != waiters_.end() && waiter->second.targets.contains(installation) &&
            --waiter->second.missing == 0) {
            finish(waiter);
        }
    }
}

bool TaskDirectSessions::hello(const Uuid& id, const std::shared_ptr<Session>& session,
                               const TaskDirectMessage& message) {
    if (!message.registration) return false;
    const terminal::TaskDirectRegistration& registration = *message.registration;
    auto found = authorization_.find(registration.installationID);
    if (found == authorization_.end() || !found->second.allows(registration, session->address)) return false;
    // One connection per installation: the newest wins.
    std::vector<Uuid> older;
    for (const auto& [otherID, other] : sessions_) {
        if (otherID != id && other->authorized && other->authorized->installationID() == registration.installationID) {
            older.push_back(otherID);
        }
    }
    for (const Uuid& otherID : older) close(otherID);
    session->authorized = found->second;
    session->lastResponse = uptime();
    TaskDirectMessage welcome(Kind::welcome);
    welcome.id = registration.installationID;
    send(welcome, id, session);
    return true;
}

void TaskDirectSessions::send(const TaskDirectMessage& message, const Uuid& id,
                              const std::shared_ptr<Session>& session) {
    std::shared_ptr<const Bytes> frame;
    try {
        frame = std::make_shared<const Bytes>(message.frame(wallNow()));
    } catch (const std::exception&) {
        close(id);
        return;
    }
    write(std::move(frame), id, session);
}

// Frames go out whole and in order, one write at a time per connection; a frame the socket takes
// at once never waits in the outbox.
void TaskDirectSessions::write(std::shared_ptr<const Bytes> frame, const Uuid& id,
                               const std::shared_ptr<Session>& session) {
    if (session->outbox.size() >= kMaximumQueuedFrames) {
        close(id);  // the phone has stopped reading
        return;
    }
    if (session->outbox.empty() && effects_.write) {
        // Nothing ahead of it: a frame the socket takes at once never enters the outbox.
        switch (effects_.write(id, frame)) {
            case Write::done: return;
            case Write::pending: session->outbox.push_back(std::move(frame)); return;
            case Write::failed: close(id); return;
        }
    }
    session->outbox.push_back(std::move(frame));
    if (session->outbox.size() == 1) writeFront(id, session);
}

void TaskDirectSessions::writeFront(const Uuid& id, const std::shared_ptr<Session>& session) {
    while (!session->outbox.empty() && effects_.write) {
        switch (effects_.write(id, session->outbox.front())) {
            case Write::done: session->outbox.pop_front(); break;
            case Write::pending: return;
            case Write::failed: close(id); return;
        }
    }
}

void TaskDirectSessions::written(const Uuid& connection) {
    auto found = sessions_.find(connection);
    if (found == sessions_.end() || found->second->outbox.empty()) return;
    std::shared_ptr<Session> session = found->second;
    session->outbox.pop_front();
    writeFront(connection, session);
}

void TaskDirectSessions::livenessPass() {
    const double now = uptime();
    auto snapshot = sessions_;
    for (const auto& [id, session] : snapshot) {
        if (!owns(id, session)) continue;
        double silence = now - session->lastResponse;
        double allowed = session->authorized ? timeouts_.silenceTimeout : timeouts_.helloTimeout;
        if (silence > allowed) {
            close(id);
        } else if (session->authorized) {
            send(TaskDirectMessage(Kind::ping), id, session);
        }
    }
}

void TaskDirectSessions::update(std::vector<TaskDirectAuthorization> authorizations) {
    std::map<Uuid, TaskDirectAuthorization> replacement;
    for (TaskDirectAuthorization& item : authorizations) {
        Uuid installation = item.installationID();
        replacement.insert_or_assign(installation, std::move(item));
    }
    authorization_ = std::move(replacement);
    std::vector<Uuid> stale;
    for (const auto& [id, session] : sessions_) {
        if (!session->authorized) continue;
        auto found = authorization_.find(session->authorized->installationID());
        bool keep = found != authorization_.end() && sameAuthorization(found->second, *session->authorized) &&
                    found->second.recipient.address == session->address;
        if (!keep) stale.push_back(id);
    }
    for (const Uuid& id : stale) close(id);
}

std::set<Uuid> TaskDirectSessions::acknowledgedOf(const Uuid& eventID, const std::set<Uuid>& targets) const {
    std::set<Uuid> result;
    auto found = acknowledged_.find(eventID);
    if (found == acknowledged_.end()) return result;
    // In the targets' own order, so that each one found goes in at the end without a search.
    for (const Uuid& installation : targets) {
        if (holds(found->second, installation)) result.insert(result.end(), installation);
    }
    return result;
}

std::set<Uuid> TaskDirectSessions::deliver(const terminal::TaskPushEvent& event, const std::set<Uuid>& targets) {
    return pass(event, targets).value_or(std::set<Uuid>{});
}

std::optional<std::set<Uuid>> TaskDirectSessions::pass(const terminal::TaskPushEvent& event,
                                                       const std::set<Uuid>& targets) {
    TaskDirectMessage message(Kind::event);
    message.event.emplace(event);
    const double wall = wallNow();
    const double now = uptime();
    auto known = acknowledged_.find(event.id);
    // One line for every phone, made (and so checked) once, before the first write: an event too
    // old to send must not cost the phones their connections. The passes that wait for acks
    // make none.
    std::shared_ptr<const Bytes> frame;
    // Each due phone is written as it is found: the first line leaves as soon as it is made, and
    // a phone's thread that the first line wakes does not find the host still choosing the rest
    // (which, on a busy processor they share, let it run dry and sleep once more per event). A
    // write may close only its own connection, so the next entry is taken before it. No ack can
    // be taken before its record, since acks are read by whoever holds the sessions, as this
    // pass does.
    for (auto next = sessions_.begin(); next != sessions_.end();) {
        const auto current = next++;
        Session& candidate = *current->second;
        if (!candidate.authorized) continue;
        const Uuid& installation = candidate.authorized->installationID();
        if (!targets.contains(installation)) continue;
        if (known != acknowledged_.end() && holds(known->second, installation)) continue;
        auto* last = lastSend(candidate.sent, event.id);
        const double lastSent = last == nullptr ? -std::numeric_limits<double>::infinity() : last->second;
        if (now - lastSent < timeouts_.resendInterval || candidate.sent.size() >= kMaximumPendingEvents) continue;
        if (!frame) {
            try {
                frame = std::make_shared<const Bytes>(message.frame(wall));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        if (last != nullptr) {
            last->second = now;
        } else {
            candidate.sent.emplace_back(event.id, now);
        }
        const Uuid id = current->first;
        std::shared_ptr<Session> session = current->second;  // the write may close it
        write(frame, id, session);
    }
    if (!frame) {
        try {
            message.validate(wall);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return acknowledgedOf(event.id, targets);
}

std::uint64_t TaskDirectSessions::deliverAndWait(const terminal::TaskPushEvent& event, std::set<Uuid> targets,
                                                 Acknowledged done) {
    std::optional<std::set<Uuid>> acknowledged = pass(event, targets);
    if (!acknowledged || acknowledged->size() == targets.size()) {
        done(acknowledged.value_or(std::set<Uuid>{}));
        return 0;
    }
    const std::uint64_t number = nextWaiter_++;
    const std::size_t missing = targets.size() - acknowledged->size();
    auto indexed = waitsOf_.emplace(event.id, number);
    try {
        waiters_.emplace(number, Waiter{event.id, std::move(targets), missing, std::move(done)});
    } catch (...) {
        waitsOf_.erase(indexed);
        throw;
    }
    return number;
}

void TaskDirectSessions::stopWaiting(std::uint64_t wait) {
    auto found = waiters_.find(wait);
    if (found != waiters_.end()) finish(found);
}

// Ends the wait with the targets that acknowledged; the waiter is gone before its owner hears.
void TaskDirectSessions::finish(std::map<std::uint64_t, Waiter>::iterator waiter) {
    Waiter ended = std::move(waiter->second);
    for (auto [entry, end] = waitsOf_.equal_range(ended.event); entry != end; ++entry) {
        if (entry->second != waiter->first) continue;
        waitsOf_.erase(entry);
        break;
    }
    waiters_.erase(waiter);
    if (!ended.done) return;
    // Every target acknowledged: they are the answer as they are.
    ended.done(ended.missing == 0 ? std::move(ended.targets) : acknowledgedOf(ended.event, ended.targets));
}

void TaskDirectSessions::forget(const Uuid& eventID) {
    for (auto [entry, end] = waitsOf_.equal_range(eventID); entry != end;) {
        auto waiter = waiters_.find((entry++)->second);
        if (waiter != waiters_.end()) finish(waiter);
    }
    acknowledged_.erase(eventID);
    for (auto& [id, session] : sessions_) {
        std::erase_if(session->sent, [&](const auto& entry) { return entry.first == eventID; });
    }
}

}  // namespace tovrelin::task_channels
