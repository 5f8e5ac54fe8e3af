#include "ssh_access/ssh_admission.h"

#include <deque>
#include <map>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace tovrelin::ssh_access {
namespace {

TEST(DirectSSHAdmissionPolicyTest, SourceTextAndClockAreChecked) {
    DirectSSHAdmissionPolicy policy;
    EXPECT_FALSE(policy.admit("", Uuid::random(), 1));
    EXPECT_TRUE(policy.admit(std::string(128, 'a'), Uuid::random(), 1));
    EXPECT_FALSE(policy.admit(std::string(129, 'b'), Uuid::random(), 1));
    std::string wide;
    for (int i = 0; i < 43; ++i) wide += "\u20AC";  // 43 characters, 129 bytes
    EXPECT_FALSE(policy.admit(wide, Uuid::random(), 1));
    EXPECT_EQ(policy.sources().size(), 1u);

    // Not even the pruning of idle sources happens for a bad clock value.
    EXPECT_FALSE(policy.admit("10.0.0.2", Uuid::random(), std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(policy.admit("10.0.0.2", Uuid::random(), std::numeric_limits<double>::quiet_NaN()));
    policy.release(policy.connections().begin()->first);
    EXPECT_FALSE(policy.admit("", Uuid::random(), 1000));
    EXPECT_EQ(policy.sources().size(), 1u);
}

TEST(DirectSSHAdmissionPolicyTest, HeldIdAndFullTableAreRefusedBeforeTouchingSources) {
    DirectSSHAdmissionPolicy policy;
    const Uuid id = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.2", id, 1));
    policy.markAuthenticated(id);
    EXPECT_FALSE(policy.admit("10.0.0.3", id, 1));
    EXPECT_EQ(policy.connections().at(id).source, "10.0.0.2");
    EXPECT_TRUE(policy.connections().at(id).authenticated);

    for (int i = 0; i < 7; ++i) {
        const Uuid next = Uuid::random();
        ASSERT_TRUE(policy.admit("10.0.1." + std::to_string(i), next, 1)) << i;
        policy.markAuthenticated(next);
    }
    const auto before = policy.sources();
    EXPECT_FALSE(policy.admit("10.0.2.1", Uuid::random(), 500));
    EXPECT_EQ(policy.sources().size(), before.size());
    EXPECT_FALSE(policy.sources().contains("10.0.2.1"));
}

TEST(DirectSSHAdmissionPolicyTest, TokenBucketRefillsOnePerFiveSeconds) {
    DirectSSHAdmissionPolicy policy;
    auto attempt = [&](double now) {
        const Uuid id = Uuid::random();
        const bool admitted = policy.admit("10.0.0.2", id, now);
        policy.release(id);
        return admitted;
    };
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempt(100)) << i;
    EXPECT_FALSE(attempt(100));
    EXPECT_EQ(policy.sources().at("10.0.0.2").lastUsed, 100);
    EXPECT_FALSE(attempt(104.9));
    EXPECT_EQ(policy.sources().at("10.0.0.2").lastUsed, 104.9);
    EXPECT_TRUE(attempt(105));
    EXPECT_FALSE(attempt(105));
    EXPECT_NEAR(policy.sources().at("10.0.0.2").tokens, 0, 1e-9);
    // 40 s after the bucket ran dry it is full again: 8 admissions, then a refusal.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempt(145)) << i;
    EXPECT_FALSE(attempt(145));
}

TEST(DirectSSHAdmissionPolicyTest, ClockGoingBackAddsNothing) {
    DirectSSHAdmissionPolicy policy;
    const Uuid id = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.2", id, 100));
    policy.release(id);
    ASSERT_TRUE(policy.admit("10.0.0.2", Uuid::random(), 50));
    const auto& source = policy.sources().at("10.0.0.2");
    EXPECT_EQ(source.updated, 100);
    EXPECT_EQ(source.lastUsed, 100);
    EXPECT_EQ(source.tokens, 6);
}

TEST(DirectSSHAdmissionPolicyTest, UnauthenticatedLimitsPerSourceAndInAll) {
    DirectSSHAdmissionPolicy policy;
    const Uuid first = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.2", first, 1));
    ASSERT_TRUE(policy.admit("10.0.0.2", Uuid::random(), 1));
    EXPECT_FALSE(policy.admit("10.0.0.2", Uuid::random(), 1));
    policy.markAuthenticated(first);
    EXPECT_TRUE(policy.admit("10.0.0.2", Uuid::random(), 1));

    // Four waiting logins in all (two sources here, two each would be the cap) block everyone.
    ASSERT_TRUE(policy.admit("10.0.0.3", Uuid::random(), 1));
    ASSERT_TRUE(policy.admit("10.0.0.4", Uuid::random(), 1));
    EXPECT_FALSE(policy.admit("10.0.0.5", Uuid::random(), 1));
    ASSERT_TRUE(policy.sources().contains("10.0.0.5"));
    EXPECT_EQ(policy.sources().at("10.0.0.5").tokens, 8);
}

TEST(DirectSSHAdmissionPolicyTest, FourConnectionsPerSource) {
    DirectSSHAdmissionPolicy policy;
    for (int i = 0; i < 4; ++i) {
        const Uuid id = Uuid::random();
        ASSERT_TRUE(policy.admit("10.0.0.2", id, 1)) << i;
        policy.markAuthenticated(id);
    }
    EXPECT_FALSE(policy.admit("10.0.0.2", Uuid::random(), 1));
    EXPECT_TRUE(policy.admit("10.0.0.3", Uuid::random(), 1));
}

TEST(DirectSSHAdmissionPolicyTest, IdleSourcesAreForgottenAfter120Seconds) {
    DirectSSHAdmissionPolicy policy;
    auto attempt = [&](const char* source, double now) {
        const Uuid id = Uuid::random();
        const bool admitted = policy.admit(source, id, now);
        policy.release(id);
        return admitted;
    };
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(attempt("10.0.0.2", 0));
    ASSERT_TRUE(attempt("10.0.0.3", 119.9));
    EXPECT_TRUE(policy.sources().contains("10.0.0.2"));
    // Any attempt that gets past the first checks ages the table, a refused one too.
    const Uuid held = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.4", held, 120));
    EXPECT_FALSE(policy.sources().contains("10.0.0.2"));
    EXPECT_TRUE(policy.sources().contains("10.0.0.3"));
    // Back after being forgotten: a full bucket again.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempt("10.0.0.2", 120)) << i;
    EXPECT_FALSE(attempt("10.0.0.2", 120));
}

TEST(DirectSSHAdmissionPolicyTest, EvictsTheLeastRecentlyUsedIdleSource) {
    DirectSSHAdmissionPolicy policy(4);
    const Uuid held = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.1", held, 1));
    policy.markAuthenticated(held);
    for (int i = 2; i <= 4; ++i) {
        const Uuid id = Uuid::random();
        ASSERT_TRUE(policy.admit("10.0.0." + std::to_string(i), id, i));
        policy.release(id);
    }
    ASSERT_TRUE(policy.admit("10.0.0.9", Uuid::random(), 10));
    EXPECT_TRUE(policy.sources().contains("10.0.0.1"));  // held: never evicted, although the oldest
    EXPECT_FALSE(policy.sources().contains("10.0.0.2"));
    EXPECT_TRUE(policy.sources().contains("10.0.0.3"));
    EXPECT_EQ(policy.sources().at("10.0.0.9").tokens, 7);

    DirectSSHAdmissionPolicy busy(2);
    ASSERT_TRUE(busy.admit("10.0.0.1", Uuid::random(), 1));
    ASSERT_TRUE(busy.admit("10.0.0.2", Uuid::random(), 1));
    EXPECT_FALSE(busy.admit("10.0.0.3", Uuid::random(), 1));
    EXPECT_EQ(busy.sources().size(), 2u);
}

TEST(DirectSSHAdmissionPolicyTest, ReleaseAndMarkOfUnknownIdsChangeNothing) {
    DirectSSHAdmissionPolicy policy;
    const Uuid id = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.2", id, 1));
    policy.release(Uuid::random());
    policy.markAuthenticated(Uuid::random());
    EXPECT_EQ(policy.connections().size(), 1u);
    EXPECT_FALSE(policy.connections().at(id).authenticated);
    policy.release(id);
    policy.release(id);
    EXPECT_TRUE(policy.connections().empty());
    EXPECT_EQ(policy.sources().at("10.0.0.2").tokens, 7);
}

using Decision = DirectSSHAdmissionPolicy::Decision;
using Door = DirectSSHAdmissionPolicy::Door;

// One connection from `source` at `now` that ends without a login; its admission decision.
Decision failedAttempt(DirectSSHAdmissionPolicy& policy, const std::string& source, double now) {
    const Uuid id = Uuid::random();
    const Decision decision = policy.decide(source, id, now, Door::lan);
    policy.releaseFailed(id, now);
    return decision;
}

TEST(DirectSSHAdmissionPolicyTest, ConnectionsEndingWithoutLoginPenaliseTheirSource) {
    DirectSSHAdmissionPolicy policy;
    // A stranger's failures accrue (2 + 4 + 8 s) without a refusal; the fourth passes the threshold
    // and the source waits out all it accrued before its next connection is even considered.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(failedAttempt(policy, "10.0.0.2", 10), Decision::admitted) << i;
    const Uuid last = Uuid::random();
    ASSERT_EQ(policy.decide("10.0.0.2", last, 10, Door::lan), Decision::admitted);
    EXPECT_EQ(policy.releaseFailed(last, 10), 30);
    const double tokens = policy.sources().at("10.0.0.2").tokens;
    EXPECT_EQ(policy.decide("10.0.0.2", Uuid::random(), 39.9, Door::lan), Decision::penalised);
    // Refused before it takes a slot or a token, and without touching its bucket.
    EXPECT_EQ(policy.sources().at("10.0.0.2").tokens, tokens);
    EXPECT_TRUE(policy.connections().empty());
    const Uuid probe = Uuid::random();
    EXPECT_EQ(policy.decide("10.0.0.2", probe, 40, Door::lan), Decision::admitted);
    policy.release(probe);  // the host closing it is no failure of the client

    // Each failure after that costs twice the one before, up to five minutes.
    double now = 100;
    for (int i = 0; i < 12; ++i) {
        now = policy.penalties().entries().at("10.0.0.2").until;
        failedAttempt(policy, "10.0.0.2", now);
    }
    EXPECT_EQ(policy.penalties().entries().at("10.0.0.2").until - now, 300);

    // A successful login clears the source at once.
    const Uuid login = Uuid::random();
    ASSERT_EQ(policy.decide("10.0.0.4", login, now, Door::lan), Decision::admitted);
    failedAttempt(policy, "10.0.0.4", now + 2);
    policy.markAuthenticated(login);
    EXPECT_EQ(policy.decide("10.0.0.4", Uuid::random(), now + 2, Door::lan), Decision::admitted);
    EXPECT_FALSE(policy.penalties().entries().contains("10.0.0.4"));
}

TEST(DirectSSHAdmissionPolicyTest, StrangerBehindADevicesAddressDoesNotLockTheDeviceOut) {
    // One address for a paired phone and a stranger (carrier-grade NAT, a router that rewrites
    // forwarded connections). The stranger opens a silent connection every 20 s that runs into its
    // login deadline; the phone connects a second after every fourth of those failures.
    const std::string shared = "198.51.100.7";
    DirectSSHAdmissionPolicy policy;
    const Uuid first = Uuid::random();
    ASSERT_TRUE(policy.admit(shared, first, 0));
    policy.markAuthenticated(first, 0);
    policy.release(first, 1);
    int refused = 0;
    for (int i = 0; i < 10; ++i) {
        const double at = 5 + 20 * i;
        const Uuid stranger = Uuid::random();
        ASSERT_EQ(policy.decide(shared, stranger, at, Door::outside), Decision::admitted) << i;
        policy.releaseFailed(stranger, at + 8);
        EXPECT_TRUE(policy.proven(shared)) << "a stranger's failure took the device's mark, " << i;
        if (i % 4 != 0) continue;
        const Uuid phone = Uuid::random();
        if (policy.decide(shared, phone, at + 9, Door::outside) != Decision::admitted) {
            ++refused;
            continue;
        }
        policy.markAuthenticated(phone, at + 9.5);
        policy.release(phone, at + 12);
    }
    EXPECT_EQ(refused, 0);

    // Hammered from that address, it runs into the address's token bucket, never into a penalty.
    double now = 300;
    for (int i = 0; i < 40; ++i) {
        const Uuid id = Uuid::random();
        const Decision decision = policy.decide(shared, id, now, Door::outside);
        EXPECT_NE(decision, Decision::penalised) << i;
        if (decision == Decision::admitted) {
            EXPECT_EQ(policy.releaseFailed(id, now), std::nullopt) << i;
        }
        now += 0.5;
    }
    EXPECT_FALSE(policy.penalties().penalised(shared, now));

    // Hammered with garbage through a door that tells what its clients send, the address's last
    // token stays for the device's client, which greets: it gets in every time.
    int phoneRefused = 0;
    for (int i = 0; i < 400; ++i, now += 0.05) {
        const Uuid id = Uuid::random();
        const bool phone = i % 90 == 89;
        const ClientGreeting sent = phone ? ClientGreeting::ssh : ClientGreeting::other;
        const Decision decision = policy.decide(
            shared, id, now, DirectSSHAdmissionPolicy::Arrival{Door::outside, true, [sent] { return sent; }});
        if (phone && decision != Decision::admitted) ++phoneRefused;
        if (decision != Decision::admitted) continue;
        if (phone) {
            policy.markAuthenticated(id, now);
            policy.release(id, now);
        } else {
            policy.releaseFailed(id, now);
        }
    }
    EXPECT_EQ(phoneRefused, 0);

    // A day after its last login the address is a stranger's again.
    EXPECT_TRUE(policy.proven(shared));
    policy.decide("192.0.2.99", Uuid::random(), now + DirectSSHAdmissionPolicy::kProvenSeconds, Door::lan);
    EXPECT_FALSE(policy.proven(shared));
}

TEST(DirectSSHAdmissionPolicyTest, PenaltyIsForgottenAfterAQuietSpellAndOnlyClientFailuresCount) {
    DirectSSHAdmissionPolicy policy;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(failedAttempt(policy, "10.0.0.2", 0), Decision::admitted);
    EXPECT_EQ(policy.decide("10.0.0.2", Uuid::random(), 29.9, Door::lan), Decision::penalised);
    // Quiet for the whole spell after the penalty ran out: the same four failures cost the same.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(failedAttempt(policy, "10.0.0.2", 30 + 120), Decision::admitted);
    EXPECT_EQ(policy.decide("10.0.0.2", Uuid::random(), 150 + 29.9, Door::lan), Decision::penalised);
    EXPECT_EQ(policy.decide("10.0.0.2", Uuid::random(), 150 + 30, Door::lan), Decision::admitted);

    // Released by the host, or after a login: no penalty.
    DirectSSHAdmissionPolicy other;
    const Uuid closedByHost = Uuid::random();
    ASSERT_TRUE(other.admit("10.0.0.5", closedByHost, 1));
    other.release(closedByHost);
    const Uuid loggedIn = Uuid::random();
    ASSERT_TRUE(other.admit("10.0.0.5", loggedIn, 1));
    other.markAuthenticated(loggedIn);
    EXPECT_EQ(other.releaseFailed(loggedIn, 1), std::nullopt);
    EXPECT_EQ(other.releaseFailed(Uuid::random(), 1), std::nullopt);
    EXPECT_TRUE(other.penalties().entries().empty());
    EXPECT_TRUE(other.admit("10.0.0.5", Uuid::random(), 1));
}

void deviceLoggedIn(DirectSSHAdmissionPolicy& policy, const std::string& source, double at);

TEST(DirectSSHAdmissionPolicyTest, OutsideAndPenalisedSourcesNeverHoldEveryWaitingSlot) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Door>> holders;  // waiting connections taken first
        std::pair<std::string, Door> next;
        bool admitted;
        bool nextIsDevice = false;  // a key logged in from `next` before
    };
    const Case cases[] = {
        {"two outside sources hold their share",
         {{"203.0.113.1", Door::outside}, {"203.0.113.2", Door::outside}},
         {"203.0.113.3", Door::outside},
         false},
        {"an outside device's address gets the reserve too",
         {{"203.0.113.1", Door::outside}, {"203.0.113.2", Door::outside}},
         {"203.0.113.3", Door::outside},
         true,
         true},
        {"the LAN still gets the reserve",
         {{"203.0.113.1", Door::outside}, {"203.0.113.2", Door::outside}},
         {"10.0.0.9", Door::lan},
         true},
        {"a penalised LAN source counts with outside ones",
         {{"203.0.113.1", Door::outside}, {"10.0.0.7", Door::lan}},
         {"203.0.113.2", Door::outside},
         false},
        {"outside may join clean LAN connections",
         {{"10.0.0.8", Door::lan}, {"10.0.0.9", Door::lan}},
         {"203.0.113.1", Door::outside},
         true},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        // 10.0.0.7 failed a while ago: penalty served, still remembered.
        ASSERT_EQ(failedAttempt(policy, "10.0.0.7", 0), Decision::admitted);
        if (c.nextIsDevice) deviceLoggedIn(policy, c.next.first, 0);
        for (const auto& [source, door] : c.holders) {
            ASSERT_EQ(policy.decide(source, Uuid::random(), 10, door), Decision::admitted) << c.name << " " << source;
        }
        EXPECT_EQ(policy.decide(c.next.first, Uuid::random(), 10, c.next.second) == Decision::admitted, c.admitted)
            << c.name;
    }

