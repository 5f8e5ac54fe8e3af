#include "remote_host/unlock_typing.h"

#include <cstdint>

#include "remote_host/secret_text.h"

namespace tovrelin::remote_host {

namespace {

// Decodes one code point; malformed bytes count as one code point each so that nothing is lost.
char32_t next(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 1;
    if (at + length > text.size()) length = 1;
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if ((byte & 0xC0) != 0x80) {
            length = 1;
            value = lead;
            break;
        }
        value = (value << 6) | (byte & 0x3F);
    }
    at += length;
    return value;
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
