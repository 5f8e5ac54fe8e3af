// Viewer connections: admission, reading and de-framing, the outgoing queue, and closing.

#include <algorithm>

#include "base/main_loop.h"
#include "remote_host/memory_viewer_connection.h"
#include "remote_host/remote_desktop_service_impl.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopMessage;

bool RemoteDesktopService::Impl::admissionOpen() const {
    const bool oneUse = usesDirectScreenSecurity;
    if (!*owner.enabled || !homeAvailable()) return false;
    if (!((hooks.locked() && oneUse) || hooks.captureAvailable())) return false;
    if (!endpoint) return false;
    return viewers.size() < (oneUse ? kMaximumViewersOneUse : kMaximumViewers);
}

void RemoteDesktopService::Impl::accept(std::shared_ptr<ViewerConnection> connection) {
    if (!admissionOpen()) {
        connection->close();
        return;
    }
    if (usesDirectScreenSecurity) {
        if (viewers.unauthenticated() >= kMaximumUnauthenticatedOneUse) {
            connection->close();
            return;
        }
    }
    const Uuid id = Uuid::random();
    auto client = std::make_shared<RemoteDesktopClient>(connection, uptime());
    viewers.add(id, client);

    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<RemoteDesktopClient> weakClient = client;
    // The hello deadline holds in either token mode: a listener token is no reason to let an
    // unauthenticated peer sit on a connection slot.
    client->helloDeadline = timers.after(kHelloDeadline, [weak, weakClient, id] {
        auto self = weak.lock();
        auto current = weakClient.lock();
        if (!self || !current || !self->viewers.isCurrent(id, current) || current->authenticated) return;
        self->close(id);
    });

    ViewerConnection::Handlers handlers;
    handlers.received = [weak, weakClient, id](ByteView data) {
        auto self = weak.lock();
        auto current = weakClient.lock();
        if (self && current) self->received(id, current, data);
    };
    handlers.ended = [weak, weakClient, id] {
        auto self = weak.lock();
        auto current = weakClient.lock();
        if (self && current && self->viewers.isCurrent(id, current)) self->close(id);
    };
    handlers.drained = [weak, weakClient, id] {
        auto self = weak.lock();
        auto current = weakClient.lock();
        if (!self || !current || !self->viewers.isCurrent(id, current)) return;
        auto waiting = std::move(current->whenDrained);
        current->whenDrained.clear();
        for (auto& then : waiting) then();
    };
    connection->start(std::move(handlers));
    read(id);
}

void RemoteDesktopService::Impl::read(const Uuid& id) {
    if (auto client = viewers.find(id)) client->connection->read();
}

