// Punch answers: the responder of the outside period and the signed offers it answers with.

#include "host_service/direct_host_punch_answers.h"

#include <algorithm>

#include "base/fs.h"
#include "base/main_loop.h"
#include "host_service/host_work.h"
#include "host_store/host_store.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::host_service {

using pairing::DirectDeviceAccess;
using ssh_access::DirectSSHBridge;
using pairing::transport::PairingError;
using PunchAnswer = DirectHostTerms::PunchAnswer;

DirectHostPunchAnswers::~DirectHostPunchAnswers() {
    // The waiting completions move into the posted task, which captures nothing else because it
    // may run once this object is gone. Each gets no offer and the unavailable error; with none
    // waiting, nothing is posted.
    if (!pendingAnswers_.empty()) {
        // Every request is answered once; these with the host gone.
        context_.loop.post([pending = std::move(pendingAnswers_)] {
            for (const auto& [ticket, completion] : pending) {
                completion(std::nullopt, std::make_exception_ptr(PairingError::unavailable()));
            }
        });
    }
    if (punchResponder_) punchResponder_->stop();
}

bool DirectHostPunchAnswers::punchAvailable() const {
    // The three conditions are separate because the responder is made on a worker: sharing and the
    // outside authorization can be on while punchResponder_ is still null, or stays null after its
    // factory failed.
    return context_.host.sharing() && outside_.currentAuthorization().has_value() && punchResponder_ != nullptr;
}

std::vector<Uuid> DirectHostPunchAnswers::punchDeviceIDs() const {
    std::vector<Uuid> ids;
    const auto& state = context_.host.hostState();
    // Without a host state the list is empty. The paused devices left out here are ones
    // answerPunchRequest refuses, so both rules must change together.
    if (!state) return ids;
    for (const auto& device : state->devices) {
        if (device.access != DirectDeviceAccess::paused) ids.push_back(device.id);
    }
    return ids;
}

void DirectHostPunchAnswers::stopPunchResponder() {
    if (punchResponder_) {
        punchResponder_->stop();
        punchResponder_.reset();
    }
}

void DirectHostPunchAnswers::startPunchResponder(const std::shared_ptr<DirectSSHBridge>& door) {
    // The old responder goes first and unconditionally, so that an early return below, or a
    // factory that fails, leaves no responder of an earlier period answering.
    stopPunchResponder();
    const auto& store = context_.host.store();
    if (!context_.options.punchResponderFactory || !store) return;
    std::weak_ptr<DirectSSHBridge> weakBridge = door;
    // A connection punched after this outside period ended closes here, with its descriptor.
    PunchAccept accept = [weakBridge](fs::UniqueFd connection, std::string sourceHost) {
        if (auto door = weakBridge.lock()) door->acceptPunched(std::move(connection), std::move(sourceHost));
    };
    std::weak_ptr<void> weak = context_.host.life();
    context_.work.run(
        "host-identity",
        [factory = context_.options.punchResponderFactory, directory = store->directory(), accept, weakBridge, weak,
         self = this]() -> std::function<void()> {
            std::shared_ptr<DirectPunchResponding> responder;
            try {
                responder = factory(directory, accept);
            } catch (const std::exception&) {
                return nullptr;  // no responder: punch requests are refused until outside access comes on again
            }
            if (!responder) return nullptr;
            return [responder, weakBridge, weak, self] {
                const auto door = weakBridge.lock();
                // The life token is tested first, since `self` may be read only if the host still
                // lives. The door must still be the current one and no responder may have been set
                // meanwhile: of two made for the same door, the first to arrive stays and the
                // other is stopped.
                const bool current = weak.lock() && door && self->outside_.currentDoor() == door &&
                                     self->outside_.currentAuthorization() && !self->punchResponder_;
                if (current) {
                    self->punchResponder_ = responder;
                } else {
                    responder->stop();
                }
            };
        });
}

