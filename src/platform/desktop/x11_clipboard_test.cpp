// The CLIPBOARD selection on Xvfb, exchanged with xclip as another application.

#include "platform/desktop/x11_clipboard.h"

#include <gtest/gtest.h>

#include "base/testing/expect.h"
#include "platform/desktop/testing/x11_test_support.h"

namespace tovrelin::desktop {
namespace {

class X11ClipboardTest : public ::testing::Test {
protected:
    testing::XvfbServer server;
    X11Clipboard clipboard{server.name()};
};

TEST_F(X11ClipboardTest, WrittenTextIsWhatOtherApplicationsRead) {
    EXPECT_FALSE(clipboard.readText());  // nobody owns it yet
    const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80 \xED\x95\x9C\n";
    ASSERT_TRUE(clipboard.writeText(text));
    EXPECT_EQ(testing::xclipRead(server.name()), text);
    EXPECT_EQ(clipboard.readText(), text);
    const std::string large(65536, 'x');
    ASSERT_TRUE(clipboard.writeText(large));
    const auto read = testing::xclipRead(server.name());
    EXPECT_TRUE(read == large) << (read ? read->size() : 0);
}

TEST_F(X11ClipboardTest, TextOfAnotherApplicationIsReadAndReplacesOurs) {
    ASSERT_TRUE(clipboard.writeText("ours"));
    for (const std::string& text : {std::string("theirs \xC3\xBC\xE2\x82\xAC"), std::string(65536, 'y')}) {
        ASSERT_TRUE(testing::xclipOffer(server.name(), text));
        // xclip takes the selection from its background copy, a moment after it returned.
        std::optional<std::string> read;
        EXPECT_TRUE(tovrelin::testing::eventually([&] { return (read = clipboard.readText()) == text; }))
            << (read ? read->substr(0, 40) : "none") << " of " << text.size();
    }
}

}  // namespace
}  // namespace tovrelin::desktop
