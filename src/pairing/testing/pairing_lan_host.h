#pragma once
// The host service's part, reduced to what a pairing needs, for tests over a namespace LAN: a
// pairing server on the LAN's host address that takes LAN sources only, an invitation to it and
// one session its requests go to, one at a time (under `mutex`). A test fixture derives from it.

#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/json.h"
#include "base/testing/netns.h"
#include "pairing/pairing_invitation.h"
#include "pairing/pairing_request.h"
#include "pairing/pairing_session.h"
#include "pairing/testing/pairing_test_fixtures.h"
#include "pairing/transport/pairing_identity.h"
#include "pairing/transport/pairing_server.h"
#include "pairing/transport/pairing_validation.h"

namespace tovrelin::pairing::testing {

class PairingLanHost {
protected:
    // (Re)starts the server with `options`, then makes a fresh invitation to it and its session.
    void startPairingServer(pairing::transport::PairingServer::Options options = {}) {
        server.reset();
        server = lan.runIn(lan.host(), [&] {
            return std::make_unique<pairing::transport::PairingServer>(
                identity, lan.host().address,
                [](const std::string& host) {
                    const auto address = pairing::transport::PairingValidation::ipv4(host);
                    return address && (*address & 0xFFFFFF00) == 0xC0A84D00;
                },
                [this](Bytes body, pairing::transport::PairingServer::Reply reply) {
                    try {
                        const auto request = DirectPairingRequest::fromJson(parseJson(body));
                        std::lock_guard lock(mutex);
                        reply(writeJsonBytes(session->handle(request, clock.uptime()).toJson()));
                    } catch (const std::exception&) {
                        reply(std::nullopt);
                    }
                },
                options);
        });
        invitation = DirectPairingInvitation::make(Uuid::random(), "Studio Mac", "alice", newKeyLine(),
                                                   lan.host().address, server->port(), identity.certificateSHA256,
                                                   newToken(), clock.wallSinceReference() + 300);
        session.emplace(invitation, clock.uptime(), clock);
    }

    const Clock& clock = Clock::system();
    tovrelin::testing::NetnsLan lan;
    pairing::transport::PairingIdentity identity = pairing::transport::PairingIdentity::make();
    std::unique_ptr<pairing::transport::PairingServer> server;
    DirectPairingInvitation invitation;
    std::mutex mutex;
    std::optional<DirectPairingSession> session;
};

}  // namespace tovrelin::pairing::testing
