#include "remote_host/unlock_typing.h"

#include <cstdint>

#include "base/utf8.h"
#include "remote_host/secret_text.h"

namespace tovrelin::remote_host {

namespace {

// Decodes one code point; a byte that is not UTF-8 counts as one code point of its own value, so
// that nothing is lost. One at a time, without a copy of the decoded password left in memory.
char32_t next(std::string_view text, std::size_t& at) {
    const auto scalar = readUtf8Scalar(text, at);
    if (!scalar) return static_cast<unsigned char>(text[at++]);
    at += scalar->length;
    return scalar->value;
}

bool extends(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF) ||
           c == 0x200D;
}

bool regionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

std::vector<std::string> userPerceivedCharacters(std::string_view text) {
    std::vector<std::string> result;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        const char32_t first = next(text, at);
        bool joined = false;
        bool pairedFlag = false;
        while (at < text.size()) {
            std::size_t peek = at;
            const char32_t following = next(text, peek);
            if (joined || extends(following)) {
                joined = following == 0x200D;
                at = peek;
            } else if (regionalIndicator(first) && regionalIndicator(following) && !pairedFlag) {
                pairedFlag = true;
                at = peek;
            } else if (first == '\r' && following == '\n' && at - start == 1) {
                at = peek;
            } else {
                break;
            }
        }
        result.emplace_back(text.substr(start, at - start));
    }
    return result;
}

bool postUnlockPassword(desktop::InputInjector& input, std::string_view password) {
    using Type = desktop::InputEvent::Type;
    auto characters = userPerceivedCharacters(password);
    // A key the desktop cannot make is skipped; a desktop that takes none at all keeps remote
    // input away from whatever has the keyboard.
    bool anyTaken = false;
    const auto post = [&](const desktop::InputEvent& event) { anyTaken = input.post(event) || anyTaken; };
    for (auto& character : characters) {
        desktop::InputEvent down;
        down.type = Type::keyDown;
        down.keyCode = 0;
        down.text = character;
        auto up = down;
        up.type = Type::keyUp;
        post(down);
        post(up);
        // The pieces of a password go as soon as they are typed.
        wipeText(*down.text);
        wipeText(*up.text);
        wipeText(character);
    }
    desktop::InputEvent down;
    down.type = Type::keyDown;
    down.keyCode = kReturnKeyCode;
    auto up = down;
    up.type = Type::keyUp;
    post(down);
    post(up);
    return anyTaken;
}

}  // namespace tovrelin::remote_host
