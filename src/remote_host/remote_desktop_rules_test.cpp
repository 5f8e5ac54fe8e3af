// The screen rules' answer to each kind of message from a viewer that is in, in each situation
// that changes it: the lock, the switches, the device's right, the recording permission and the
// token mode.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "remote_host/remote_desktop_service_impl.h"
#include "remote_host/testing/remote_desktop_test_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using Kind = RemoteDesktopMessage::Kind;
using remote::RemoteDesktopErrorCase;
using remote::RemoteDesktopInput;

enum class Answer { passes, unavailable, invalid };

std::string nameOf(Answer answer) {
    switch (answer) {
        case Answer::passes: return "passes";
        case Answer::unavailable: return "unavailable";
        case Answer::invalid: return "invalid";
    }
    return "?";
}

Answer answerOf(const std::optional<remote::RemoteDesktopError>& refusal) {
    if (!refusal) return Answer::passes;
    return refusal->errorCase() == RemoteDesktopErrorCase::invalid ? Answer::invalid : Answer::unavailable;
}

RemoteDesktopMessage messageOf(Kind kind, bool paste) {
    RemoteDesktopMessage message(kind, Uuid::random());
    if (kind == Kind::input) {
        RemoteDesktopInput input;
        input.kind = paste ? RemoteDesktopInput::Kind::keyChord : RemoteDesktopInput::Kind::click;
        if (paste) input.chord = RemoteDesktopInput::KeyChord{9, true, false, false, false};
        message.input = input;
    }
    return message;
}

// The situations, each from a running service with control and the clipboard switched on and a
// device that has control and asked for it.
struct Situation {
    const char* name;
    bool oneUse;
    std::function<void(ScreenServiceFixture&, RemoteDesktopClient&)> apply;
};

const std::vector<Situation>& situations() {
    static const std::vector<Situation> all{
        {"open", true, [](auto&, auto&) {}},
        {"locked", true, [](auto& f, auto&) { f.desktop.lock->set(desktop::ScreenLockState::locked); }},
        {"clipboard off", true, [](auto& f, auto&) { f.service->setClipboard(false); }},
        {"device without control", true, [](auto&, auto& client) { client.deviceControlAllowed = false; }},
        {"recording withdrawn", true, [](auto& f, auto&) { f.desktop.permissions->capture = false; }},
        {"standing tokens", false, [](auto&, auto&) {}},
    };
    return all;
}

TEST(RemoteDesktopRules, EachKindOfMessageIsAnsweredByItsRowInEachSituation) {
    constexpr auto P = Answer::passes;
    constexpr auto U = Answer::unavailable;
    constexpr auto I = Answer::invalid;
    struct Row {
        Kind kind;
        bool paste;
        // In the order of situations(): open, locked, clipboard off, device without control,
        // recording withdrawn, standing tokens.
        std::vector<Answer> answers;
    };
    // The host's own kinds, and a second hello: refused as faults, but as unavailable first while locked.
    const std::vector<Answer> hostKind{I, U, I, I, I, I};
    const std::vector<Answer> pictures{P, U, P, P, U, P};
    const std::vector<Row> rows{
        {Kind::hello, false, hostKind},
        {Kind::ready, false, hostKind},
        {Kind::frameRequest, false, pictures},
        {Kind::frame, false, hostKind},
        // A viewer told it has no control sends no input: one that does is at fault.
        {Kind::input, false, {P, U, P, I, I, P}},
        {Kind::input, true, {P, U, U, I, I, P}},
        {Kind::ack, false, hostKind},
        {Kind::failure, false, hostKind},
        {Kind::displaysRequest, false, pictures},
        {Kind::displays, false, hostKind},
        // The clipboard asks the viewer's clipboard right, which a recording permission does not
        // change (the entry check before the rules do).
        {Kind::clipboardRead, false, {P, U, U, U, P, P}},
        {Kind::clipboardWrite, false, {P, U, U, U, P, P}},
        {Kind::clipboardText, false, hostKind},
        {Kind::streamStart, false, pictures},
        {Kind::streamStarted, false, hostKind},
        {Kind::videoFrame, false, hostKind},
        {Kind::streamAck, false, pictures},
        {Kind::streamKeyframe, false, pictures},
        {Kind::streamStop, false, pictures},
        {Kind::audioStart, false, pictures},
        {Kind::audioStop, false, pictures},
        {Kind::audioFrame, false, hostKind},
        {Kind::hostStateRequest, false, {P, P, P, P, P, P}},
        {Kind::hostState, false, hostKind},
        // Unlocking passes the lock and needs control; only one-use tokens unlock.
        {Kind::unlockRequest, false, {P, P, P, U, P, U}},
        {Kind::cursor, false, hostKind},
    };
    for (int kind = 0; kind <= static_cast<int>(Kind::cursor); ++kind) {
        EXPECT_TRUE(
            std::any_of(rows.begin(), rows.end(), [&](const Row& row) { return static_cast<int>(row.kind) == kind; }))
            << "kind " << kind << " has no row";
    }

    for (std::size_t column = 0; column < situations().size(); ++column) {
        const auto& situation = situations()[column];
        SCOPED_TRACE(situation.name);
        ScreenServiceFixture fixture(situation.oneUse);
        fixture.start();
        fixture.service->setControl(true);
        fixture.service->setClipboard(true);
        RemoteDesktopClient client(nullptr, 0);
        client.authenticated = true;
        client.controlRequested = true;
        client.deviceControlAllowed = true;
        situation.apply(fixture, client);
        for (const auto& row : rows) {
            const auto message = messageOf(row.kind, row.paste);
            const auto answer = answerOf(fixture.service->impl().refusal(message, client));
            EXPECT_EQ(nameOf(answer), nameOf(row.answers.at(column)))
                << "kind " << static_cast<int>(row.kind) << (row.paste ? " (a paste)" : "");
        }
    }
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
