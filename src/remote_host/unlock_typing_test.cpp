/*
 * Checks how text is split into characters and which key events typing them posts, using a fake
 * injector that records the events for inspection.
 */
#include "remote_host/unlock_typing.h"

#include <gtest/gtest.h>

#include "platform/desktop/testing/fake_desktop.h"

namespace tovrelin::remote_host {
namespace {

TEST(UnlockTyping, OneKeyPressPerCharacterTheUserSees) {
    struct Case {
        std::string text;
        std::vector<std::string> characters;
    };
    // In the last case \xC1\x81 would be an overlong form of "A" and \xE2\x82 lacks its third
    // byte, so neither pair decodes.
    const std::vector<Case> cases{
        {"ab1", {"a", "b", "1"}},
        {"e\u0301x", {"e\u0301", "x"}},                                              // combining accent
        {"\U0001F44D\U0001F3FD!", {"\U0001F44D\U0001F3FD", "!"}},                    // skin tone
        {"\U0001F469\u200D\U0001F4BB", {"\U0001F469\u200D\U0001F4BB"}},              // joined sequence
        {"\U0001F1F0\U0001F1F7\U0001F1EF", {"\U0001F1F0\U0001F1F7", "\U0001F1EF"}},  // flags pair up
        {"한글", {"한", "글"}},
        {"", {}},
        // Bytes that are not UTF-8 go one by one, none lost.
        {"\xC1\x81\xE2\x82-", {"\xC1", "\x81", "\xE2", "\x82", "-"}},
    };
    for (const auto& c : cases) EXPECT_EQ(userPerceivedCharacters(c.text), c.characters) << c.text;
}

TEST(UnlockTyping, TypesEachCharacterDownAndUpThenReturn) {
    desktop::FakeInputInjector input;
    postUnlockPassword(input, "x\U0001F600");
    const auto posted = input.posted();
    // Two characters plus Return, each down and up, make 6 events. A mismatch ends the test here,
    // before the indexing below can run past the end.
    ASSERT_EQ(posted.size(), 6u);
    using Type = desktop::InputEvent::Type;
    EXPECT_EQ(posted[0].type, Type::keyDown);
    EXPECT_EQ(posted[0].text, "x");
    EXPECT_EQ(posted[1].type, Type::keyUp);
    EXPECT_EQ(posted[2].text, "\U0001F600");
    // Return is identified by key code and carries no text, unlike the characters before it.
    EXPECT_EQ(posted[4].keyCode, kReturnKeyCode);
    EXPECT_FALSE(posted[4].text);
    EXPECT_EQ(posted[5].type, Type::keyUp);
    for (auto& event : posted) EXPECT_EQ(event.flags, 0u);
}

}  // namespace
}  // namespace tovrelin::remote_host
