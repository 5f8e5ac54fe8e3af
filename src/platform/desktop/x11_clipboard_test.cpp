// The CLIPBOARD selection on Xvfb, exchanged with xclip as another application.

#include "platform/desktop/x11_clipboard.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/expect.h"
#include "platform/desktop/testing/x11_test_support.h"

namespace tovrelin::desktop {
namespace {

// Exchanges clipboard text in both directions with xclip processes, on an Xvfb server that each
// test gets for itself from a fresh fixture. The server is declared before the clipboard because
// the clipboard is built from its name; destruction runs in reverse, so the clipboard goes while
// the server object still exists. Each test writes through the clipboard first, then compares what
// xclip or readText() returns.
class X11ClipboardTest : public ::testing::Test {
protected:
    testing::XvfbServer server;
    X11Clipboard clipboard{server.name()};
};

TEST_F(X11ClipboardTest, WrittenTextIsWhatOtherApplicationsRead) {
    EXPECT_FALSE(clipboard.readText());  // nobody owns it yet
    // Two-, four- and three-byte UTF-8 characters, with a final newline that has to survive the
    // exchange too.
    const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80 \xED\x95\x9C\n";
    ASSERT_TRUE(clipboard.writeText(text));
    EXPECT_EQ(testing::xclipRead(server.name()), text);
    EXPECT_EQ(clipboard.readText(), text);
    const std::string large(65536, 'x');
    ASSERT_TRUE(clipboard.writeText(large));
    const auto read = testing::xclipRead(server.name());
    // Compared as a bool so that a failure prints the size read, not 64 KiB of text.
    EXPECT_TRUE(read == large) << (read ? read->size() : 0);
}

TEST_F(X11ClipboardTest, TextOfAnotherApplicationIsReadAndReplacesOurs) {
    ASSERT_TRUE(clipboard.writeText("ours"));
    for (const std::string& text : {std::string("theirs \xC3\xBC\xE2\x82\xAC"), std::string(65536, 'y')}) {
        ASSERT_TRUE(testing::xclipOffer(server.name(), text));
        // xclip takes the selection from its background copy, a moment after it returned.
        std::optional<std::string> read;
        // Until xclip owns the selection, a read still gives the previous text, so it is repeated;
        // `read` keeps the last attempt for the failure message.
        EXPECT_TRUE(tovrelin::testing::eventually([&] { return (read = clipboard.readText()) == text; }))
            << (read ? read->substr(0, 40) : "none") << " of " << text.size();
    }
}

// Applications that ask for STRING get Latin-1, and nothing when the text has no Latin-1 form.
TEST_F(X11ClipboardTest, OlderApplicationsAskingForLatin1GetItOnlyWhereItIsExact) {
    auto readLatin1 = [&]() -> std::optional<std::string> {
        ProcessOptions options;
        options.executable = "/usr/bin/xclip";
        options.arguments = {"-o", "-selection", "clipboard", "-target", "STRING", "-display", server.name()};
        options.output = ProcessOptions::Output::Separate;
        options.timeout = std::chrono::seconds(10);
        const auto result = runProcess(options);
        // A refused STRING request shows up as xclip failing, which becomes nullopt here.
        if (!result.exited || result.exitCode != 0) return std::nullopt;
        return std::string(result.output.begin(), result.output.end());
    };
    // C3 A9 gives (3 << 6) | 0x29 = E9. C1 81 would give 0x41, an "A", by the same sum, yet has to
    // be refused as overlong.
    const struct {
        const char* label;
        std::string text;
        std::optional<std::string> latin1;
    } cases[] = {
        {"ASCII and the two-byte forms up to U+00FF", "caf\xC3\xA9 \xC2\xA0\xC3\xBF", "caf\xE9 \xA0\xFF"},
        {"a character past U+00FF", "5 \xE2\x82\xAC", std::nullopt},
        {"a lead byte without its continuation", "\xC3\x41", std::nullopt},
        {"a lead byte before another", "\xC2\xC3\xA9", std::nullopt},
        {"an overlong form", "\xC1\x81", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The write succeeds even for malformed text; only the STRING request is refused.
        ASSERT_TRUE(clipboard.writeText(c.text));
        EXPECT_EQ(readLatin1(), c.latin1);
    }
}

}  // namespace
}  // namespace tovrelin::desktop