void RemoteDesktopService::Impl::received(const Uuid& id, const ClientRef& client, ByteView data) {
    if (!viewers.isCurrent(id, client)) return;
    if (data.size() > ViewerConnection::kReadSize) {
        close(id);
        return;
    }
    client->lastReceivedAt = uptime();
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

namespace {

// Input of one batch goes to the desktop together, and its acknowledgements after it.
class InputBatch {
public:
    InputBatch(RemoteDesktopService::Impl& impl, ClientRef client) : impl_(impl), client_(std::move(client)) {
        if (impl_.desktop.input) impl_.desktop.input->beginBatch();
        ++client_->batches;
    }
    ~InputBatch() {
        if (impl_.desktop.input) impl_.desktop.input->endBatch();
        if (--client_->batches > 0 || client_->pendingAcks.empty()) return;
        if (impl_.releaseAcks(client_)) return;
        // The queue is full (the viewer stopped reading) or the connection is gone.
        if (auto id = impl_.viewers.idOf(client_)) impl_.close(*id);
    }
    InputBatch(const InputBatch&) = delete;
    InputBatch& operator=(const InputBatch&) = delete;

private:
    RemoteDesktopService::Impl& impl_;
    ClientRef client_;
};

// What a message's completion shares with the batch loop that started it.
struct MessageState {
    bool finished = false;
    bool inline_ = true;
    bool failed = false;
    std::vector<RemoteDesktopMessage> rest;  // kept for a completion that comes later
};

}  // namespace

void RemoteDesktopService::Impl::handleBatch(const Uuid& id, const ClientRef& client,
                                             std::vector<RemoteDesktopMessage> messages, std::size_t index) {
    InputBatch batch(*this, client);
    while (index < messages.size()) {
        if (!viewers.isCurrent(id, client)) return;
        const auto& message = messages[index];
        if (message.kind == RemoteDesktopMessage::Kind::frameRequest && client->authenticated) {
            try {
                stills.queue(message, client, id);
            } catch (const std::exception&) {
                close(id);
                return;
            }
            ++index;
            continue;
        }
        // Handlers usually finish at once; one that waits resumes the batch from its completion.
        auto state = std::make_shared<MessageState>();
        std::weak_ptr<Impl> weak = weak_from_this();
        handle(message, client, id, [weak, client, id, state, index](std::exception_ptr error) {
            state->finished = true;
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                state->failed = true;
                if (self->viewers.isCurrent(id, client)) self->close(id);
                return;
            }
            if (!state->inline_) self->handleBatch(id, client, std::move(state->rest), index + 1);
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

void RemoteDesktopService::Impl::afterBatch(const Uuid& id, const ClientRef& client) {
    if (!viewers.isCurrent(id, client)) return;
    // Reading goes on while replies wait to leave: on a slow link the viewer's acknowledgements
    // and input must still arrive. The queue's byte cap bounds what a viewer that never reads costs.
    read(id);
}

void RemoteDesktopService::Impl::send(const RemoteDesktopMessage& message, const ClientRef& client) {
    sendFrame(message.frame(), client);
}

void RemoteDesktopService::Impl::sendFrame(Bytes frame, const ClientRef& client) {
    if ((client->pendingAcks.empty() || releaseAcks(client)) && client->connection->send(std::move(frame))) return;
    // The queue is full (the viewer stopped reading) or the connection is gone.
    if (auto id = viewers.idOf(client)) close(*id);
    throw RemoteDesktopError::disconnected();
}

void RemoteDesktopService::Impl::sendAck(const Uuid& messageID, const ClientRef& client) {
    auto frame = RemoteDesktopMessage::ackFrame(messageID);
    if (client->batches == 0) {
        sendFrame(std::move(frame), client);
        return;
    }
    append(client->pendingAcks, frame);
}

bool RemoteDesktopService::Impl::releaseAcks(const ClientRef& client) {
    if (desktop.input) desktop.input->flush();
    return client->connection->send(std::exchange(client->pendingAcks, Bytes()));
}

void RemoteDesktopService::Impl::close(Uuid id) {
    auto client = viewers.remove(id);
    if (!client) return;
    client->input.releaseDrag(*desktop.input);
    // What was acknowledged goes out before the connection closes, as the replies before it did.
    if (!client->pendingAcks.empty()) releaseAcks(client);
    client->helloDeadline.cancel();
    for (auto& task : client->frameTasks) {
        if (task) task->cancel();
    }
    client->frameTasks.clear();
    client->stream.stop();
    client->stream.encoder.reset();
    client->connection->close();
    const bool anyAuthenticated = viewers.authenticated() != nullptr;
    owner.connected = anyAuthenticated;
    if (!anyAuthenticated) {
        stopCapture();
        releaseWake();
    }
    updateActivity();
}

void RemoteDesktopService::Impl::updateActivity() {
    std::optional<RemoteDesktopActivity> next;
    for (auto& [id, client] : viewers) {
        if (!client->authenticated) continue;
        if (!next) next = RemoteDesktopActivity::viewing;
        if (*owner.controlAllowed && client->controlRequested && client->deviceControlAllowed && inputAllowed()) {
            next = RemoteDesktopActivity::controlling;
        }
    }
    owner.activity = next;
    showActivity(next);
}

}  // namespace tovrelin::remote_host

namespace tovrelin::remote_host {

void acceptViewerConnection(RemoteDesktopService& service, std::shared_ptr<ViewerConnection> connection) {
    service.impl().accept(std::move(connection));
}

}  // namespace tovrelin::remote_host
