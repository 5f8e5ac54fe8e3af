// Viewer connections: admission, reading and de-framing, the outgoing queue, and closing.

#include <algorithm>

#include "base/main_loop.h"
#include "remote/remote_desktop_error.h"
#include "remote_host/remote_desktop_viewers.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopMessage;

bool RemoteDesktopViewers::admissionOpen() const {
    if (!env_.events.takesViewers()) return false;
    return size() < (env_.events.oneUseTokenMode() ? kMaximumViewersOneUse : kMaximumViewers);
}

void RemoteDesktopViewers::accept(std::shared_ptr<ViewerConnection> connection) {
    if (!admissionOpen()) {
        connection->close();
        return;
    }
    if (env_.events.oneUseTokenMode()) {
        if (unauthenticated() >= kMaximumUnauthenticatedOneUse) {
            connection->close();
            return;
        }
    }
    const Uuid id = Uuid::random();
    auto client = std::make_shared<RemoteDesktopClient>(connection, env_.clock.uptime());
    if (!list_.emplace(id, client).second) {
        connection->close();
        return;
    }
    client->listedAs = id;

    std::weak_ptr<void> weak = env_.events.life();
    std::weak_ptr<RemoteDesktopClient> weakClient = client;
    // The hello deadline holds in either token mode: a listener token is no reason to let an
    // unauthenticated peer sit on a connection slot.
    client->helloDeadline = env_.timers.after(kHelloDeadline, [this, weak, weakClient, id] {
        auto alive = weak.lock();
        auto current = weakClient.lock();
        if (!alive || !current || !isCurrent(id, current) || current->authenticated) return;
        close(id);
    });

    ViewerConnection::Handlers handlers;
    handlers.received = [this, weak, weakClient, id](ByteView data) {
        auto alive = weak.lock();
        auto current = weakClient.lock();
        if (alive && current) received(id, current, data);
    };
    handlers.ended = [this, weak, weakClient, id] {
        auto alive = weak.lock();
        auto current = weakClient.lock();
        if (alive && current && isCurrent(id, current)) close(id);
    };
    handlers.drained = [this, weak, weakClient, id] {
        auto alive = weak.lock();
        auto current = weakClient.lock();
        if (!alive || !current || !isCurrent(id, current)) return;
        auto waiting = std::move(current->whenDrained);
        current->whenDrained.clear();
        for (auto& then : waiting) then();
    };
    connection->start(std::move(handlers));
    if (isCurrent(id, client)) connection->read();
}

void RemoteDesktopViewers::received(const Uuid& id, const ClientRef& client, ByteView data) {
    if (!isCurrent(id, client)) return;
    if (data.size() > ViewerConnection::kReadSize) {
        close(id);
        return;
    }
    client->lastReceivedAt = env_.clock.uptime();
    // The byte budget holds in either token mode, like the hello deadline.
    if (!client->authenticated) {
        client->unauthenticatedBytes += static_cast<std::int64_t>(data.size());
        if (client->unauthenticatedBytes > kUnauthenticatedBudget) {
            close(id);
            return;
        }
    }
    std::vector<RemoteDesktopMessage> messages;
    try {
        messages = client->framer.receive(data);
    } catch (const std::exception&) {
        close(id);
        return;
    }
    handleBatch(id, client, std::move(messages), 0);
}

// Input of one batch goes to the desktop together, and its acknowledgements after it.
class RemoteDesktopViewers::InputBatch {
public:
    InputBatch(RemoteDesktopViewers& viewers, ClientRef client) : viewers_(viewers), client_(std::move(client)) {
        if (viewers_.env_.input) viewers_.env_.input->beginBatch();
        ++client_->batches;
    }
    ~InputBatch() {
        if (viewers_.env_.input) viewers_.env_.input->endBatch();
        if (--client_->batches > 0 || client_->pendingAcks.empty()) return;
        if (viewers_.releaseAcks(client_)) return;
        // The queue is full (the viewer stopped reading) or the connection is gone.
        if (auto id = viewers_.idOf(client_)) viewers_.close(*id);
    }
    InputBatch(const InputBatch&) = delete;
    InputBatch& operator=(const InputBatch&) = delete;

private:
    RemoteDesktopViewers& viewers_;
    ClientRef client_;
};