    // Outside sources can fill two slots, never the last two: LAN devices keep them.
    DirectSSHAdmissionPolicy policy;
    for (int i = 1; i <= 8; ++i) policy.decide("203.0.113." + std::to_string(i), Uuid::random(), 1, Door::outside);
    EXPECT_EQ(policy.connections().size(), 2u);
    EXPECT_TRUE(policy.admit("10.0.0.2", Uuid::random(), 1));
    EXPECT_TRUE(policy.admit("10.0.0.3", Uuid::random(), 1));
    EXPECT_FALSE(policy.admit("10.0.0.4", Uuid::random(), 1));  // four waiting in all, as before
}

TEST(DirectSSHAdmissionPolicyTest, StrangerFindingTheWaitingSlotsTakenIsPenalisedADeviceThatLoggedInIsNot) {
    DirectSSHAdmissionPolicy policy;
    const Uuid device = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.20", device, 1));
    policy.markAuthenticated(device);
    policy.release(device);
    EXPECT_TRUE(policy.proven("10.0.0.20"));
    for (const char* source : {"10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3"}) {
        ASSERT_TRUE(policy.admit(source, Uuid::random(), 1)) << source;
    }
    std::optional<double> penalty;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(policy.decide("10.0.0.4", Uuid::random(), 1, Door::lan, &penalty), Decision::refused);
        EXPECT_EQ(penalty, std::nullopt);
    }
    EXPECT_EQ(policy.decide("10.0.0.4", Uuid::random(), 1, Door::lan, &penalty), Decision::refused);
    EXPECT_EQ(penalty, 30);
    EXPECT_EQ(policy.decide("10.0.0.4", Uuid::random(), 2, Door::lan), Decision::penalised);
    penalty.reset();
    EXPECT_EQ(policy.decide("10.0.0.20", Uuid::random(), 1, Door::lan, &penalty), Decision::refused);
    EXPECT_EQ(penalty, std::nullopt);
    EXPECT_FALSE(policy.penalties().entries().contains("10.0.0.20"));
    // Refused for its own bucket is no queueing: no penalty.
    DirectSSHAdmissionPolicy hasty;
    for (int i = 0; i < 8; ++i) {
        const Uuid id = Uuid::random();
        ASSERT_TRUE(hasty.admit("10.0.0.5", id, 1));
        hasty.release(id);
    }
    EXPECT_EQ(hasty.decide("10.0.0.5", Uuid::random(), 1, Door::lan), Decision::refused);
    EXPECT_TRUE(hasty.penalties().entries().empty());
}