// A refusal calls the completion before this returns; an accepted request is answered later from
// the loop, through its entry in pendingAnswers_. The id is kept only after the checks have
// passed, and it stays kept if preparing or signing fails afterwards, so the same request cannot
// simply be sent again.
void DirectHostPunchAnswers::answerPunchRequest(const signed_records::DirectPunchRequest& request, double now,
                                                PunchAnswer completion) {
    try {
        const auto& state = context_.host.hostState();
        if (!punchAvailable() || !context_.host.store()) throw PairingError::unavailable();
        if (!state) throw PairingError::unavailable();
        // Ids are kept until their request expires, so none can be replayed while it is still valid.
        std::erase_if(handledPunchRequests_, [now](const auto& entry) { return entry.second <= now; });
        // With expired ids gone, a match is a repeat: an id whose request expires at 130 is still
        // found at 129.9 and is dropped at 130.
        const bool seen = std::any_of(handledPunchRequests_.begin(), handledPunchRequests_.end(),
                                      [&](const auto& entry) { return entry.first == request.requestID; });
        if (seen) throw PairingError::invalid();
        const auto* device = state->device(request.deviceID);
        if (device == nullptr || device->access == DirectDeviceAccess::paused) throw PairingError::invalid();
        request.validate(state->macID, device->publicKey, now);
        // A full list refuses new requests instead of dropping an id, which would let that id's
        // request be answered twice. Room comes back as kept requests expire.
        if (handledPunchRequests_.size() >= DirectHostTerms::kMaximumHandledPunchRequests) {
            throw PairingError::unavailable();
        }
        handledPunchRequests_.emplace_back(request.requestID, request.expiresAt);
    } catch (const std::exception&) {
        completion(std::nullopt, std::current_exception());
        return;
    }
    // The first ticket is 1 and the count only goes up. The completion waits in the map and not in
    // the worker's closure, so that the destructor can reach it.
    const std::uint64_t ticket = ++lastPunchTicket_;
    pendingAnswers_.emplace(ticket, std::move(completion));
    std::weak_ptr<void> weak = context_.host.life();
    // Each request is prepared on its own: one slow STUN answer holds up no other punch.
    context_.work.run("host-stun",
                      [responder = punchResponder_, request, weak, self = this, ticket]() -> std::function<void()> {
                          // Should nobody take it, the prepared socket closes with it.
                          auto prepared = std::make_shared<PunchPrepared>();
                          std::exception_ptr error;
                          try {
                              *prepared = responder->prepare();
                          } catch (...) {
                              error = std::current_exception();
                          }
                          return [responder, request, weak, self, prepared, error, ticket] {
                              if (!weak.lock()) return;  // answered by the host's end
                              const auto found = self->pendingAnswers_.find(ticket);
                              if (found == self->pendingAnswers_.end()) return;
                              // Moved out before the erase destroys the entry, and erased before
                              // the call, so that a completion that comes back into this class
                              // finds its ticket gone.
                              const PunchAnswer completion = std::move(found->second);
                              self->pendingAnswers_.erase(found);
                              if (error) {
                                  completion(std::nullopt, error);
                                  return;
                              }
                              self->finishPunchAnswer(responder, request, std::move(*prepared), completion);
                          };
                      });
}

void DirectHostPunchAnswers::finishPunchAnswer(const std::shared_ptr<DirectPunchResponding>& responder,
                                               const signed_records::DirectPunchRequest& request,
                                               PunchPrepared prepared, const PunchAnswer& completion) {
    // Declared outside the try so that the successful completion is called after it: an exception
    // thrown by that call then cannot lead to a second call with an error.
    std::optional<signed_records::DirectPunchOffer> offer;
    try {
        const auto& store = context_.host.store();
        if (punchResponder_ != responder || !store) throw PairingError::unavailable();
        // Signed with the time of signing: the preparation may have taken a while.
        offer = store->punchOffer(request, prepared.host, prepared.port, responder->certificateSHA256(),
                                  context_.clock.wallSinceReference());
        // Last in the try: the offer above still needs the host and port of `prepared`, which is
        // moved away here. If the punch throws, the offer already signed is not handed out.
        responder->punch(std::move(prepared), request);
    } catch (const std::exception&) {
        // A socket not handed to the responder closes here with `prepared`.
        completion(std::nullopt, std::current_exception());
        return;
    }
    completion(std::move(offer), nullptr);
}

}  // namespace tovrelin::host_service
