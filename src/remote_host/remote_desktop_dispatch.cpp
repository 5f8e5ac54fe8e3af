// Message handling: the entry check, the hello, and the routing of every kind the rules let through.

#include "remote_host/remote_desktop_service_impl.h"

#include "base/loop_check.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopMessage;
using Kind = remote::RemoteDesktopMessage::Kind;

namespace {

constexpr const char* kUpdateRequired = "updateRequired";
constexpr std::string_view kTextWakeFailed = "디스플레이를 깨우지 못해 기기의 화면 연결을 거부했습니다.";

}  // namespace

// Entry for one message from a viewer. A failure reaches done as an exception pointer. Once the
// hello is accepted or the viewer was already authenticated, done is moved on to finishHello or
// handleAuthenticated, which then owe the answer.
void RemoteDesktopService::Impl::handle(const RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id,
                                        Done done) {
    bool hello = false;
    try {
        // Asked before the message is counted, so a message refused here leaves lastRequest and
        // messagesHandled untouched.
        if (!serviceAnswers()) {
            // A device cannot help a host that takes no viewers now: its hello is told so, and the
            // panel says why where the desktop knows.
            if (!client->authenticated && message.kind == Kind::hello) refuseHello(message.id, client);
            // refuseHello throws by itself, so this line is for messages that get no reply: those
            // of an authenticated viewer, and a first message that is not a hello.
            throw RemoteDesktopError::unavailable();
        }
        client->lastRequest = uptime();
        ++client->messagesHandled;
        if (!client->authenticated) {
            handleHello(message, client);
            hello = true;
        }
    } catch (const RefusedAfterReply& refusal) {
        // Has to stand before the general catch: here a reply is already on its way to the viewer,
        // and done must wait for it.
        failAfterReply(client, done, refusal.error);
        return;
    } catch (...) {
        done(std::current_exception());
        return;
    }
    if (hello) {
        finishHello(message.id, client, id, std::move(done));
        return;
    }
    handleAuthenticated(message, client, id, std::move(done));
}

// Reports a failure only after the reply sent before it has left the queue. With nothing queued
// done runs at once; with, say, 40 bytes still waiting it is put into whenDrained. The callback
// holds its own copies of done and the error, since the caller's are gone by then.
void RemoteDesktopService::Impl::failAfterReply(const ClientRef& client, const Done& done,
                                                const remote::RemoteDesktopError& error) {
    auto failure = std::make_exception_ptr(error);
    if (client->connection->queuedBytes() == 0) {
        done(failure);
    } else {
        client->whenDrained.push_back([done, failure] { done(failure); });
    }
}

// Never returns normally: it queues the failure reply and throws RefusedAfterReply. Every caller
// needs a handler that passes the error to failAfterReply.
void RemoteDesktopService::Impl::refuseHello(const Uuid& messageID, const ClientRef& client) {
    // The protocol's refusal of a hello; no reason code but the outdated viewer's exists.
    send(RemoteDesktopMessage(Kind::failure, messageID), client);
    throw RefusedAfterReply{RemoteDesktopError::unavailable()};
}

// Checks the hello completely before it changes the viewer's record, so a refused hello leaves the
// client unauthenticated. The order is kind, no other authenticated viewer, credential, then
// whether the viewer can deal with a locked desktop.
void RemoteDesktopService::Impl::handleHello(const RemoteDesktopMessage& message, const ClientRef& client) {
    if (message.kind != Kind::hello) throw RemoteDesktopError::invalid();
    if (viewers.authenticated()) throw RemoteDesktopError::invalid();
    // Throws after sending, so the checks that call it need no return of their own. Unlike a plain
    // invalid(), it gives the viewer a reason code.
    auto refuseAsOutdated = [&] {
        RemoteDesktopMessage failure(Kind::failure, message.id);
        failure.error = kUpdateRequired;
        send(failure, client);
        throw RefusedAfterReply{RemoteDesktopError::invalid()};
    };
    bool granted = false;
    if (usesDirectScreenSecurity) {
        // Compared before the token is looked at, so a viewer with another protocol version is
        // turned away without its token going to consume().
        if (message.screenProtocolVersion != kScreenProtocolVersion) refuseAsOutdated();
        auto access = oneUseTokens.consume(message.token, hooks.tokenClock());
        if (!access) throw RemoteDesktopError::invalid();
        granted = access->control;
    } else if (endpoint && endpoint->accepts(message.token)) {
        // A token the endpoint accepts brings control with it. The other two branches take the
        // control right from what is stored for the token.
        granted = true;
    } else {
        auto control = deviceTokens.control(message.token);
        // Two different answers: an empty result means the token is refused, while a result
        // holding false lets the viewer in without granting control.
        if (!control) throw RemoteDesktopError::invalid();
        granted = *control;
    }
    // A viewer that leaves supportsUnlock out counts as one without it: it is refused while the
    // desktop is locked and let in while it is not.
    if (hooks.locked() && message.supportsUnlock != true) refuseAsOutdated();

    // The checks are over, so the deadline may go. A hello refused above leaves it running.
    client->helloDeadline.cancel();
    client->authenticated = true;
    // What the viewer asked for is kept apart from what its token grants, which goes to
    // deviceControlAllowed below. A missing control field counts as not asked.
    client->controlRequested = message.control == true;
    unlockRequests.welcome(*client, hooks.locked());
    stills.welcome(*client, message);
    streaming.welcome(*client, message);
    client->deviceControlAllowed = granted;
}

