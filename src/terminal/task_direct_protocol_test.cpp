/*
 * Tests the direct channel's messages, framer, address rule and liveness record, along with the
 * registration checks a hello relies on. Messages are framed and read back at the fixed time kNow,
 * so event age does not depend on the real clock. Limits are tried on both sides of the boundary,
 * and failures are told apart by type: broken rules give TaskPushError, undecodable lines give
 * JsonError. A fresh framer is used wherever an earlier failure would leave bytes behind.
 */
#include "terminal/task_direct_protocol.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

using namespace testing;
using Kind = TaskDirectMessage::Kind;

// 32 bytes encode to 44 base64 characters, the last being one "=" of padding. Later tests cut or
// change characters by position and depend on that layout.
const std::string kHome = base64Encode(Bytes(32, 0x11));
const std::string kToken = base64Encode(Bytes(32, 0x22));

TaskDirectRegistration registration() { return {Uuid::random(), kHome, kToken}; }

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(std::string_view s) { return toBytes(s); }

// The exact text pins the compact form: 15 bytes of JSON plus the newline, with no spaces and no
// entries for absent fields.
TEST(TaskDirectMessage, PingFrameIsSixteenBytesAndReadsBack) {
    Bytes ping = TaskDirectMessage(Kind::ping).frame(kNow);
    EXPECT_EQ(text(ping), "{\"kind\":\"ping\"}\n");
    TaskDirectFramer framer;
    auto messages = framer.receive(ping, kNow);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], TaskDirectMessage(Kind::ping));
    EXPECT_EQ(framer.bufferedBytes(), 0u);
}

TEST(TaskDirectMessage, FieldsEachKindRequiresAndForbids) {
    const TaskPushEvent event = makeEvent(kNow);
    const Uuid id = Uuid::random();
    TaskDirectRegistration unpadded = registration();
    // Drops the "=" and leaves 43 characters, so the hello has all its fields and fails in the
    // registration's own check.
    unpadded.token.pop_back();
    struct Case {
        const char* label;
        TaskDirectMessage message;
        bool valid;
    };
    // Each invalid row breaks a single rule, so a missing check shows up as one failing label. The
    // last row has the right fields but an event dated 301 seconds before kNow, so it reaches the
    // event's own check.
    const Case cases[] = {
        {"hello", TaskDirectMessage(Kind::hello, registration()), true},
        {"hello with event", TaskDirectMessage(Kind::hello, registration(), event), false},
        {"hello with id", TaskDirectMessage(Kind::hello, registration(), std::nullopt, id), false},
        {"hello without registration", TaskDirectMessage(Kind::hello), false},
        {"hello with unpadded token", TaskDirectMessage(Kind::hello, unpadded), false},
        {"welcome", TaskDirectMessage(Kind::welcome, std::nullopt, std::nullopt, id), true},
        {"welcome without id", TaskDirectMessage(Kind::welcome), false},
        {"ack", TaskDirectMessage(Kind::ack, std::nullopt, std::nullopt, id), true},
        {"ack without id", TaskDirectMessage(Kind::ack), false},
        {"ack with event", TaskDirectMessage(Kind::ack, std::nullopt, event, id), false},
        {"ping with id", TaskDirectMessage(Kind::ping, std::nullopt, std::nullopt, id), false},
        {"pong", TaskDirectMessage(Kind::pong), true},
        {"pong with registration", TaskDirectMessage(Kind::pong, registration()), false},
        {"event", TaskDirectMessage(Kind::event, std::nullopt, event), true},
        {"event with registration", TaskDirectMessage(Kind::event, registration(), event), false},
        {"event with id", TaskDirectMessage(Kind::event, std::nullopt, event, id), false},
        {"event without event", TaskDirectMessage(Kind::event), false},
        {"stale event", TaskDirectMessage(Kind::event, std::nullopt, makeEvent(kNow - 301)), false},
    };
    for (const Case& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(c.message.validate(kNow)) << c.label;
            EXPECT_NO_THROW(c.message.frame(kNow)) << c.label;
        } else {
            expectTaskPushError([&] { c.message.validate(kNow); }, TaskPushErrorCase::invalid, c.label);
            // frame must refuse whatever validate refuses, so an invalid message never becomes
            // bytes.
            expectTaskPushError([&] { c.message.frame(kNow); }, TaskPushErrorCase::invalid, c.label);
        }
    }
}

