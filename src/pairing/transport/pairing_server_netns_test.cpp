// The pairing server on a real LAN: two network namespaces joined by a veth pair, the Mac on one
// end and the device (openssl s_client, our device client, raw sockets) on the other.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/testing/netns.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_server.h"
#include "pairing/transport/pairing_tls.h"
#include "pairing/transport/pairing_validation.h"
#include "pairing/transport/testing/pairing_test_client.h"

namespace tovrelin::pairing::transport {
namespace {

using tovrelin::testing::NetnsLan;
using testing::RawTlsClient;
using Outcome = RawTlsClient::Outcome;

// The host service's admission rule: a host address of the Mac's own subnet.
PairingServer::Accepts subnetOf(std::uint32_t network, std::uint32_t mask) {
    return [network, mask](const std::string& host) {
        const auto address = PairingValidation::ipv4(host);
        return address && PairingValidation::isPrivateIPv4(*address) && (*address & mask) == network &&
               *address != network && *address != (network | ~mask);
    };
}

class NetnsPairingServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Built inside the host's namespace because a socket belongs to the namespace it is
        // created in, and the address to listen on exists only at that end.
        server = lan.runIn(lan.host(), [this] {
            return std::make_unique<PairingServer>(identity, lan.host().address, subnetOf(0xC0A84D00, 0xFFFFFF00),
                                                   [](Bytes request, PairingServer::Reply reply) {
                                                       // The prefix lets a test tell a handler's answer
                                                       // from its own bytes merely coming back.
                                                       Bytes answer = toBytes("ok:");
                                                       append(answer, request);
                                                       reply(answer);
                                                   });
        });
    }

    std::string target() const { return lan.host().address + ":" + std::to_string(server->port()); }

    // Declared before the server so that it is destroyed after it: the network outlives the
    // listener and its connections.
    NetnsLan lan;  // 192.168.77.1/24 (Mac) <-> 192.168.77.2/24 (device)
    PairingIdentity identity = PairingIdentity::make();
    std::unique_ptr<PairingServer> server;
};

// Returns the DER bytes of the first PEM block in the output, or nothing when either marker is
// missing.
std::optional<Bytes> firstCertificate(const std::string& output) {
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::size_t start = output.find(begin);
    const std::size_t end = output.find("-----END CERTIFICATE-----");
    if (start == std::string::npos || end == std::string::npos) return std::nullopt;
    std::string body;
    for (char c : output.substr(start + begin.size(), end - start - begin.size())) {
        // PEM wraps its base64 over several lines; the breaks are dropped so that the decoder gets
        // one unbroken run.
        if (c != '\n' && c != '\r') body += c;
    }
    return base64Decode(body);
}