TEST(DirectSSHAdmissionPolicyTest, PenaltyTableStaysBounded) {
    DirectSSHAdmissionPolicy policy(4);
    for (int i = 0; i < 40; ++i) {
        const std::string source = "203.0.113." + std::to_string(i);
        const Uuid id = Uuid::random();
        ASSERT_EQ(policy.decide(source, id, i, Door::outside), Decision::admitted) << i;
        policy.releaseFailed(id, i);
        EXPECT_LE(policy.penalties().entries().size(), 4u);
    }
    // The newest penalties are the ones kept.
    EXPECT_TRUE(policy.penalties().entries().contains("203.0.113.39"));
    EXPECT_FALSE(policy.penalties().entries().contains("203.0.113.0"));
}

// Four strangers' connections waiting for their login: every shared waiting slot taken.
void fillWaitingSlots(DirectSSHAdmissionPolicy& policy, std::vector<Uuid>& held, double now = 1) {
    for (const char* source : {"10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3"}) {
        held.push_back(Uuid::random());
        ASSERT_EQ(policy.decide(source, held.back(), now, Door::lan), Decision::admitted) << source;
    }
}

Decision waitFor(DirectSSHAdmissionPolicy& policy, const std::string& source, const Uuid& id, double now = 1,
                 Door door = Door::lan) {
    return policy.decide(source, id, now, door, nullptr, true);
}