TEST(TaskDirectMessage, WireForm) {
    // A quarter second is exact in binary, so the date has one short decimal form to search for.
    TaskPushEvent event = makeEvent(kNow + 0.25);
    Bytes line = TaskDirectMessage(Kind::event, std::nullopt, event).frame(kNow);
    std::string wire = text(line);
    EXPECT_EQ(wire.back(), '\n');
    // The framer cuts at the first newline, so one inside the JSON would split the message in two.
    EXPECT_EQ(wire.find('\n'), wire.size() - 1);
    EXPECT_NE(wire.find(event.id.string()), std::string::npos);  // upper case
    EXPECT_NE(wire.find("800000000.25"), std::string::npos);

    // Read side: either case of UUID, null as absent, unknown keys ignored, any key order.
    Uuid id = Uuid::random();
    // Written by hand because frame produces neither lower-case ids, nulls nor unknown keys.
    std::string lower = "{\"id\":\"" + id.lowerString() + "\",\"event\":null,\"extra\":1,\"kind\":\"ack\"}\n";
    auto messages = TaskDirectFramer().receive(bytes(lower), kNow);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, id);

    // A slash in a text goes out escaped.
    TaskDirectRegistration slashed{Uuid::random(), base64Encode(Bytes(32, 0xff)), kToken};
    // Bytes of 0xff encode to runs of "/". This assertion makes sure there is a slash to escape
    // before the next line looks for its escaped form.
    ASSERT_NE(slashed.homeID.find('/'), std::string::npos);
    EXPECT_NE(text(TaskDirectMessage(Kind::hello, slashed).frame(kNow)).find("\\/"), std::string::npos);
}

TEST(TaskDirectFramer, LinesChunksAndLimits) {
    const std::string ping = "{\"kind\":\"ping\"}\n";
    const std::string pong = "{\"kind\":\"pong\"}\n";
    {
        TaskDirectFramer framer;
        auto both = framer.receive(bytes(ping + pong), kNow);
        ASSERT_EQ(both.size(), 2u);
        EXPECT_EQ(both[0].kind, Kind::ping);
        EXPECT_EQ(both[1].kind, Kind::pong);
    }
    {
        TaskDirectFramer framer;
        // Five bytes end in the middle of the key; they wait in the buffer and nothing is decoded
        // until the newline arrives.
        EXPECT_TRUE(framer.receive(bytes(ping.substr(0, 5)), kNow).empty());
        auto rest = framer.receive(bytes(ping.substr(5)), kNow);
        ASSERT_EQ(rest.size(), 1u);
    }
    {
        // CR LF and spaces around the object are JSON white space.
        auto crlf = TaskDirectFramer().receive(bytes(" {\"kind\":\"pong\"} \r\n"), kNow);
        ASSERT_EQ(crlf.size(), 1u);
    }
    {
        // A chunk of exactly 32768 bytes is taken (and fails only later for its line length);
        // one byte more is refused and leaves the buffer alone.
        TaskDirectFramer framer;
        framer.receive(bytes("{\"ki"), kNow);
        expectTaskPushError([&] { framer.receive(Bytes(32769, ' '), kNow); }, TaskPushErrorCase::invalid, "32769");
        // Still the four bytes of the first call: the chunk's size is checked before anything is
        // appended.
        EXPECT_EQ(framer.bufferedBytes(), 4u);
        std::string exact = std::string(32768 - ping.size(), ' ') + ping;
        // The last 8192 bytes hold a line of 8191 plus its newline, which fits. The full text is
        // one line of 32767 bytes, so it passes the chunk limit and fails on the line limit.
        auto taken = TaskDirectFramer().receive(bytes(exact.substr(exact.size() - 8192)), kNow);
        EXPECT_EQ(taken.size(), 1u);
        expectTaskPushError([&] { TaskDirectFramer().receive(bytes(exact), kNow); }, TaskPushErrorCase::invalid,
                            "32768 bytes, one over-long line");
    }
    {
        // An unfinished line of 8192 bytes waits; one more byte without a newline fails.
        TaskDirectFramer framer;
        // Spaces alone are not valid JSON, so the empty result also shows that an unfinished line
        // is not decoded.
        EXPECT_TRUE(framer.receive(Bytes(8192, ' '), kNow).empty());
        expectTaskPushError([&] { framer.receive(bytes(" "), kNow); }, TaskPushErrorCase::invalid, "8193 unfinished");
    }
    {
        // A line of exactly 8192 bytes goes on to decoding; 8193 bytes fails before it.
        std::string padded = std::string(8192 - 15, ' ') + "{\"kind\":\"ping\"}";
        ASSERT_EQ(padded.size(), 8192u);
        EXPECT_EQ(TaskDirectFramer().receive(bytes(padded + "\n"), kNow).size(), 1u);
        expectTaskPushError([&] { TaskDirectFramer().receive(bytes(" " + padded + "\n"), kNow); },
                            TaskPushErrorCase::invalid, "8193-byte line");
    }
    // In the second text a valid ping comes before the empty line, yet the whole call throws and
    // the ping is not returned.
    for (const std::string& bad : {std::string("\n"), ping + "\n", std::string("\n") + ping}) {
        expectTaskPushError([&] { TaskDirectFramer().receive(bytes(bad), kNow); }, TaskPushErrorCase::invalid,
                            "empty line");
    }
}