// Second half of an accepted hello, from the main loop to the desktop worker and back. The worker
// gets a copy of the wake hook and only a weak pointer to the service, so it never touches the
// service's state. The viewer is already authenticated here, but has not been sent ready yet.
void RemoteDesktopService::Impl::finishHello(const Uuid& messageID, const ClientRef& client, const Uuid& id,
                                             Done done) {
    // Waking the display is a round trip to the display server: the desktop worker makes it. The
    // viewer's record and completion come back with the answer, to be let go on the main loop.
    desktopWork.async([weak = weak_from_this(), &loop = loop, wake = hooks.wakeDisplay, client, id, messageID,
                       done = std::move(done)]() mutable {
        bool woke = false;
        std::exception_ptr error;
        try {
            woke = wake();
        } catch (...) {
            // Carried back as a value, because done and the viewer's record belong to the main
            // loop.
            error = std::current_exception();
        }
        loop.post([weak, client = std::move(client), id, messageID, done = std::move(done), woke, error] {
            auto self = weak.lock();
            if (!self) return;
            // A wake that threw goes straight to done without a reply. A wake that returned false
            // is answered with a failure message first.
            if (error) {
                done(error);
                return;
            }
            // A viewer that left during the wake is not sent a refusal; it falls through to the
            // check below and ends as disconnected.
            if (self->viewers.isCurrent(id, client) && !woke) {
                // Only a wake the desktop has and that failed refuses (a lost display server);
                // a desktop without one lets the viewer in.
                RemoteDesktopService::accessLog().notice("screen access refused: the display could not be woken");
                self->setMessage(kTextWakeFailed);
                try {
                    // handle() returned long ago, so its catch clauses cannot take what
                    // refuseHello throws; the same two cases are repeated here.
                    self->refuseHello(messageID, client);
                } catch (const RefusedAfterReply& refusal) {
                    self->failAfterReply(client, done, refusal.error);
                } catch (...) {
                    done(std::current_exception());
                }
                return;
            }
            finish(done, [&] {
                if (!self->viewers.isCurrent(id, client)) throw RemoteDesktopError::disconnected();
                self->sendReady(messageID, client);
            });
        });
    });
}

// Runs only after the wake has succeeded and the viewer was found still current, so neither the
// connected state nor tokenConsumed is touched for a hello that was refused on the way.
void RemoteDesktopService::Impl::sendReady(const Uuid& messageID, const ClientRef& client) {
    owner.connected = true;
    updateActivity();
    if (usesDirectScreenSecurity && tokenConsumed) tokenConsumed();

    RemoteDesktopMessage ready(Kind::ready, messageID);
    // Taken once, so that control, unlock and clipboard in the reply all come from the same
    // answer.
    const auto granted = rights(*client);
    // Only writes to the log. The viewer stays connected, and ready.control is decided by the
    // rights above.
    if (client->controlRequested && desktop.permissions->viewOnly()) {
        RemoteDesktopService::accessLog().notice("screen shared view only: this desktop offers no remote control");
    }
    ready.control = granted.control;
    ready.hostLocked = hooks.locked();
    ready.canUnlock = granted.unlock;
    ready.clipboard = granted.clipboard;
    ready.keyChords = true;
    ready.liveInput = true;
    ready.highQualityBitrate = true;
    ready.pointer = true;
    ready.selectedDisplayID = desktop.displays->mainDisplayID();
    const auto& edges = remote::RemoteDesktopImageLimits::supportedEdges;
    ready.frameEdges = std::vector<std::int64_t>(edges.begin(), edges.end());
    ready.videoCodec = client->stream.videoCodec;
    ready.audioCodec = client->stream.audioCodec;
    send(ready, client);
}

