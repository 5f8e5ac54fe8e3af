// Fuzz target: the JSON parser and writer and the Base64 codec, which work on whole blocks, held
// against plain references. The first byte picks the input kind:
//   0: JSON text; ours must accept exactly what nlohmann-json accepts (minus a raw NUL byte and
//      nesting beyond 512 levels, which we refuse), with the same value, and what it accepts must
//      come back whole through the writer;
//   1: Base64 text; the strict decoder must accept exactly what a byte-at-a-time strict decoder
//      accepts, with the same bytes;
//   2: bytes; encoding (plain, and in place as JSON text) must match a byte-at-a-time encoder;
//   3: a string to write; it must be refused exactly when it is not UTF-8, and otherwise be
//      written as byte-at-a-time escaping writes it, and read back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"

using namespace tovrelin;

namespace {

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string referenceEncode(ByteView bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= std::uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= bytes[i + 2];
        text.push_back(kAlphabet[group >> 18 & 63]);
        text.push_back(kAlphabet[group >> 12 & 63]);
        text.push_back(i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=');
        text.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
    }
    return text;
}

std::optional<Bytes> referenceDecode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                ++padding;
                values[k] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;  // a symbol after padding
            const char* found = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
            if (found == nullptr) return std::nullopt;
            values[k] = static_cast<int>(found - kAlphabet);
        }
        const std::uint32_t group = std::uint32_t(values[0]) << 18 | std::uint32_t(values[1]) << 12 |
                                    std::uint32_t(values[2]) << 6 | std::uint32_t(values[3]);
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
        // Canonical: the bits no byte takes must be zero.
        if (padding == 2 && (group & 0xffff) != 0) return std::nullopt;
        if (padding == 1 && (group & 0xff) != 0) return std::nullopt;
    }
    return bytes;
}

bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                                                                 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t scalar = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            scalar = scalar << 6 | (next & 0x3f);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (scalar < kSmallest[length] || scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

std::string referenceEscape(std::string_view text, bool escapeSlashes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += escapeSlashes ? "\\/" : "/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[static_cast<unsigned char>(c) >> 4];
                    out += kHex[c & 0x0f];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

int depthOf(const Json& value) {
    if (!value.is_array() && !value.is_object()) return 0;
    int deepest = 0;
    for (const Json& element : value) deepest = std::max(deepest, depthOf(element));
    return deepest + 1;
}

void checkJson(std::string_view text) {
    std::optional<Json> ours;
    try {
        ours = parseJson(text);
    } catch (const JsonError&) {
    }
    std::optional<Json> reference;
    try {
        reference = Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
    }
    const bool referenceAccepts = reference && text.find('\0') == std::string_view::npos && depthOf(*reference) <= 512;
    if (ours.has_value() != referenceAccepts) mismatch(ours ? "accepted what the reference refuses" : "refused valid JSON");
    if (!ours) return;
    if (*ours != *reference) mismatch("parsed another value");
    for (bool escapeSlashes : {true, false}) {
        if (parseJson(writeJson(*ours, {.escapeSlashes = escapeSlashes})) != *ours) mismatch("write and read changed it");
    }
}

void checkBase64Text(std::string_view text) {
    if (base64Decode(text) != referenceDecode(text)) mismatch("Base64 decoding differs");
}

void checkBytes(ByteView bytes) {
    const std::string text = base64Encode(bytes);
    if (text != referenceEncode(bytes)) mismatch("Base64 encoding differs");
    if (base64Decode(text) != Bytes(bytes.begin(), bytes.end())) mismatch("Base64 round trip");
    for (bool escapeSlashes : {true, false}) {
        if (writeJson(base64Json(bytes), {.escapeSlashes = escapeSlashes}) != referenceEscape(text, escapeSlashes)) {
            mismatch("Base64 written in place differs");
        }
    }
}

void checkString(std::string_view text) {
    for (bool escapeSlashes : {true, false}) {
        std::optional<std::string> written;
        try {
            written = writeJson(Json(std::string(text)), {.escapeSlashes = escapeSlashes});
        } catch (const JsonError&) {
        }
        if (written.has_value() != validUtf8(text)) mismatch("UTF-8 check differs");
        if (!written) continue;
        if (*written != referenceEscape(text, escapeSlashes)) mismatch("escaping differs");
        if (parseJson(*written) != Json(std::string(text))) mismatch("string did not come back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: checkJson(text); break;
        case 1: checkBase64Text(text); break;
        case 2: checkBytes(ByteView(data + 1, size - 1)); break;
        case 3: checkString(text); break;
    }
    return 0;
}