TEST(TaskDirectFramer, FailuresKeepTheFailingLineAndLoseEarlierMessages) {
    TaskDirectFramer framer;
    const std::string good = "{\"kind\":\"pong\"}\n";
    const std::string bad = "{\"kind\":\"ping\",\"id\":\"" + Uuid::random().string() + "\"}\n";
    expectTaskPushError([&] { framer.receive(bytes(good + bad), kNow); }, TaskPushErrorCase::invalid, "ping with id");
    // The pong line was erased once it validated, so only the bad line remains. The pong itself
    // was in the result that the throw discarded.
    EXPECT_EQ(framer.bufferedBytes(), bad.size());

    // Decoding failures are the decoder's own, not TaskPushError.
    for (const std::string& line : {std::string("{\"kind\":\"shout\"}\n"), std::string("{\"id\":1}\n"),
                                    std::string("not json\n"), std::string("{\"kind\":\"ack\",\"id\":5}\n")}) {
        // The lines fail for different reasons: an unknown kind, a missing kind, text that is not
        // JSON, and an id of the wrong type. Each gets its own framer because a failed line stays
        // buffered.
        TaskDirectFramer f;
        EXPECT_THROW(f.receive(bytes(line), kNow), JsonError) << line;
    }
}

TEST(TaskDirectMessage, DeviceAddresses) {
    for (std::string_view yes : {"10.77.88.2", "10.77.88.33", "10.77.88.17"}) {
        EXPECT_TRUE(TaskDirectMessage::isDeviceAddress(yes)) << yes;
    }
    // Covers both neighbours of the range, 1 and 34, and spellings a looser parser might take for
    // a valid host, such as "02", "+2" or a trailing dot. The twenty nines overflow the integer
    // instead of wrapping into range.
    for (std::string_view no :
         {"10.77.88.1", "10.77.88.34", "10.77.88.256", "10.77.88.02", "10.77.088.2", "10.77.88.+2", "10.77.88.",
          "10.77.88.2.", " 10.77.88.2", "10.77.88.-2", "", "10.77.88.99999999999999999999"}) {
        EXPECT_FALSE(TaskDirectMessage::isDeviceAddress(no)) << no;
    }
}

TEST(TaskDirectLiveness, OneAlertPerSilence) {
    TaskDirectLiveness liveness;
    // However late the time, there is no alert before a first response.
    EXPECT_FALSE(liveness.shouldAlert(1e9, 15));
    const double t = 100;
    liveness.received(t);
    EXPECT_FALSE(liveness.shouldAlert(t + 14.9, 15));
    // Exactly 15 seconds of silence is enough; the next call stays quiet because the alert has
    // been given.
    EXPECT_TRUE(liveness.shouldAlert(t + 15, 15));
    EXPECT_FALSE(liveness.shouldAlert(t + 16, 15));
    liveness.received(t + 20);
    // Silence now counts from t + 20, so t + 34 is 14 seconds and t + 35 is 15. The second alert
    // shows that a response re-arms the record.
    EXPECT_FALSE(liveness.shouldAlert(t + 34, 15));
    EXPECT_TRUE(liveness.shouldAlert(t + 35, 15));
    TaskDirectLiveness nan;
    nan.received(t);
    EXPECT_FALSE(nan.shouldAlert(std::nan(""), 15));
}

TEST(TaskDirectRegistration, CheckedConstructorAndTokenComparison) {
    EXPECT_NO_THROW(TaskDirectRegistration::checked(Uuid::random(), kHome, kToken));
    // 31 and 33 bytes also encode to 44 characters, so the text's length alone cannot refuse them;
    // the decoded size has to be checked.
    for (const std::string& token :
         {base64Encode(Bytes(31, 1)), base64Encode(Bytes(33, 1)), kToken + "\n", kToken.substr(0, 43), kToken + " "}) {
        expectTaskPushError([&] { TaskDirectRegistration::checked(Uuid::random(), kHome, token); },
                            TaskPushErrorCase::invalid, token);
        // The same malformed texts are tried as the home id, which follows the same 32-byte rule.
        expectTaskPushError([&] { TaskDirectRegistration::checked(Uuid::random(), token, kToken); },
                            TaskPushErrorCase::invalid, token);
    }
    TaskDirectRegistration r = registration();
    std::string lastDiffers = kToken;
    // Index 42 is the last character before the padding, so the comparison must reach the end of
    // the token to notice. The choice between A and B guarantees a real change.
    lastDiffers[42] = lastDiffers[42] == 'A' ? 'B' : 'A';
    EXPECT_TRUE(r.matchesToken(kToken));
    EXPECT_FALSE(r.matchesToken(lastDiffers));
    EXPECT_FALSE(r.matchesToken(kToken.substr(0, 43)));
    EXPECT_TRUE((TaskDirectRegistration{Uuid::random(), kHome, ""}.matchesToken("")));
}

}  // namespace
}  // namespace tovrelin::terminal
