#pragma once
// Punch answers: the punch responder of the current outside period, and the punch requests it
// answers with a signed offer, each id refused again until its request expires.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "host_service/direct_host_service.h"
#include "host_service/punch_responding.h"
#include "signed_records/punch_records.h"
#include "ssh_access/ssh_bridge.h"

namespace tovrelin::host_service {

// The main loop's; the responder is made on a worker of its own and each punch prepared on
// another, their results handed back to the loop.
class DirectHostPunchAnswers {
public:
    explicit DirectHostPunchAnswers(DirectHostService::Impl& host) : host_(host) {}
    // Answers what is still waiting with the host gone, and stops the responder.
    ~DirectHostPunchAnswers();
    DirectHostPunchAnswers(const DirectHostPunchAnswers&) = delete;
    DirectHostPunchAnswers& operator=(const DirectHostPunchAnswers&) = delete;

    bool punchAvailable() const;
    std::vector<Uuid> punchDeviceIDs() const;
    void answerPunchRequest(const signed_records::DirectPunchRequest& request, double now,
                            DirectHostService::PunchAnswer completion);
    void stopPunchResponder();
    // Makes a responder for the outside door `bridge` off the loop; it is taken only while that door
    // is still the authorized one.
    void startPunchResponder(const std::shared_ptr<ssh_access::DirectSSHBridge>& bridge);

private:
    void finishPunchAnswer(const std::shared_ptr<DirectPunchResponding>& responder,
                           const signed_records::DirectPunchRequest& request, PunchPrepared prepared,
                           const DirectHostService::PunchAnswer& completion);

    DirectHostService::Impl& host_;
    std::shared_ptr<DirectPunchResponding> punchResponder_;
    // Accepted punch request ids with the expiry date of their request.
    std::vector<std::pair<Uuid, double>> handledPunchRequests_;
    // Answers waiting for their punch to be prepared, by ticket.
    std::map<std::uint64_t, DirectHostService::PunchAnswer> pendingAnswers_;
    std::uint64_t lastPunchTicket_ = 0;
};

}  // namespace tovrelin::host_service
