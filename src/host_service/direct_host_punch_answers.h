#pragma once
// Punch answers: the punch responder of the current outside period, and the punch requests it
// answers with a signed offer, each id refused again until its request expires.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "host_service/direct_host_concerns.h"
#include "host_service/direct_host_shared.h"
#include "host_service/punch_responding.h"
#include "signed_records/punch_records.h"
#include "ssh_access/ssh_bridge.h"

namespace tovrelin::host_service {

// The main loop's; the responder is made on a worker of its own and each punch prepared on
// another, their results handed back to the loop. It reads the current outside period to know
// whether punches may be answered and whether a responder made late is still wanted.
class DirectHostPunchAnswers {
public:
    DirectHostPunchAnswers(HostContext context, const OutsidePeriod& outside) : context_(context), outside_(outside) {}
    // Answers what is still waiting with the host gone, and stops the responder.
    ~DirectHostPunchAnswers();
    DirectHostPunchAnswers(const DirectHostPunchAnswers&) = delete;
    DirectHostPunchAnswers& operator=(const DirectHostPunchAnswers&) = delete;

    bool punchAvailable() const;
    std::vector<Uuid> punchDeviceIDs() const;
    void answerPunchRequest(const signed_records::DirectPunchRequest& request, double now,
                            DirectHostTerms::PunchAnswer completion);
    // As PunchResponderSwitch says.
    void stopPunchResponder();
    void startPunchResponder(const std::shared_ptr<ssh_access::DirectSSHBridge>& door);

private:
    void finishPunchAnswer(const std::shared_ptr<DirectPunchResponding>& responder,
                           const signed_records::DirectPunchRequest& request, PunchPrepared prepared,
                           const DirectHostTerms::PunchAnswer& completion);

    HostContext context_;
    const OutsidePeriod& outside_;
    std::shared_ptr<DirectPunchResponding> punchResponder_;
    // Accepted punch request ids with the expiry date of their request.
    std::vector<std::pair<Uuid, double>> handledPunchRequests_;
    // Answers waiting for their punch to be prepared, by ticket.
    std::map<std::uint64_t, DirectHostTerms::PunchAnswer> pendingAnswers_;
    std::uint64_t lastPunchTicket_ = 0;
};

}  // namespace tovrelin::host_service
