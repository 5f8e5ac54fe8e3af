/*
 * Cloud loops under test read sharing, mapping, address and device state from public fields that a
 * test sets directly, while signing goes through the real store. Requests, offers and endpoint
 * records are kept in vectors, so a test can compare what was asked with what was signed. A punch
 * request passes through one private check-and-sign step that yields an offer or a captured
 * exception, which is delivered at once or queued until the test drains the queue. Nothing here is
 * locked, so field changes and calls belong on one thread.
 */
#pragma once
// A host-service double for the cloud loops' tests. It signs with a real host store (a host key
// made by ssh-keygen, the revision file on disk) and checks punch requests the way the host
// service does, against device keys it is given.

#include <deque>
#include <set>

#include "cloud_sync/mac_cloud_host.h"
#include "host_store/host_store.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::cloud_sync::testing {

class TestMacCloudHost final : public MacCloudHost {
public:
    struct Device {
        Uuid id;
        std::string publicKey;  // OpenSSH line
        bool paused = false;
    };

    explicit TestMacCloudHost(const std::string& folder) : store(folder) {}

    host_store::DirectHostStore store;
    // While false, macID() is empty, endpointUpdate() throws and punch requests are answered with
    // the unavailable error.
    bool registryOpen = true;
    bool sharingOn = true;
    MacCloudMapping mapping;
    std::optional<std::string> lan;
    bool punching = true;
    std::vector<Device> devices;
    // What a STUN query of the prepared socket would have found.
    std::string stunHost = "81.2.69.160";
    std::uint16_t stunPort = 41641;
    Bytes certificateSHA256 = Bytes(32, 0x5a);
    // Answers given back later by completeDeferred() instead of at once.
    bool deferAnswers = false;

    std::vector<signed_records::DirectPunchRequest> handed;     // every request given to answerPunchRequest
    std::vector<signed_records::DirectPunchOffer> offers;       // every offer signed
    std::vector<signed_records::DirectEndpointUpdate> updates;  // every endpoint record signed
    std::deque<std::function<void()>> deferred;

    std::optional<Uuid> macID() const override {
        if (!registryOpen) return std::nullopt;
        return store.state().macID;
    }
    bool sharing() const override { return sharingOn; }
    MacCloudMapping mappingStatus() const override { return mapping; }
    std::optional<std::string> localAddress() const override { return lan; }

    // Without sharing or a mapping the record is still signed and kept, just with no outside
    // address; only a closed registry throws.
    signed_records::DirectEndpointUpdate endpointUpdate(bool includeLAN, double now) override {
        if (!registryOpen) throw pairing::transport::PairingError::unavailable();
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        if (sharingOn && mapping.mapped) {
            host = mapping.externalAddress;
            port = mapping.externalPort;
        }
        std::optional<std::string> lanHost;
        std::optional<std::uint16_t> lanPort;
        if (includeLAN && sharingOn && lan) {
            lanHost = lan;
            // The LAN port comes from the store, not the mapping, so an external port of 47000
            // never appears here.
            lanPort = store.state().localPort;
        }
        updates.push_back(store.endpointUpdate(host, port, lanHost, lanPort, now));
        return updates.back();
    }

    bool punchAvailable() const override { return punching; }
    std::vector<Uuid> punchDeviceIDs() const override {
        std::vector<Uuid> ids;
        for (const auto& device : devices)
            if (!device.paused) ids.push_back(device.id);
        return ids;
    }

    void answerPunchRequest(const signed_records::DirectPunchRequest& request, double now,
                            std::function<void(MacCloudPunchAnswer)> done) override {
        handed.push_back(request);
        // Signed before any deferral, so pausing a device or clearing `punching` afterwards does
        // not change a queued answer.
        MacCloudPunchAnswer answer = sign(request, now);
        if (deferAnswers) {
            deferred.push_back([done = std::move(done), answer] { done(answer); });
        } else {
            done(answer);
        }
    }

    void completeDeferred() {
        while (!deferred.empty()) {
            auto next = std::move(deferred.front());
            // Popped before it runs, so a callback may queue another answer, which this same loop
            // then delivers.
            deferred.pop_front();
            next();
        }
    }

private:
    MacCloudPunchAnswer sign(const signed_records::DirectPunchRequest& request, double now) {
        try {
            if (!punching || !registryOpen) throw pairing::transport::PairingError::unavailable();
            if (accepted_.count(request.requestID)) throw pairing::transport::PairingError::invalid();
            const Device* device = nullptr;
            for (const auto& candidate : devices)
                if (candidate.id == request.deviceID) device = &candidate;
            if (!device || device->paused) throw pairing::transport::PairingError::invalid();
            request.validate(store.state().macID, device->publicKey, now);
            // Recorded only after validation, so a request that failed the checks can come again
            // under the same ID, while a repeat of an accepted one is refused.
            accepted_.insert(request.requestID);
            offers.push_back(store.punchOffer(request, stunHost, stunPort, certificateSHA256, now));
            return offers.back();
        } catch (...) {
            // Failures become the answer itself, so the caller's callback still runs.
            return std::current_exception();
        }
    }

    std::set<Uuid> accepted_;
};

}  // namespace tovrelin::cloud_sync::testing