TEST(DirectSSHAdmissionLineTest, ConnectionFindingTheSlotsFullWaitsAndIsServedInArrivalOrder) {
    DirectSSHAdmissionPolicy policy;
    std::vector<Uuid> held;
    fillWaitingSlots(policy, held);
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    EXPECT_EQ(waitFor(policy, "10.0.0.10", first), Decision::waiting);
    EXPECT_EQ(waitFor(policy, "10.0.0.11", second), Decision::waiting);
    // Waiting costs no token and no penalty, and no slot is taken beyond the limits.
    EXPECT_EQ(policy.sources().at("10.0.0.10").tokens, 8);
    EXPECT_TRUE(policy.penalties().entries().empty());
    EXPECT_EQ(policy.connections().size(), 4u);
    EXPECT_TRUE(policy.takeServed().empty());

    // Each way a waiting slot frees serves the line: a login, a failure, a release by the host.
    policy.markAuthenticated(held[0], 2);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{first, Decision::admitted}}));
    EXPECT_FALSE(policy.connections().at(first).authenticated);
    EXPECT_EQ(policy.sources().at("10.0.0.10").tokens, 7);
    const Uuid third = Uuid::random();
    EXPECT_EQ(waitFor(policy, "10.0.0.12", third, 2), Decision::waiting);
    policy.release(held[1], 2);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{second, Decision::admitted}}));
    policy.releaseFailed(held[2], 2);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{third, Decision::admitted}}));
    EXPECT_TRUE(policy.line().empty());

    // Released while waiting (its wait ran out): gone from the line, nothing served, nothing struck.
    const Uuid late = Uuid::random();
    ASSERT_EQ(waitFor(policy, "10.0.0.13", late, 2), Decision::waiting);
    policy.release(late, 3);
    EXPECT_TRUE(policy.line().empty());
    EXPECT_FALSE(policy.penalties().entries().contains("10.0.0.13"));
    policy.release(held[3], 3);
    EXPECT_TRUE(policy.takeServed().empty());
    EXPECT_FALSE(policy.connections().contains(late));

    // Without leave to wait, the old answer: refused at once.
    std::vector<Uuid> more;
    DirectSSHAdmissionPolicy full;
    fillWaitingSlots(full, more);
    EXPECT_EQ(full.decide("10.0.0.10", Uuid::random(), 1, Door::lan), Decision::refused);
    EXPECT_TRUE(full.line().empty());
}