// What a message's completion shares with the batch loop that started it.
struct RemoteDesktopViewers::MessageState {
    bool finished = false;
    bool inline_ = true;
    bool failed = false;
    std::vector<RemoteDesktopMessage> rest;  // kept for a completion that comes later
};

void RemoteDesktopViewers::handleBatch(const Uuid& id, const ClientRef& client,
                                       std::vector<RemoteDesktopMessage> messages, std::size_t index) {
    InputBatch batch(*this, client);
    while (index < messages.size()) {
        if (!isCurrent(id, client)) return;
        const auto& message = messages[index];
        if (message.kind == RemoteDesktopMessage::Kind::frameRequest && client->authenticated) {
            try {
                env_.events.queueFrame(message, client, id);
            } catch (const std::exception&) {
                close(id);
                return;
            }
            ++index;
            continue;
        }
        // Handlers usually finish at once; one that waits resumes the batch from its completion.
        auto state = std::make_shared<MessageState>();
        std::weak_ptr<void> weak = env_.events.life();
        env_.messages.handle(message, client, id, [this, weak, client, id, state, index](std::exception_ptr error) {
            state->finished = true;
            auto alive = weak.lock();
            if (!alive) return;
            if (error) {
                state->failed = true;
                if (isCurrent(id, client)) close(id);
                return;
            }
            if (!state->inline_) handleBatch(id, client, std::move(state->rest), index + 1);
        });
        state->inline_ = false;
        if (state->failed) return;
        if (!state->finished) {
            // Keep the rest for the completion.
            state->rest = std::vector<RemoteDesktopMessage>(std::make_move_iterator(messages.begin()),
                                                            std::make_move_iterator(messages.end()));
            return;
        }
        ++index;
    }
    afterBatch(id, client);
}

void RemoteDesktopViewers::afterBatch(const Uuid& id, const ClientRef& client) {
    if (!isCurrent(id, client)) return;
    // Reading goes on while replies wait to leave: on a slow link the viewer's acknowledgements
    // and input must still arrive. The queue's byte cap bounds what a viewer that never reads costs.
    client->connection->read();
}

void RemoteDesktopViewers::send(const RemoteDesktopMessage& message, const ClientRef& client) {
    sendFrame(message.frame(), client);
}

void RemoteDesktopViewers::sendFrame(Bytes frame, const ClientRef& client) {
    if ((client->pendingAcks.empty() || releaseAcks(client)) && client->connection->send(std::move(frame))) return;
    // The queue is full (the viewer stopped reading) or the connection is gone.
    if (auto id = idOf(client)) close(*id);
    throw RemoteDesktopError::disconnected();
}

void RemoteDesktopViewers::sendAck(const Uuid& messageID, const ClientRef& client) {
    auto frame = RemoteDesktopMessage::ackFrame(messageID);
    if (client->batches == 0) {
        sendFrame(std::move(frame), client);
        return;
    }
    append(client->pendingAcks, frame);
}

bool RemoteDesktopViewers::releaseAcks(const ClientRef& client) {
    if (env_.input) env_.input->flush();
    return client->connection->send(std::exchange(client->pendingAcks, Bytes()));
}

void RemoteDesktopViewers::close(Uuid id) {
    auto found = list_.find(id);
    if (found == list_.end()) return;
    auto client = std::move(found->second);
    list_.erase(found);
    client->listedAs.reset();
    client->input.releaseDrag(*env_.input);
    // What was acknowledged goes out before the connection closes, as the replies before it did.
    if (!client->pendingAcks.empty()) releaseAcks(client);
    client->helloDeadline.cancel();
    for (auto& task : client->frameTasks) {
        if (task) task->cancel();
    }
    client->frameTasks.clear();
    client->stream.end();
    client->connection->close();
    env_.events.viewerLeft(authenticated() != nullptr);
}

}  // namespace tovrelin::remote_host
