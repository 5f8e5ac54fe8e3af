// Clipboard requests of a viewer: the answers, the limits, a refused write that keeps the user's
// clipboard, the clipboard right, and the exchange with other applications on Xvfb.

#include "base/testing/expect.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "platform/desktop/x11_clipboard.h"
#include "remote_host/testing/remote_desktop_control_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

// Sends one read and returns the next message the viewer gets, or nothing when none comes. The id
// check ties the reply to this request; its kind is left to the caller to check.
std::optional<RemoteDesktopMessage> readClipboard(ScreenServiceFixture& fixture, ScreenViewer& viewer) {
    RemoteDesktopMessage request(Kind::clipboardRead, Uuid::random());
    viewer.send(request);
    auto reply = fixture.next(viewer);
    if (reply) {
        EXPECT_EQ(reply->id, request.id);
    }
    return reply;
}

// The same exchange for a write. Passing no `text` sends a request that lacks the field, which
// differs from sending an empty string.
std::optional<RemoteDesktopMessage> writeClipboard(ScreenServiceFixture& fixture, ScreenViewer& viewer,
                                                   std::optional<std::string> text) {
    RemoteDesktopMessage request(Kind::clipboardWrite, Uuid::random());
    request.clipboardText = std::move(text);
    viewer.send(request);
    auto reply = fixture.next(viewer);
    if (reply) {
        EXPECT_EQ(reply->id, request.id);
    }
    return reply;
}

// A viewer gets either the whole text or the error, never both and never a shortened text.
TEST(RemoteDesktopClipboard, ReadAnswersTextOrClipboardUnavailable) {
    ScreenServiceFixture fixture;
    auto viewer = controllingSession(fixture, true);
    struct Case {
        std::optional<std::string> held;
        bool readable;
    };
    // The limit counts bytes and is inclusive: 65536 pass, 65537 don't. The explicit length 3
    // keeps the NUL inside the string; without it the literal would end at "a" and the case would
    // test ordinary text. The last case shows that multi-byte UTF-8 comes through unchanged.
    const Case cases[] = {
        {std::nullopt, false},  // empty, or only an image
        {std::string(), false},
        {std::string("a\0b", 3), false},
        {std::string(65537, 'x'), false},
        {std::string(65536, 'x'), true},
        {std::string("h\xC3\xA9llo \xF0\x9F\x98\x80"), true},
    };
    for (const auto& c : cases) {
        fixture.desktop.clipboard->text = c.held;
        auto reply = readClipboard(fixture, *viewer);
        ASSERT_TRUE(reply && reply->kind == Kind::clipboardText);
        EXPECT_EQ(reply->clipboardText.has_value(), c.readable);
        EXPECT_EQ(reply->error.has_value(), !c.readable);
        if (c.readable) {
            // Compared inside EXPECT_TRUE so that a mismatch doesn't print 65536 characters.
            EXPECT_TRUE(reply->clipboardText == c.held);
        }
        if (!c.readable) {
            EXPECT_EQ(reply->error, "clipboardUnavailable");
        }
    }
}

// First a write of exactly the largest size must succeed, then each kind of failed write must
// leave the clipboard as it was.
TEST(RemoteDesktopClipboard, WriteReplacesInOneStepAndAFailureKeepsTheUsersText) {
    ScreenServiceFixture fixture;
    auto viewer = controllingSession(fixture, true);
    fixture.desktop.clipboard->text = "the user's";

    auto ok = writeClipboard(fixture, *viewer, std::string(65536, 'a'));
    ASSERT_TRUE(ok && ok->kind == Kind::ack);
    EXPECT_FALSE(ok->error);
    EXPECT_EQ(ok->toJson().size(), 2u);  // kind and id only
    EXPECT_TRUE(fixture.desktop.clipboard->text == std::string(65536, 'a'));

    // Put back because the successful write above replaced it; the checks below need a known text
    // to find unchanged.
    fixture.desktop.clipboard->text = "the user's";
    // Four texts that are refused for what they are: one byte over the limit, one holding a NUL
    // (length 4 keeps it), an empty one, and none at all. Each still gets an ack for its own id,
    // with the error set.
    for (const std::optional<std::string>& text :
         {std::optional<std::string>(std::string(65537, 'a')), std::optional<std::string>(std::string("nul\0", 4)),
          std::optional<std::string>(std::string()), std::optional<std::string>()}) {
        auto reply = writeClipboard(fixture, *viewer, text);
        ASSERT_TRUE(reply && reply->kind == Kind::ack);
        EXPECT_EQ(reply->error, "clipboardUnavailable");
        EXPECT_EQ(fixture.desktop.clipboard->text, "the user's");
    }
    // Here the text itself is fine and the desktop refuses, so the failure comes from the
    // clipboard and not from the checks on the text. The viewer sees the same answer.
    fixture.desktop.clipboard->refuseWrites = true;  // ownership refused by the desktop
    auto refused = writeClipboard(fixture, *viewer, std::string("new"));
    ASSERT_TRUE(refused && refused->kind == Kind::ack);
    EXPECT_EQ(refused->error, "clipboardUnavailable");
    EXPECT_EQ(fixture.desktop.clipboard->text, "the user's");
}