TEST_F(NetnsPairingServerTest, OpensslCompletesTls13AndSeesThePinnedCertificate) {
    // By default s_client carries on when it cannot verify a certificate, so exit code 0 does not
    // vouch for the server's identity. The comparisons below do that.
    const auto result = lan.exec(lan.peer(), {"openssl", "s_client", "-connect", target(), "-tls1_3", "-showcerts"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("TLSv1.3"), std::string::npos) << result.output;
    const auto certificate = firstCertificate(result.output);
    ASSERT_TRUE(certificate.has_value()) << result.output;
    EXPECT_EQ(*certificate, identity.certificate);
    // The pin is the base64 of the SHA-256 over the whole DER certificate, not over its public key
    // alone.
    EXPECT_EQ(base64Encode(crypto::sha256(*certificate)), identity.certificateSHA256);
}

TEST_F(NetnsPairingServerTest, OpensslWithTls12IsRefused) {
    const auto result = lan.exec(lan.peer(), {"openssl", "s_client", "-connect", target(), "-tls1_2"});
    EXPECT_NE(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("BEGIN CERTIFICATE"), std::string::npos) << result.output;
    // The alert shows that the version was the reason; a bare close or a timeout would also give a
    // failing exit code.
    EXPECT_NE(result.output.find("alert protocol version"), std::string::npos) << result.output;
}

TEST_F(NetnsPairingServerTest, DeviceClientPinsTheCertificate) {
    const auto reply = lan.runIn(lan.peer(), [&] {
        return PairingTLS::exchangeData(toBytes("join"), lan.host().address, server->port(),
                                        identity.certificateSHA256);
    });
    EXPECT_EQ(reply, toBytes("ok:join"));

    // A second identity yields a well-formed pin for a different certificate, so the failure comes
    // from the comparison and not from the argument checks, which report invalid.
    const std::string wrongPin = PairingIdentity::make().certificateSHA256;
    try {
        lan.runIn(lan.peer(), [&] {
            return PairingTLS::exchangeData(toBytes("join"), lan.host().address, server->port(), wrongPin);
        });
        FAIL() << "a wrong pin was accepted";
    } catch (const PairingError& error) {
        EXPECT_EQ(error.errorCase(), PairingErrorCase::unavailable);
    }
}

TEST_F(NetnsPairingServerTest, FifthIdleClientIsRefused) {
    // Every client gets an address of its own, so the total limit is what refuses the fifth and
    // not the limit of two per source.
    for (int i = 3; i <= 6; ++i) lan.addAddress(lan.peer(), "192.168.77." + std::to_string(i) + "/24");
    lan.runIn(lan.peer(), [&] {
        // The device has paired through the server once; strangers never take its last slot.
        ASSERT_EQ(
            PairingTLS::exchangeData(toBytes("join"), lan.host().address, server->port(), identity.certificateSHA256),
            toBytes("ok:join"));
        std::vector<std::unique_ptr<RawTlsClient>> idle;
        // Address .2 has just completed an exchange and .3 to .5 are strangers: three ordinary
        // slots and the kept one, four in all.
        for (int i = 2; i <= 5; ++i) {
            idle.push_back(std::make_unique<RawTlsClient>());
            ASSERT_TRUE(idle.back()->connect(lan.host().address, server->port(), "192.168.77." + std::to_string(i)));
        }
        // The kernel completes a connect before the server has admitted it, so the count is polled
        // for up to 5 s. The loop ends as soon as four are in, since a stranger silent for 2 s may
        // make way for the fifth.
        for (int i = 0; i < 500 && server->openConnections() < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(server->openConnections(), 4u);
        RawTlsClient fifth;
        // Connecting succeeds even for a refused client; the refusal shows only as the close that
        // follows.
        ASSERT_TRUE(fifth.connect(lan.host().address, server->port(), "192.168.77.6"));
        EXPECT_EQ(fifth.awaitRawClose(std::chrono::seconds(10)), Outcome::closed);
        EXPECT_FALSE(fifth.handshake());
        // The four are still served once one of them speaks.
        ASSERT_TRUE(idle[0]->handshake());
        ASSERT_TRUE(idle[0]->send(PairingTLS::frame(toBytes("x"))));
        EXPECT_EQ(idle[0]->readFrame(), toBytes("ok:x"));
    });
}

TEST_F(NetnsPairingServerTest, PeerOutsideTheSubnetIsRefused) {
    // Both ends join the second subnet so that the server's side has a route back to 192.168.78.2.
    // That address is private too, so it is the subnet comparison that refuses it.
    lan.addAddress(lan.host(), "192.168.78.1/24");
    lan.addAddress(lan.peer(), "192.168.78.2/24");
    lan.runIn(lan.peer(), [&] {
        RawTlsClient outside;
        ASSERT_TRUE(outside.connect(lan.host().address, server->port(), "192.168.78.2"));
        EXPECT_EQ(outside.awaitRawClose(std::chrono::seconds(10)), Outcome::closed);
        EXPECT_EQ(server->openConnections(), 0u);

        // The same server still serves an address inside the subnet: refusal and penalty apply to
        // the source, not to the listener.
        RawTlsClient inside;
        ASSERT_TRUE(inside.connect(lan.host().address, server->port(), lan.peer().address));
        ASSERT_TRUE(inside.handshake());
        ASSERT_TRUE(inside.send(PairingTLS::frame(toBytes("in"))));
        EXPECT_EQ(inside.readFrame(), toBytes("ok:in"));
    });
}

}  // namespace
}  // namespace tovrelin::pairing::transport
