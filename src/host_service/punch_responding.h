#pragma once
// What the host service needs of the punch responder: prepare a UDP socket with its public
// address, spray toward a device from it, stop, and the listener certificate's hash for the offer.
// The responder lives in its own module and plugs in through the factory the service is given.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/fs.h"
#include "signed_records/punch_records.h"

namespace tovrelin::host_service {

struct PunchPrepared {
    std::string host;  // public IPv4 address learnt by STUN
    std::uint16_t port = 0;
    fs::UniqueFd socket;  // open UDP socket; closes itself when nobody takes it over
    std::uint16_t localPort = 0;
};

class DirectPunchResponding {
public:
    virtual ~DirectPunchResponding() = default;
    // Blocking (STUN); runs off the host's loop and touches no shared state. Throws on failure.
    virtual PunchPrepared prepare() = 0;
    // Takes over the socket and starts the spray toward the request's address; returns at once.
    virtual void punch(PunchPrepared prepared, const signed_records::DirectPunchRequest& request) = 0;
    // Synchronous: ends every session and the spray.
    virtual void stop() = 0;
    virtual Bytes certificateSHA256() const = 0;
};

// Each punched loopback connection with the device's address; called on the responder's thread.
using PunchAccept = std::function<void(fs::UniqueFd connection, std::string sourceHost)>;
// Loads (or makes) the listener identity in the host folder and builds a responder. Runs off the
// host's loop, since the identity may start openssl. Throws when the identity cannot be had.
using PunchResponderFactory =
    std::function<std::shared_ptr<DirectPunchResponding>(const std::string& directory, PunchAccept accept)>;

}  // namespace tovrelin::host_service
