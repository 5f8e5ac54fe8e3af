#pragma once
// What the two cloud loops use of the host service. DirectHostService offers each of these under
// the same name; an adapter over it forwards one call per member. Keeping the loops on this small
// interface lets them run against a double in tests.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "signed_records/endpoint_update.h"
#include "signed_records/punch_records.h"

namespace tovrelin::cloud_sync {

// The parts of the router-mapping snapshot the publisher reads.
struct MacCloudMapping {
    bool mapped = false;  // the snapshot's state is "mapped"
    std::optional<std::string> externalAddress;
    std::optional<std::uint16_t> externalPort;
};

using MacCloudPunchAnswer = std::variant<signed_records::DirectPunchOffer, std::exception_ptr>;
using MacCloudEndpointAnswer = std::variant<signed_records::DirectEndpointUpdate, std::exception_ptr>;

class MacCloudHost {
public:
    virtual ~MacCloudHost() = default;

    // The registry's Mac id; nothing while no registry is open.
    virtual std::optional<Uuid> macID() const = 0;
    virtual bool sharing() const = 0;
    virtual MacCloudMapping mappingStatus() const = 0;
    virtual std::optional<std::string> localAddress() const = 0;
    // A signed record with the next revision; `now` in seconds since 2001. Throws.
    virtual signed_records::DirectEndpointUpdate endpointUpdate(bool includeLAN, double now) = 0;
    // As endpointUpdate, answered once on the main loop; a host that keeps the signing and the
    // revision file's write off the loop answers later, in the order asked. Here: at once.
    virtual void endpointUpdateAsync(bool includeLAN, double now, std::function<void(MacCloudEndpointAnswer)> done) {
        std::optional<MacCloudEndpointAnswer> answer;
        try {
            answer.emplace(endpointUpdate(includeLAN, now));
        } catch (...) {
            answer.emplace(std::current_exception());
        }
        done(std::move(*answer));
    }

    virtual bool punchAvailable() const = 0;
    // Devices that may punch (not paused), in registry order.
    virtual std::vector<Uuid> punchDeviceIDs() const = 0;
    // Checks the request, prepares the punch and signs the offer; `now` in seconds since 2001.
    // `done` runs exactly once, on the main loop, with the offer or the error.
    virtual void answerPunchRequest(const signed_records::DirectPunchRequest& request, double now,
                                    std::function<void(MacCloudPunchAnswer)> done) = 0;
};

}  // namespace tovrelin::cloud_sync