TEST(DirectSSHAdmissionLineTest, NinthConnectionWaitsForOneOfTheEightToEnd) {
    DirectSSHAdmissionPolicy policy;
    std::vector<Uuid> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(Uuid::random());
        ASSERT_TRUE(policy.admit("10.0.1." + std::to_string(i), held.back(), 1));
        policy.markAuthenticated(held.back(), 1);
    }
    const Uuid ninth = Uuid::random();
    ASSERT_EQ(waitFor(policy, "10.0.0.9", ninth), Decision::waiting);
    EXPECT_EQ(policy.connections().size(), 8u);
    policy.release(held[5], 2);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{ninth, Decision::admitted}}));
    EXPECT_EQ(policy.connections().size(), 8u);
}

TEST(DirectSSHAdmissionLineTest, LineIsBoundedInAllPerSourceAndForOutsideSources) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Door>> waiting;  // joined first, in this order
        std::pair<std::string, Door> next;
        bool waits;
    };
    auto many = [](const std::string& prefix, int count, Door door) {
        std::vector<std::pair<std::string, Door>> list;
        for (int i = 0; i < count; ++i) list.emplace_back(prefix + std::to_string(i / 2), door);  // two each
        return list;
    };
    const Case cases[] = {
        {"a source's share is two", many("10.0.5.", 2, Door::lan), {"10.0.5.0", Door::lan}, false},
        {"another source still joins", many("10.0.5.", 2, Door::lan), {"10.0.6.1", Door::lan}, true},
        {"48 in all", many("10.0.5.", 48, Door::lan), {"10.0.6.1", Door::lan}, false},
        {"outside sources hold at most eight",
         many("203.0.113.", 8, Door::outside),
         {"203.0.114.1", Door::outside},
         false},
        {"the LAN keeps the rest", many("203.0.113.", 8, Door::outside), {"10.0.6.1", Door::lan}, true},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        std::vector<Uuid> held;
        fillWaitingSlots(policy, held);
        for (const auto& [source, door] : c.waiting) {
            ASSERT_EQ(waitFor(policy, source, Uuid::random(), 1, door), Decision::waiting) << c.name << " " << source;
        }
        EXPECT_EQ(waitFor(policy, c.next.first, Uuid::random(), 1, c.next.second) == Decision::waiting, c.waits)
            << c.name;
        EXPECT_LE(policy.line().size(), DirectSSHAdmissionPolicy::kMaximumWaiting) << c.name;
    }

    // A stranger pushing past its share is refused and penalised, and its place in line goes
    // with it; a device that has logged in before is only refused.
    DirectSSHAdmissionPolicy policy;
    const Uuid device = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.20", device, 1));
    policy.markAuthenticated(device, 1);
    policy.release(device, 1);
    // The stranger has failed before: this refusal takes what it accrued past the threshold.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(failedAttempt(policy, "10.0.0.5", 0), Decision::admitted);
    std::vector<Uuid> held;
    fillWaitingSlots(policy, held);
    std::vector<std::string> waiting(2, "10.0.0.5");
    waiting.resize(2 + DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice, "10.0.0.20");  // a device's is larger
    for (const auto& source : waiting) {
        ASSERT_EQ(waitFor(policy, source, Uuid::random()), Decision::waiting) << source;
    }
    std::optional<double> penalty;
    EXPECT_EQ(policy.decide("10.0.0.5", Uuid::random(), 1, Door::lan, &penalty, true), Decision::refused);
    EXPECT_EQ(penalty, 29);
    const auto served = policy.takeServed();
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0].second, Decision::penalised);
    EXPECT_EQ(served[1].second, Decision::penalised);
    // A device's address at its share, none of its waiters known to have sent nothing: those in
    // line keep their turn and the newcomer is refused, never penalised.
    penalty.reset();
    EXPECT_EQ(policy.decide("10.0.0.20", Uuid::random(), 1, Door::lan, &penalty, true), Decision::refused);
    EXPECT_EQ(penalty, std::nullopt);
    EXPECT_EQ(policy.line().size(), DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice);
}

TEST(DirectSSHAdmissionLineTest, OneSourceCannotStarveTheOthers) {
    DirectSSHAdmissionPolicy policy;
    std::vector<Uuid> held;
    fillWaitingSlots(policy, held);
    // A busy source keeps asking; a quiet one asks once, after the busy one's two.
    const Uuid busyFirst = Uuid::random();
    ASSERT_EQ(waitFor(policy, "10.0.0.30", busyFirst), Decision::waiting);
    ASSERT_EQ(waitFor(policy, "10.0.0.30", Uuid::random()), Decision::waiting);
    const Uuid quiet = Uuid::random();
    ASSERT_EQ(waitFor(policy, "10.0.0.31", quiet), Decision::waiting);
    // Slots free one login at a time, the newest admitted first; the busy source asks again the
    // moment one of its connections gets in.
    std::vector<Uuid> order;
    std::deque<Uuid> toLogIn(held.begin(), held.end());
    double now = 2;
    while (order.size() < 3 && !toLogIn.empty()) {
        policy.markAuthenticated(toLogIn.front(), now);
        toLogIn.pop_front();
        for (const auto& [id, decision] : policy.takeServed()) {
            ASSERT_EQ(decision, Decision::admitted);
            order.push_back(id);
            toLogIn.push_front(id);
            if (policy.connections().at(id).source == "10.0.0.30") {
                ASSERT_EQ(waitFor(policy, "10.0.0.30", Uuid::random(), now), Decision::waiting);
            }
        }
        now += 0.1;
    }
    // The busy source's third connection went behind the quiet one.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], busyFirst);
    EXPECT_EQ(order[2], quiet);

    // A waiter skipped for a rule of its own (its source's two waiting logins) does not hold up the
    // one behind it.
    DirectSSHAdmissionPolicy skipping;
    std::vector<Uuid> slots;
    const Uuid own1 = Uuid::random();
    const Uuid own2 = Uuid::random();
    ASSERT_TRUE(skipping.admit("10.0.0.40", own1, 1));
    ASSERT_TRUE(skipping.admit("10.0.0.40", own2, 1));
    ASSERT_TRUE(skipping.admit("10.0.0.41", Uuid::random(), 1));
    const Uuid other = Uuid::random();
    ASSERT_TRUE(skipping.admit("10.0.0.42", other, 1));
    const Uuid blocked = Uuid::random();
    ASSERT_EQ(waitFor(skipping, "10.0.0.40", blocked), Decision::refused);  // its own two: at once
    const Uuid behind = Uuid::random();
    ASSERT_EQ(waitFor(skipping, "10.0.0.43", behind), Decision::waiting);
    skipping.markAuthenticated(other, 2);
    EXPECT_EQ(skipping.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{behind, Decision::admitted}}));
}