// Lets input through only if it was aimed at the picture the viewer is looking at now; any doubt
// is thrown as an error before something reaches the desktop.
void RemoteDesktopService::Impl::admitInput(const RemoteDesktopMessage& message, const ClientRef& client) {
    if (!message.input) throw RemoteDesktopError::invalid();
    const auto& input = *message.input;
    // The positions in an input belong to one picture geometry. One made for an earlier geometry
    // would land in the wrong place.
    if (input.geometryID != client->picture.geometryID) throw RemoteDesktopError::invalid();
    if (!client->picture.displayID) throw RemoteDesktopError::invalid();
    auto display = displayCache.display(*client->picture.displayID);
    // The display may have gone, been switched off or been resized since the picture was taken. If
    // the picture was 1920 wide and the display is now 1280, the bounds differ and the input is
    // refused.
    if (!display || !display->active || display->bounds != client->picture.bounds) throw RemoteDesktopError::invalid();
    // The last frame must be less than 5 old on the uptime clock: 4.9 passes, exactly 5 does not.
    // Written as a negated comparison, it refuses a NaN too.
    if (!(uptime() - client->picture.lastFrameAt < 5)) throw RemoteDesktopError::invalid();
    input.validate();
    // A compositor drops characters its keymap has no key for without a word: such a text is
    // refused whole rather than acknowledged as typed.
    if (input.kind == remote::RemoteDesktopInput::Kind::text && input.text && !desktop.input->canType(*input.text)) {
        RemoteDesktopService::accessLog().notice(
            "text refused: the desktop's keyboard layout has no key for a character of it");
        throw RemoteDesktopError::unavailable();
    }
}

// Routes a message of an authenticated viewer. A case that returns has handed done to its handler,
// and a case that breaks is answered with success at the end; a new case must do one or the other,
// or done is called twice or not at all.
void RemoteDesktopService::Impl::handleAuthenticated(const RemoteDesktopMessage& message, const ClientRef& client,
                                                     const Uuid& id, Done done) {
    try {
        if (auto refused = refusal(message, *client)) throw *refused;
        switch (message.kind) {
            case Kind::frameRequest: stills.handle(message, client, id, std::move(done)); return;
            case Kind::input: {
                admitInput(message, client);
                std::weak_ptr<Impl> weak = weak_from_this();
                // done is copied into the callback, not moved, so the catch below can still use it
                // if inject throws. The acknowledgement goes out only once the injection reports
                // no error.
                inputInjection.inject(
                    *message.input, client, id, [weak, client, messageID = message.id, done](std::exception_ptr error) {
                        auto self = weak.lock();
                        if (error || !self) {
                            done(error ? error : std::make_exception_ptr(RemoteDesktopError::disconnected()));
                            return;
                        }
                        finish(done, [&] { self->viewers.sendAck(messageID, client); });
                    });
                return;
            }
            case Kind::displaysRequest: displayRequests.handle(message, client, std::move(done)); return;
            case Kind::clipboardRead: clipboardRequests.read(message, client, std::move(done)); return;
            case Kind::clipboardWrite: clipboardRequests.write(message, client, std::move(done)); return;
            case Kind::streamStart: streaming.start(message, client, id, std::move(done)); return;
            case Kind::streamAck: streaming.ack(message, client, std::move(done)); return;
            case Kind::streamKeyframe:
            case Kind::streamStop:
            case Kind::audioStart:
            // Handled on the spot without done, so these kinds break to the shared success answer.
            case Kind::audioStop: streaming.control(message, *client); break;
            case Kind::hostStateRequest: unlockRequests.hostState(message, client, std::move(done)); return;
            case Kind::unlockRequest: {
                // The answer may be up to the unlock wait away: the viewer's other messages are
                // read and answered meanwhile, and a refusal closes the viewer when it comes.
                std::weak_ptr<RemoteDesktopClient> weakClient = client;
                // The message itself is answered right away by the break; a later error can only
                // close the viewer. The weak client keeps the wait from holding a departed
                // viewer's record, and isCurrent keeps a late error from closing a successor.
                unlockRequests.unlock(message, client,
                                      [weak = weak_from_this(), weakClient, id](std::exception_ptr error) {
                                          auto self = weak.lock();
                                          auto current = weakClient.lock();
                                          if (error && self && current && self->viewers.isCurrent(id, current))
                                              self->viewers.close(id);
                                      });
                break;
            }
            // The host's own kinds and a second hello: the rules have refused them.
            case Kind::hello:
            // Listed one by one without a default: a kind missing from the switch would fall out
            // of it and be answered as a success.
            case Kind::ready:
            case Kind::frame:
            case Kind::ack:
            case Kind::failure:
            case Kind::displays:
            case Kind::clipboardText:
            case Kind::streamStarted:
            case Kind::videoFrame:
            case Kind::audioFrame:
            case Kind::hostState:
            case Kind::cursor: throw RemoteDesktopError::invalid();
        }
    } catch (...) {
        done(std::current_exception());
        return;
    }
    done(nullptr);
}

// Must be called on the main loop. Sound follows the same permission as pictures: while they are
// not allowed the units are dropped, not kept for later.
void RemoteDesktopService::deliverAudio(const std::vector<std::vector<std::uint8_t>>& units) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop);
    auto& self = *impl_;
    if (!self.picturesAllowed()) return;
    self.streaming.deliverAudio(self.viewers, units);
}

}  // namespace tovrelin::remote_host
