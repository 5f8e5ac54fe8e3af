/*
 * Covers the access rights and the registration that carries them. The registration tests share a
 * fixture holding one invitation and one device key, from which the helpers build matching
 * profiles and registrations. They then alter single fields to see whether construction, binding
 * or decoding refuses them, and with which error type.
 */
#include "pairing/mac_registration.h"

#include <gtest/gtest.h>

#include <set>

#include "pairing/testing/pairing_test_fixtures.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing {
namespace {

using pairing::transport::PairingError;
using testing::newKeyLine;
using testing::validInvitation;

// Checks the whole table of rights, and that text and value convert both ways for each case.
TEST(DirectDeviceAccessTest, RightsAndText) {
    struct Case {
        DirectDeviceAccess access;
        const char* text;
        bool screen, control, terminal;
    };
    const Case cases[] = {
        {DirectDeviceAccess::full, "full", true, true, true},
        {DirectDeviceAccess::screenControl, "screenControl", true, true, false},
        {DirectDeviceAccess::screenView, "screenView", true, false, false},
        {DirectDeviceAccess::paused, "paused", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.access.text(), c.text);
        EXPECT_EQ(DirectDeviceAccess::fromText(c.text), c.access);
        EXPECT_EQ(c.access.screen(), c.screen) << c.text;
        EXPECT_EQ(c.access.control(), c.control) << c.text;
        EXPECT_EQ(c.access.terminal(), c.terminal) << c.text;
    }
    // Near misses in letter case must give nothing, as must the empty text; neither may fall back
    // to some case.
    for (const char* text : {"ScreenControl", "screencontrol", "FULL", "", "none"}) {
        EXPECT_FALSE(DirectDeviceAccess::fromText(text).has_value()) << text;
    }
    // The set drops equal values, so a case listed twice in allCases would leave fewer than four.
    const std::set<DirectDeviceAccess> all(DirectDeviceAccess::allCases.begin(), DirectDeviceAccess::allCases.end());
    EXPECT_EQ(all.size(), 4u);
}

class DirectMacRegistrationTest : public ::testing::Test {
protected:
    // Must stay above invitation: members are initialised in declaration order, and the invitation
    // is made from this clock.
    ManualClock clock;
    DirectPairingInvitation invitation = validInvitation(clock);
    std::string deviceKey = newKeyLine();
};

TEST_F(DirectMacRegistrationTest, ConstructionValidates) {
    const auto profile = testing::profileFor(invitation, deviceKey);
    // 1023 is the highest port refused; the local port has to be 1024 or above.
    EXPECT_THROW(DirectMacRegistration::make(invitation.name, Uuid::random(), profile, invitation.host, 1023,
                                             DirectDeviceAccess::full),
                 PairingError);
    EXPECT_THROW(DirectMacRegistration::make(invitation.name, Uuid::random(), profile, "100.64.0.1", 2222,
                                             DirectDeviceAccess::full),
                 PairingError);
    EXPECT_THROW(DirectMacRegistration::make("", Uuid::random(), profile, invitation.host, 2222, std::nullopt),
                 PairingError);
    // The other arguments are acceptable, so the error must come from the profile, and its own
    // type shows that it passes through make untranslated.
    DirectMacProfile broken = profile;
    broken.port = 0;
    EXPECT_THROW(
        DirectMacRegistration::make(invitation.name, Uuid::random(), broken, invitation.host, 2222, std::nullopt),
        DirectMacProfileError);
}

TEST_F(DirectMacRegistrationTest, BindingToInvitationAndDevice) {
    const DirectMacRegistration good = testing::registrationFor(invitation, deviceKey);
    EXPECT_NO_THROW(good.validate(invitation, deviceKey));
    EXPECT_EQ(good.id(), invitation.macID);

    struct Case {
        const char* what;
        std::function<void(DirectMacRegistration&)> change;
    };
    // A well-formed key that differs from both keys in use, so the two key cases fail on the
    // comparison and not on key syntax.
    const std::string otherKey = newKeyLine();
    const Case cases[] = {
        {"other device key", [&](auto& r) { r.profile.devicePublicKey = otherKey; }},
        {"other mac", [](auto& r) { r.profile.macID = Uuid::random(); }},
        {"other user", [](auto& r) { r.profile.username = "bob"; }},
        {"other host key", [&](auto& r) { r.profile.hostPublicKey = otherKey; }},
        {"other local host", [](auto& r) { r.localHost = "192.168.1.24"; }},
        {"other name", [](auto& r) { r.name = "Other Mac"; }},
    };
    for (const Case& c : cases) {
        DirectMacRegistration registration = good;
        c.change(registration);
        EXPECT_THROW(registration.validate(invitation, deviceKey), PairingError) << c.what;
    }
    // The SSH port belongs to the front door, not the pairing server: not compared.
    DirectMacRegistration otherPort = good;
    otherPort.localPort = 4022;
    EXPECT_NO_THROW(otherPort.validate(invitation, deviceKey));
}

TEST_F(DirectMacRegistrationTest, LocalAndRemoteProfiles) {
    // An outside address and port that differ from the LAN pair, so a mix-up between the two
    // profiles would show.
    const auto outside = testing::profileFor(invitation, deviceKey, "203.0.113.7", 40022);
    const auto registration = DirectMacRegistration::make(invitation.name, Uuid::random(), outside, invitation.host,
                                                          2222, DirectDeviceAccess::screenView);
    EXPECT_TRUE(registration.remoteAvailable());
    EXPECT_EQ(registration.connectionProfile(false), outside);
    // The local profile swaps in the LAN host and port and keeps the account and keys, so the
    // device authenticates the same way on both routes.
    const DirectMacProfile local = registration.connectionProfile(true);
    EXPECT_EQ(local.host, invitation.host);
    EXPECT_EQ(local.port, 2222);
    EXPECT_EQ(local.devicePublicKey, deviceKey);
    // By default the helper's profile points at the LAN address itself, which doesn't count as
    // remote.
    EXPECT_FALSE(testing::registrationFor(invitation, deviceKey).remoteAvailable());
}

TEST_F(DirectMacRegistrationTest, Json) {
    const DirectMacRegistration registration =
        testing::registrationFor(invitation, deviceKey, DirectDeviceAccess::paused);
    const Json json = registration.toJson();
    EXPECT_EQ(json["access"], "paused");
    // Goes through written text and back, so the number and string forms are tested along with the
    // members.
    EXPECT_EQ(DirectMacRegistration::fromJson(parseJson(writeJson(json))), registration);

    // A registration without access has to decode, pass the binding check and be written again
    // without the member, so an absent right never turns into a granted one.
    Json withoutAccess = json;
    withoutAccess.erase("access");
    const auto decoded = DirectMacRegistration::fromJson(withoutAccess);
    EXPECT_FALSE(decoded.access.has_value());
    EXPECT_NO_THROW(decoded.validate(invitation, deviceKey));
    EXPECT_FALSE(DirectMacRegistration{decoded}.toJson().contains("access"));

    Json badAccess = json;
    // Differs from the valid text by its capital letter alone.
    badAccess["access"] = "Paused";
    EXPECT_THROW(DirectMacRegistration::fromJson(badAccess), JsonError);
    Json badProfile = json;
    // Port 0 is within the reader's range, so the refusal comes from the validation inside the
    // profile's own decoding.
    badProfile["profile"]["port"] = 0;
    EXPECT_THROW(DirectMacRegistration::fromJson(badProfile), DirectMacProfileError);
}

}  // namespace
}  // namespace tovrelin::pairing