TEST(DirectSSHAdmissionLineTest, WaiterWhoseSourceFailsMeanwhileLeavesRefused) {
    DirectSSHAdmissionPolicy policy;
    // 10.0.0.9 has failed before, so its next failure takes it past the threshold.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(failedAttempt(policy, "10.0.0.9", 0), Decision::admitted);
    std::vector<Uuid> held;
    fillWaitingSlots(policy, held);
    const Uuid waiter = Uuid::random();
    ASSERT_EQ(waitFor(policy, "10.0.0.3", waiter), Decision::refused);  // its source has its two
    ASSERT_EQ(waitFor(policy, "10.0.0.9", waiter), Decision::waiting);
    const Uuid sibling = Uuid::random();
    // The waiting source's other connection, admitted earlier elsewhere, ends without a login.
    ASSERT_EQ(policy.decide("10.0.0.9", sibling, 1, Door::lan, nullptr, true), Decision::waiting);
    // Both have failed lately and so share part of the waiting slots: one of 10.0.0.3's frees.
    policy.release(held[2], 1);
    auto served = policy.takeServed();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0], (std::pair<Uuid, Decision>{waiter, Decision::admitted}));
    policy.releaseFailed(waiter, 2);
    served = policy.takeServed();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0], (std::pair<Uuid, Decision>{sibling, Decision::penalised}));
    EXPECT_TRUE(policy.line().empty());
}

// Clients whose greeting a test sets, as a door would tell it.
class Clients {
public:
    DirectSSHAdmissionPolicy::Greeting operator[](const Uuid& id) {
        return [this, id] { return sent_.contains(id) ? sent_.at(id) : ClientGreeting::nothing; };
    }
    void send(const Uuid& id, ClientGreeting greeting) { sent_[id] = greeting; }

private:
    std::map<Uuid, ClientGreeting> sent_;
};

DirectSSHAdmissionPolicy::Arrival arrival(Clients& clients, const Uuid& id, bool mayWait = true,
                                          Door door = Door::outside) {
    return DirectSSHAdmissionPolicy::Arrival{door, mayWait, clients[id]};
}

// A paired key logged in from `source` at `at`, and the session ended.
void deviceLoggedIn(DirectSSHAdmissionPolicy& policy, const std::string& source, double at) {
    const Uuid id = Uuid::random();
    ASSERT_EQ(policy.decide(source, id, at, Door::outside), Decision::admitted);
    policy.markAuthenticated(id, at);
    policy.release(id, at);
}

// An address a device logged in from, out of tokens or of its waiting slots: the refusal waits in
// line briefly, so the device's next try is not raced by a stranger's next connection. A stranger's
// address is refused at once, as before.
TEST(DirectSSHAdmissionTokensTest, DevicesAddressWaitsForItsOwnAllowanceAStrangersDoesNot) {
    for (const bool device : {true, false}) {
        const std::string source = "198.51.100.11";
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        if (device) deviceLoggedIn(policy, source, 0);
        for (int i = 0; i < 8; ++i) {
            const Uuid id = Uuid::random();
            clients.send(id, ClientGreeting::ssh);
            ASSERT_EQ(policy.decide(source, id, 1, arrival(clients, id)), Decision::admitted) << i;
            // Ended by the host (a stranger's failures would have it refused for its penalty first).
            policy.release(id, 1);
        }
        const Uuid phone = Uuid::random();
        clients.send(phone, ClientGreeting::ssh);
        EXPECT_EQ(policy.decide(source, phone, 1, arrival(clients, phone)),
                  device ? Decision::waiting : Decision::refused)
            << device;
        if (!device) continue;
        EXPECT_EQ(policy.waitLimit(phone), DirectSSHAdmissionPolicy::kMaximumDeviceWaitSeconds);
        // A device's address refills faster than a stranger's: its next token comes within the wait.
        const double due = 1 + DirectSSHAdmissionPolicy::kProvenSecondsPerToken;
        EXPECT_EQ(policy.retryDue(phone), due);
        policy.serve(due - 0.1);
        EXPECT_TRUE(policy.takeServed().empty());
        policy.serve(due);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{phone, Decision::admitted}}));
    }
}