// The right is checked on each request, not just when the session begins: every case withdraws it
// from a session that already had it.
TEST(RemoteDesktopClipboard, WithoutTheClipboardRightTheRequestCloses) {
    struct Case {
        const char* name;
        std::function<void(ScreenServiceFixture&)> prepare;
    };
    // Each case removes a different condition for the right, so any one of them missing is enough
    // to refuse.
    const Case cases[] = {
        {"switch off after the hello", [](auto& fixture) { fixture.service->clipboardAllowed = false; }},
        {"accessibility withdrawn, as the hook says",
         [](auto& fixture) { fixture.service->hooks().controlAvailable = [] { return false; }; }},
        {"input not allowed", [](auto& fixture) { fixture.service->impl().inputPermitted = [] { return false; }; }},
    };
    for (const auto& c : cases) {
        // The host closes the connection in each run, so all six combinations of case and kind
        // need a fixture and session of their own.
        for (auto kind : {Kind::clipboardRead, Kind::clipboardWrite}) {
            SCOPED_TRACE(c.name);
            ScreenServiceFixture fixture;
            auto viewer = controllingSession(fixture, true);
            fixture.desktop.clipboard->text = "secret";
            // Must come after the session is set up, which needs the right still in place.
            c.prepare(fixture);
            RemoteDesktopMessage request(kind, Uuid::random());
            // Set for both kinds, though only a write uses it. If a refused write got through,
            // "over" would replace "secret" and the last check would fail.
            request.clipboardText = "over";
            viewer->send(request);
            EXPECT_TRUE(fixture.closedByHost(*viewer));
            // The refusal is the close itself: no error reply comes first, and nothing of the
            // clipboard's text reaches the viewer.
            EXPECT_TRUE(viewer->messages().empty());
            EXPECT_EQ(fixture.desktop.clipboard->text, "secret");
        }
    }
}

// Runs the requests against a real X clipboard, with xclip as the other application in both
// directions.
TEST(X11ViewerClipboard, TextCrossesBothWaysWithOtherApplications) {
    desktop::testing::XvfbServer server;
    ScreenServiceFixture fixture;
    auto platform = fixture.desktop.platform();
    platform.clipboard = std::make_shared<desktop::X11Clipboard>(server.name());
    // The service has to be rebuilt on the X11 clipboard before the viewer connects, so that the
    // session belongs to the new service.
    rebuildService(fixture, platform);
    auto viewer = controllingSession(fixture, true);

    const std::string fromViewer = "from the phone \xF0\x9F\x93\xB1";
    auto ack = writeClipboard(fixture, *viewer, fromViewer);
    ASSERT_TRUE(ack && ack->kind == Kind::ack);
    EXPECT_FALSE(ack->error);
    EXPECT_EQ(desktop::testing::xclipRead(server.name()), fromViewer);

    const std::string fromDesktop = "from the desktop \xC3\xA9";
    ASSERT_TRUE(desktop::testing::xclipOffer(server.name(), fromDesktop, 5));
    std::optional<std::string> seen;
    // Reading is repeated until xclip's text appears, since an earlier read may still find the
    // viewer's own text. Each try is a new request with a new id; a missing reply counts as no
    // match, and `seen` keeps the last result for the failure message.
    EXPECT_TRUE(tovrelin::testing::eventually([&] {
        auto reply = readClipboard(fixture, *viewer);
        seen = reply ? reply->clipboardText : std::nullopt;
        return seen == fromDesktop;
    })) << seen.value_or("none");
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
