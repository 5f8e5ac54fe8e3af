/*
 * Pins the wire shape and validation of pairing requests and replies, then drives one session
 * through its states by handing it requests directly, with no network. Time comes from a manual
 * clock: handle(), approve() and pending(id, uptime) take the uptime as an argument, while
 * pending() without arguments reads the clock itself, so a test can move one without the other.
 * The session tests depend on the order of their calls, since a join that is held, an approval or
 * a cancel changes what the same request gets next.
 */
#include "pairing/pairing_session.h"

#include <gtest/gtest.h>

#include "pairing/testing/pairing_test_fixtures.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing {
namespace {

using pairing::transport::PairingError;
using pairing::transport::PairingErrorCase;
using testing::newKeyLine;
using testing::validInvitation;
using testing::validRequest;
using Action = DirectPairingRequest::Action;
using State = DirectPairingReply::State;

DirectPairingReply failed(PairingErrorCase error) { return DirectPairingReply::failed(error); }
DirectPairingReply waiting() { return DirectPairingReply{State::waiting, std::nullopt, std::nullopt}; }

// Works on its own copy, so the token, requestID, key, name and kind stay those of the caller's
// request and the session still sees the same device.
DirectPairingRequest with(DirectPairingRequest request, Action action) {
    request.action = action;
    return request;
}

TEST(DirectPairingRequestTest, Validation) {
    ManualClock clock;
    // One invitation serves the whole table; validate() is given nothing but the request, so these
    // cases cover its own fields and not whether the token matches an invitation.
    const auto invitation = validInvitation(clock);
    struct Case {
        const char* what;
        std::function<void(DirectPairingRequest&)> change;
        bool valid;
    };
    // Kinds are compared with their exact case. The 31-byte token is proper base64 but one byte
    // short of the 32 that newToken() encodes, the name fails on a control character, and a key
    // line may not carry a trailing comment.
    const Case cases[] = {
        {"valid", [](auto&) {}, true},
        {"iPad", [](auto& r) { r.kind = "iPad"; }, true},
        {"version 2", [](auto& r) { r.version = 2; }, false},
        {"kind case", [](auto& r) { r.kind = "iphone"; }, false},
        {"kind other", [](auto& r) { r.kind = "Mac"; }, false},
        {"short token", [](auto& r) { r.token = base64Encode(Bytes(31, 1)); }, false},
        {"name", [](auto& r) { r.name = "Kim\t"; }, false},
        {"key", [](auto& r) { r.publicKey += " phone"; }, false},
    };
    for (const Case& c : cases) {
        // Starts from a valid request in every round, so a throw can only come from the one change
        // of this case.
        DirectPairingRequest request = validRequest(invitation);
        c.change(request);
        if (c.valid) {
            EXPECT_NO_THROW(request.validate()) << c.what;
        } else {
            EXPECT_THROW(request.validate(), PairingError) << c.what;
        }
    }
}

TEST(DirectPairingRequestTest, VerificationCode) {
    // The code is the first four digest bytes, read big-endian, modulo 1,000,000 and padded to six
    // digits. 0x00003039 is 12345 and gains a leading zero, and the fifth byte 0xFF has no effect;
    // 0xFFFFFFFF is 4294967295, which leaves 967295.
    EXPECT_EQ(DirectPairingRequest::verificationCode(Bytes{0x00, 0x00, 0x30, 0x39, 0xFF}), "012345");
    EXPECT_EQ(DirectPairingRequest::verificationCode(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), "967295");

    // Pinned: devices compute the same code from the same fields.
    DirectPairingRequest fixed = DirectPairingRequest::make(
        Action::join, base64Encode(Bytes(32, 0x11)), *Uuid::parse("6e8f0c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b"),
        "Kim's iPhone", "iPhone", pairing::transport::PairingSSH::publicKey(Bytes(32, 0x22)));
    // The id was parsed from lower case but enters the text in upper case. A device that hashed
    // the lower-case form would show another code, and the same goes for another field order or
    // separator.
    const std::string text = "tovrelin-direct-pairing-v1|" + fixed.token + "|6E8F0C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B|" +
                             fixed.publicKey + "|Kim's iPhone|iPhone";
    const std::string code = fixed.verificationCode();
    EXPECT_EQ(code, DirectPairingRequest::verificationCode(crypto::sha256(toBytes(text))));
    ASSERT_EQ(code.size(), 6u);

    // Every field that goes into the text is changed once, so dropping one from the digest would
    // make its case fail.
    const std::function<void(DirectPairingRequest&)> changes[] = {
        [](auto& r) { r.token = base64Encode(Bytes(32, 0x12)); },
        [](auto& r) { r.requestID = Uuid::random(); },
        [](auto& r) { r.publicKey = pairing::transport::PairingSSH::publicKey(Bytes(32, 0x23)); },
        [](auto& r) { r.name = "Kim's iPad"; },
        [](auto& r) { r.kind = "iPad"; },
    };
    for (const auto& change : changes) {
        DirectPairingRequest changed = fixed;
        change(changed);
        EXPECT_NE(changed.verificationCode(), code);
    }
    // The action stays out of the text, so the code the user compares does not change when the
    // device moves on from join to poll.
    DirectPairingRequest sameAction = fixed;
    sameAction.action = Action::poll;
    EXPECT_EQ(sameAction.verificationCode(), code);
}

TEST(DirectPairingRequestTest, JsonShapes) {
    ManualClock clock;
    const auto request = validRequest(validInvitation(clock));
    // The id is written through Uuid::string() and the action as a lower-case word; the round trip
    // through text then has to give back an equal request.
    const Json json = request.toJson();
    EXPECT_EQ(json["requestID"], request.requestID.string());
    EXPECT_EQ(json["action"], "join");
    EXPECT_EQ(DirectPairingRequest::fromJson(parseJson(writeJson(json))), request);
    // Each member is required. An empty object serves as the wrong type for all seven, as none of
    // them holds one.
    for (const char* member : {"version", "action", "token", "requestID", "name", "kind", "publicKey"}) {
        Json missing = json;
        missing.erase(member);
        EXPECT_THROW(DirectPairingRequest::fromJson(missing), JsonError) << member;
        Json mistyped = json;
        mistyped[member] = Json::object();
        EXPECT_THROW(DirectPairingRequest::fromJson(mistyped), JsonError) << member;
    }
    Json unknownAction = json;
    // Action names are matched with their case, so a near miss is a decoding error and not a join.
    unknownAction["action"] = "Join";
    EXPECT_THROW(DirectPairingRequest::fromJson(unknownAction), JsonError);

    // Comparing the written text also pins that an empty registration or error is left out rather
    // than written as null.
    EXPECT_EQ(writeJson(failed(PairingErrorCase::occupied).toJson()), R"({"error":"occupied","state":"failed"})");
    EXPECT_EQ(writeJson(waiting().toJson()), R"({"state":"waiting"})");
    EXPECT_EQ(DirectPairingReply::fromJson(parseJson(R"({"state":"failed","error":"expired"})")),
              failed(PairingErrorCase::expired));
    // An unknown error or state name makes decoding throw instead of being mapped to some default,
    // so a new name needs support on both sides.
    EXPECT_THROW(DirectPairingReply::fromJson(parseJson(R"({"state":"failed","error":"gone"})")), JsonError);
    EXPECT_THROW(DirectPairingReply::fromJson(parseJson(R"({"state":"done"})")), JsonError);
}

// GoogleTest builds a new fixture for each test, so a clock moved by one test does not reach the
// next.
class DirectPairingSessionTest : public ::testing::Test {
protected:
    // Must stay declared before the invitation: members are initialised in declaration order, and
    // the invitation takes its expiry from this clock.
    ManualClock clock;
    DirectPairingInvitation invitation = validInvitation(clock);
    double uptime() const { return clock.uptime(); }
};

TEST_F(DirectPairingSessionTest, DeadlineIsTheEarlierOfExpiryAndFiveMinutes) {
    // With 120 s left the invitation decides; with 305 s left the cap does, giving 300. The
    // equality holds because the manual clock stands still between the two uptime() calls.
    EXPECT_DOUBLE_EQ(DirectPairingSession(validInvitation(clock, 120), uptime(), clock).deadline(), uptime() + 120);
    EXPECT_DOUBLE_EQ(DirectPairingSession(validInvitation(clock, 305), uptime(), clock).deadline(), uptime() + 300);
    try {
        // With a lifetime of 0 the expiry equals the present moment, which already counts as
        // expired. The try block is there to check the error case as well as the throw.
        DirectPairingSession(validInvitation(clock, 0), uptime(), clock);
        ADD_FAILURE() << "an invitation expiring now made a session";
    } catch (const PairingError& error) {
        EXPECT_EQ(error.errorCase(), PairingErrorCase::expired);
    }
    DirectPairingSession session(invitation, uptime(), clock);
    // The deadline itself is outside the active range: active() asks for uptime < deadline.
    EXPECT_TRUE(session.active(session.deadline() - 0.001));
    EXPECT_FALSE(session.active(session.deadline()));
}

TEST_F(DirectPairingSessionTest, WalksJoinWaitingApprovedFinished) {
    DirectPairingSession session(invitation, uptime(), clock);
    // Both requests carry the invitation's token and differ in id and key, so b is refused below
    // because a is held, not because b is malformed.
    const DirectPairingRequest a = validRequest(invitation);
    const DirectPairingRequest b = validRequest(invitation);

    EXPECT_EQ(session.handle(a, uptime()), waiting());
    ASSERT_TRUE(session.pending().has_value());
    EXPECT_EQ(*session.pending(), a);
    EXPECT_EQ(session.handle(b, uptime()), failed(PairingErrorCase::occupied));
    EXPECT_EQ(session.handle(with(a, Action::poll), uptime()), waiting());
    EXPECT_EQ(session.handle(a, uptime()), waiting()) << "a repeated join is a poll";
    // An acknowledge ends the session only once there is a registration to acknowledge; before
    // that it is refused and the pairing can go on.
    EXPECT_EQ(session.handle(with(a, Action::acknowledge), uptime()), failed(PairingErrorCase::invalid));
    EXPECT_EQ(session.pending(), a) << "a early acknowledge keeps the request";

    const auto registration = testing::registrationFor(invitation, a.publicKey);
    // The registration fits a's key, so this throw comes from the id: approval must name the
    // request that is held.
    EXPECT_THROW(session.approve(b.requestID, registration, uptime()), PairingError);
    session.approve(a.requestID, registration, uptime());
    EXPECT_TRUE(session.approved());
    // After approval the two overloads differ: the one without arguments returns nothing, the one
    // with an id throws.
    EXPECT_FALSE(session.pending().has_value());
    EXPECT_THROW(session.pending(a.requestID, uptime()), PairingError);

    // Approval sends nothing by itself; the device receives the registration in the reply to its
    // next poll.
    const DirectPairingReply approved = session.handle(with(a, Action::poll), uptime());
    EXPECT_EQ(approved.state, State::approved);
    EXPECT_EQ(approved.registration, registration);
    EXPECT_FALSE(approved.error.has_value());

    EXPECT_EQ(session.handle(with(a, Action::acknowledge), uptime()),
              (DirectPairingReply{State::finished, std::nullopt, std::nullopt}));
    EXPECT_TRUE(session.terminal());
    // approved() just reports whether a registration is stored, so this shows that finishing also
    // drops it.
    EXPECT_FALSE(session.approved());
    // Once terminal, the session answers expired even to the device it had held.
    EXPECT_EQ(session.handle(with(a, Action::poll), uptime()), failed(PairingErrorCase::expired));
    EXPECT_THROW(session.approve(a.requestID, registration, uptime()), PairingError);
}

TEST_F(DirectPairingSessionTest, RefusalsLeaveTheSessionUnchanged) {
    DirectPairingSession session(invitation, uptime(), clock);
    const DirectPairingRequest a = validRequest(invitation);

    // Nothing held yet: poll and acknowledge are invalid and hold nothing.
    EXPECT_EQ(session.handle(with(a, Action::poll), uptime()), failed(PairingErrorCase::invalid));
    EXPECT_EQ(session.handle(with(a, Action::acknowledge), uptime()), failed(PairingErrorCase::invalid));
    EXPECT_FALSE(session.request().has_value());

    struct Case {
        const char* what;
        std::function<void(DirectPairingRequest&)> change;
        PairingErrorCase error;
    };
    // Each case breaks one thing in a join that would otherwise be held. A device that presents
    // the Mac's own host key as its key is refused too.
    const Case beforeJoin[] = {
        {"wrong token", [](auto& r) { r.token = testing::newToken(); }, PairingErrorCase::invalid},
        {"host key", [this](auto& r) { r.publicKey = invitation.hostPublicKey; }, PairingErrorCase::invalid},
        {"version", [](auto& r) { r.version = 2; }, PairingErrorCase::invalid},
        {"kind", [](auto& r) { r.kind = "IPHONE"; }, PairingErrorCase::invalid},
    };
    for (const Case& c : beforeJoin) {
        DirectPairingRequest request = a;
        c.change(request);
        EXPECT_EQ(session.handle(request, uptime()), failed(c.error)) << c.what;
        EXPECT_FALSE(session.request().has_value()) << c.what;
    }

    ASSERT_EQ(session.handle(a, uptime()), waiting());
    // The right token with any other field changed is occupied, since the held request is compared
    // as a whole and not by id alone. A wrong token still gives invalid, so the token is checked
    // before the session reveals that it is taken.
    const Case afterJoin[] = {
        {"other name", [](auto& r) { r.name = "Other"; }, PairingErrorCase::occupied},
        {"other kind", [](auto& r) { r.kind = "iPad"; }, PairingErrorCase::occupied},
        {"other key", [](auto& r) { r.publicKey = newKeyLine(); }, PairingErrorCase::occupied},
        {"other id", [](auto& r) { r.requestID = Uuid::random(); }, PairingErrorCase::occupied},
        {"wrong token", [](auto& r) { r.token = testing::newToken(); }, PairingErrorCase::invalid},
    };
    for (const Case& c : afterJoin) {
        DirectPairingRequest request = a;
        c.change(request);
        EXPECT_EQ(session.handle(request, uptime()), failed(c.error)) << c.what;
        // A refused request must not replace or alter the held one, or the user would approve a
        // device other than the one shown.
        EXPECT_EQ(session.request(), a) << c.what;
    }

    // A registration for another device key is refused and nothing is stored.
    EXPECT_THROW(session.approve(a.requestID, testing::registrationFor(invitation, newKeyLine()), uptime()),
                 PairingError);
    EXPECT_FALSE(session.approved());
}

TEST_F(DirectPairingSessionTest, DeadlineExpiryAndCancel) {
    DirectPairingSession session(invitation, uptime(), clock);
    const DirectPairingRequest a = validRequest(invitation);
    ASSERT_EQ(session.handle(a, uptime()), waiting());
    // The clock has not moved; the uptime passed in decides, and the deadline itself is already
    // too late.
    EXPECT_EQ(session.handle(a, session.deadline()), failed(PairingErrorCase::expired));
    EXPECT_THROW(session.pending(a.requestID, session.deadline()), PairingError);

    // The wall clock passing expiresAt ends it too, whatever the uptime says.
    clock.setWall(clock.wallSince1970() + 300);
    // The wall time now equals the invitation's expiry, 300 s after it was made, while the uptime
    // is still at its start, so only the wall time can give this result.
    EXPECT_EQ(session.handle(a, uptime()), failed(PairingErrorCase::expired));

    // The invitation is made anew because the fixture's has expired on the moved clock and would
    // throw in the constructor.
    DirectPairingSession other(validInvitation(clock), uptime(), clock);
    ASSERT_EQ(other.handle(a, uptime()).state, State::failed) << "the other invitation has another token";
    const DirectPairingRequest b = validRequest(other.invitation());
    ASSERT_EQ(other.handle(b, uptime()), waiting());
    // Cancelling drops a request that is already held: it is no longer pending, its device gets
    // expired and it cannot be approved any more.
    other.cancel();
    EXPECT_TRUE(other.terminal());
    EXPECT_FALSE(other.pending().has_value());
    EXPECT_EQ(other.handle(b, uptime()), failed(PairingErrorCase::expired));
    EXPECT_THROW(other.approve(b.requestID, testing::registrationFor(other.invitation(), b.publicKey), uptime()),
                 PairingError);
}

}  // namespace
}  // namespace tovrelin::pairing