// A stranger behind a device's address whose two loops keep a connection each waiting for the
// address's next token: the device's own try still finds a place in line, whether its client greets
// or waits for the server to speak first, and is served in turn. A stranger's address keeps its
// share of two.
TEST(DirectSSHAdmissionTokensTest, DevicesAddressHasRoomInLineBesideTwoWaitingStrangers) {
    struct Case {
        const char* name;
        bool device;
        ClientGreeting phoneSent;
        Decision arriving;
        double arrives = 1.5;
    };
    const Case cases[] = {
        {"a device's address, a client that greets", true, ClientGreeting::ssh, Decision::waiting},
        {"a device's address, a client waiting for the server", true, ClientGreeting::nothing, Decision::waiting},
        // Its wait covers a token for each of the two ahead of it and its own, however soon after the
        // last token it came.
        {"a device's address, right after a token went", true, ClientGreeting::nothing, Decision::waiting, 1.05},
        {"a stranger's address", false, ClientGreeting::ssh, Decision::refused},
    };
    for (const auto& c : cases) {
        const std::string source = "198.51.100.14";
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        if (c.device) deviceLoggedIn(policy, source, 0);
        for (int i = 0; i < 8; ++i) {
            const Uuid id = Uuid::random();
            clients.send(id, ClientGreeting::ssh);
            ASSERT_EQ(policy.decide(source, id, 1, arrival(clients, id, true, Door::lan)), Decision::admitted) << i;
            policy.release(id, 1);
        }
        std::vector<Uuid> strangers;
        for (int i = 0; i < 2; ++i) {
            strangers.push_back(Uuid::random());
            clients.send(strangers.back(), ClientGreeting::ssh);
            // A stranger's address has no line for its tokens: its loops are refused at once.
            ASSERT_EQ(policy.decide(source, strangers.back(), 1, arrival(clients, strangers.back(), true, Door::lan)),
                      c.device ? Decision::waiting : Decision::refused)
                << c.name;
        }
        const Uuid phone = Uuid::random();
        clients.send(phone, c.phoneSent);
        const auto given = arrival(clients, phone, true, Door::lan);
        ASSERT_EQ(policy.decide(source, phone, c.arrives, given), c.arriving) << c.name;
        if (c.arriving != Decision::waiting) continue;
        EXPECT_LE(policy.line().size(), DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice) << c.name;
        // One stranger's connection was let in and failed at once; the phone is next.
        policy.serve(2);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{strangers[0], Decision::admitted}}))
            << c.name;
        policy.releaseFailed(strangers[0], 2.05);
        const Uuid again = Uuid::random();
        clients.send(again, ClientGreeting::ssh);
        EXPECT_EQ(policy.decide(source, again, 2.1, arrival(clients, again, true, Door::lan)), Decision::waiting)
            << c.name;
        policy.serve(3);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{strangers[1], Decision::admitted}}))
            << c.name;
        policy.releaseFailed(strangers[1], 3.05);
        // The next token comes as the phone's wait runs out, and it is the phone's, not the one that
        // came back after it.
        const double end = c.arrives + policy.waitLimit(phone);
        EXPECT_GE(end, 4) << c.name;
        policy.serve(4);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{phone, Decision::admitted}})) << c.name;
        EXPECT_EQ(policy.line().size(), 1u) << c.name;
    }
}

// A penalised source is refused before anything costs, whatever its client sends: scanners and
// password guessers greet as SSH clients do. Only a device's address (a stranger behind it, whose
// failures the device shares) is judged past its penalty, whatever its client sent but garbage.
TEST(DirectSSHAdmissionTokensTest, PenalisedSourceLetsInOnlyAClientOfADevicesAddress) {
    const std::string source = "198.51.100.12";
    struct Case {
        const char* name;
        bool device;
        std::optional<ClientGreeting> sent;  // none: a door that cannot tell
        Decision arriving;
    };
    using enum ClientGreeting;
    const Case cases[] = {
        {"a stranger's greeting, after failures that spoke", false, ssh, Decision::penalised},
        {"a stranger's silence", false, nothing, Decision::penalised},
        {"a stranger's garbage", false, other, Decision::penalised},
        {"a device's address, a greeting", true, ssh, Decision::admitted},
        {"a device's address, a client waiting for the server", true, nothing, Decision::admitted},
        {"a device's address, garbage", true, other, Decision::penalised},
        {"a device's address, no door that can tell", true, std::nullopt, Decision::admitted},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        for (int i = 0; i < 4; ++i) ASSERT_EQ(failedAttempt(policy, source, 0), Decision::admitted) << c.name;
        ASSERT_TRUE(policy.penalties().penalised(source, 1)) << c.name;
        // Kept across a restart: the address a device logged in from.
        if (c.device) policy.adoptProven(source, 0.5);
        const Uuid id = Uuid::random();
        if (c.sent) clients.send(id, *c.sent);
        const auto given =
            c.sent ? arrival(clients, id) : DirectSSHAdmissionPolicy::Arrival{Door::outside, true, {}, {}};
        EXPECT_EQ(policy.decide(source, id, 1, given), c.arriving) << c.name;
    }

    // A stranger's address penalised for silence alone still lets a greeting be judged; once a
    // client of it fails having spoken, not even that.
    DirectSSHAdmissionPolicy policy;
    Clients clients;
    for (int i = 0; i < 4; ++i) {
        const Uuid id = Uuid::random();
        ASSERT_EQ(policy.decide(source, id, 0, arrival(clients, id)), Decision::admitted) << i;
        policy.releaseFailed(id, 0);
    }
    ASSERT_TRUE(policy.penalties().penalised(source, 1));
    const Uuid greeting = Uuid::random();
    clients.send(greeting, ClientGreeting::ssh);
    EXPECT_EQ(policy.decide(source, greeting, 1, arrival(clients, greeting)), Decision::admitted);
    clients.send(greeting, ClientGreeting::begun);
    policy.releaseFailed(greeting, 2);
    const Uuid next = Uuid::random();
    clients.send(next, ClientGreeting::ssh);
    EXPECT_EQ(policy.decide(source, next, 2, arrival(clients, next)), Decision::penalised);
}

// Failures from a device's address while it counts as the device's (a stranger behind it) cost a
// second each; when the mark lapses a day after the device's last login, they do not fall due at
// once: the address starts as a stranger's would.
TEST(DirectSSHAdmissionPolicyTest, FailuresCountedWhileADevicesAddressDoNotFallDueWhenItsMarkLapses) {
    const std::string shared = "198.51.100.13";
    constexpr double kDay = DirectSSHAdmissionPolicy::kProvenSeconds;
    struct Case {
        const char* name;
        double every;  // a stranger's silent connection runs into its deadline this often
        double from;
    };
    const Case cases[] = {
        {"a silent stranger every 8 s all day", 8, 8},
        {"64 failures in the day's last minutes", 5, kDay - 320},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        deviceLoggedIn(policy, shared, 0);
        int refusedWhileProven = 0;
        for (double at = c.from; at < kDay; at += c.every) {
            const Uuid id = Uuid::random();
            if (policy.decide(shared, id, at, Door::outside) != Decision::admitted) {
                ++refusedWhileProven;
                continue;
            }
            policy.releaseFailed(id, at);
        }
        EXPECT_EQ(refusedWhileProven, 0) << c.name;
        // The stranger's next quick failures cost 2, 4 and 8 s: below the threshold.
        double at = kDay + 1;
        for (int i = 0; i < 3; ++i, at += 1) {
            const Uuid id = Uuid::random();
            ASSERT_EQ(policy.decide(shared, id, at, Door::outside), Decision::admitted) << c.name << " " << i;
            EXPECT_FALSE(policy.proven(shared)) << c.name;
            EXPECT_EQ(policy.releaseFailed(id, at), std::nullopt) << c.name << " " << i;
        }
        EXPECT_FALSE(policy.penalties().penalised(shared, at)) << c.name;
    }
}

// What a restart keeps: the sources a key logged in from within a day, with the time of the latest
// login, bounded like the other tables.
TEST(DirectSSHAdmissionPolicyTest, ProvenSourcesAreTakenOutAndBackIn) {
    DirectSSHAdmissionPolicy policy(4);
    deviceLoggedIn(policy, "198.51.100.20", 100);
    const auto first = policy.provenRevision();
    deviceLoggedIn(policy, "198.51.100.20", 200);
    EXPECT_EQ(policy.provenRevision(), first);  // renewed within the hour: nothing new to keep
    deviceLoggedIn(policy, "198.51.100.20", 100 + DirectSSHAdmissionPolicy::kProvenRenewalSeconds);
    EXPECT_EQ(policy.provenRevision(), first + 1);
    // Keeping them failed: the next login, within the hour or not, is the time to try again, once.
    policy.provenNotKept();
    deviceLoggedIn(policy, "198.51.100.20", 100 + DirectSSHAdmissionPolicy::kProvenRenewalSeconds);
    EXPECT_EQ(policy.provenRevision(), first + 2);
    deviceLoggedIn(policy, "198.51.100.20", 100 + DirectSSHAdmissionPolicy::kProvenRenewalSeconds);
    EXPECT_EQ(policy.provenRevision(), first + 2);
    EXPECT_EQ(policy.provenSources(), (std::vector<std::pair<std::string, double>>{
                                          {"198.51.100.20", 100 + DirectSSHAdmissionPolicy::kProvenRenewalSeconds}}));

    DirectSSHAdmissionPolicy restarted(4);
    for (int i = 0; i < 6; ++i) restarted.adoptProven("198.51.100." + std::to_string(30 + i), i);
    restarted.adoptProven("", 1);
    restarted.adoptProven("198.51.100.31", -5);  // the later time wins
    const auto kept = restarted.provenSources();
    ASSERT_EQ(kept.size(), 4u);  // the newest four
    EXPECT_EQ(kept.front(), (std::pair<std::string, double>{"198.51.100.32", 2}));
    EXPECT_TRUE(restarted.proven("198.51.100.35"));
    // A day after it, a source counts no more and is not handed out to keep.
    restarted.decide("192.0.2.1", Uuid::random(), 5 + DirectSSHAdmissionPolicy::kProvenSeconds, Door::lan);
    EXPECT_FALSE(restarted.proven("198.51.100.35"));
    EXPECT_TRUE(restarted.provenSources().empty());
}

TEST(DirectSSHAdmissionGateTest, DoorsOnSeveralThreadsShareTheLimits) {
    DirectSSHAdmissionGate gate;
    std::atomic<int> admitted{0};
    std::vector<std::thread> doors;
    for (int door = 0; door < 4; ++door) {
        doors.emplace_back([&, door] {
            for (int i = 0; i < 50; ++i) {
                const Uuid id = Uuid::random();
                if (gate.admit("10.0." + std::to_string(door) + "." + std::to_string(i % 5), id, 1)) {
                    ++admitted;
                    gate.markAuthenticated(id);
                }
            }
        });
    }
    for (auto& thread : doors) thread.join();
    EXPECT_EQ(admitted.load(), 8);
    EXPECT_EQ(gate.snapshot().connections().size(), 8u);
}

TEST(DirectSSHAdmissionGateTest, WaiterIsToldOnceOutsideTheLockAndNotAfterItsRelease) {
    DirectSSHAdmissionGate gate;
    std::vector<Uuid> held;
    for (const char* source : {"10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3"}) {
        held.push_back(Uuid::random());
        ASSERT_TRUE(gate.admit(source, held.back(), 1));
    }
    std::vector<Decision> told;
    const Uuid waiter = Uuid::random();
    // The answer may touch the gate again (a door would post it to its queue).
    auto served = [&](Decision decision) {
        told.push_back(decision);
        EXPECT_EQ(gate.snapshot().connections().count(waiter), decision == Decision::admitted ? 1u : 0u);
    };
    ASSERT_EQ(gate.decide("10.0.0.4", waiter, 1, Door::lan, nullptr, served), Decision::waiting);
    const Uuid released = Uuid::random();
    ASSERT_EQ(gate.decide("10.0.0.5", released, 1, Door::lan, nullptr, served), Decision::waiting);
    gate.release(released, 1);  // its wait ran out
    gate.markAuthenticated(held[0], 2);
    gate.markAuthenticated(held[1], 2);
    EXPECT_EQ(told, std::vector<Decision>{Decision::admitted});
    EXPECT_TRUE(gate.snapshot().line().empty());
}

}  // namespace
}  // namespace tovrelin::ssh_access
