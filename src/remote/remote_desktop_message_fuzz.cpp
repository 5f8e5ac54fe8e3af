// Decodes arbitrary bytes as one screen message. Decoding may only fail with JsonError; a decoded
// message must encode, decode again stably, and its records must survive their own checks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "remote/remote_desktop_error.h"
#include "remote/remote_desktop_input.h"
#include "remote/remote_desktop_limits.h"
#include "remote/remote_desktop_message.h"
#include "remote/testing/remote_desktop_decode_outcome.h"

using tovrelin::ByteView;
using tovrelin::JsonError;
using tovrelin::remote::decodeOutcome;
using tovrelin::remote::RemoteDesktopError;
using tovrelin::remote::RemoteDesktopInput;
using tovrelin::remote::RemoteDesktopMessage;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// An input record of any kind, its optional members chosen bit by bit, so that every kind reaches
// the input's own rules (points, deltas, texts, keys, phases, chords, click counts).
tovrelin::Json shapedInput(ByteView input) {
    static const char* const inputKinds[] = {"click", "secondaryClick", "doubleClick", "drag", "scroll", "text",
                                             "key",   "keyChord",       "move"};
    static const char* const texts[] = {"a",
                                        "",
                                        "\n",
                                        "(NUL)",
                                        "\xF0\x9F\x98\x80",
                                        "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                                        "b",
                                        "\xE2\x82\xAC\xE2\x82\xAC"};
    static const char* const keyNames[] = {"enter", "escape", "tab",       "backspace", "left", "right",
                                           "up",    "down",   "interrupt", "paste",     "home"};
    static const char* const scrollPhases[] = {"began",    "changed",       "ended",  "momentumBegan",
                                               "momentum", "momentumEnded", "stopped"};
    static const char* const dragPhases[] = {"began", "changed", "ended", "lifted"};
    static const double coordinates[] = {0, 1, 0.5, -0.25, 1.5, 0.999, 1e-9, 2e9};
    auto byte = [&](std::size_t i) -> std::uint8_t { return i < input.size() ? input[i] : 0; };
    tovrelin::Json json = tovrelin::Json::object();
    json["kind"] = inputKinds[byte(0) % std::size(inputKinds)];
    json["geometryID"] = byte(1) % 16 == 0 ? "not-a-uuid" : "6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b";
    tovrelin::Json points = tovrelin::Json::array();
    const std::size_t count = byte(2) % 5;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = byte(3 + i);
        points.push_back(
            {{"x", coordinates[b % std::size(coordinates)]}, {"y", coordinates[(b >> 3) % std::size(coordinates)]}});
    }
    json["points"] = points;
    const std::uint8_t present = byte(8);
    const std::uint8_t values = byte(9);
    if (present & 1) json["deltaY"] = (values % 7) * 300.0 - 900.0;
    if (present & 2) json["deltaX"] = (values % 5) * 0.5 - 1.0;
    if (present & 4) {
        // Texts with NUL and with characters beyond the BMP (two UTF-16 units each); a long one now and then.
        if (values % 9 == 8) {
            json["text"] = std::string(4000 + byte(10) * 8, 'x');
        } else {
            static const std::string withNul("a\0b", 3);
            const std::size_t index = values % std::size(texts);
            json["text"] = index == 3 ? withNul : std::string(texts[index]);
        }
    }
    if (present & 8) json["key"] = keyNames[byte(10) % std::size(keyNames)];
    if (present & 16) json["scrollPhase"] = scrollPhases[byte(11) % std::size(scrollPhases)];
    if (present & 32) json["dragPhase"] = dragPhases[byte(11) % std::size(dragPhases)];
    if (present & 64) json["clickCount"] = static_cast<std::int64_t>(byte(12) % 5) - 1;
    if (present & 128) {
        json["chord"] = {{"keyCode", byte(12) % 140},
                         {"command", (values & 1) != 0},
                         {"option", (values & 2) != 0},
                         {"control", (values & 4) != 0},
                         {"shift", (values & 8) != 0}};
    }
    return json;
}

// Builds a message-shaped JSON object from the input, so that random bytes reach the typed
// readers of every field rather than stopping at the JSON syntax.
tovrelin::Json shapedMessage(ByteView input) {
    // clang-format off
    static const char* const keys[] = {
        "token", "screenProtocolVersion", "control", "supportsUnlock", "hostLocked", "canUnlock", "unlockPassword",
        "clipboard", "keyChords", "liveInput", "highQualityBitrate", "pointer", "localCursor", "cursor",
        "clipboardText", "geometryID", "width", "height", "maximumEdge", "frameEdges", "acceptsUnchangedFrames",
        "unchanged", "clientTimings", "videoCodecs", "videoCodec", "video", "streamSequence", "audioCodecs",
        "audioCodec", "audio", "displays", "selectedDisplayID", "image", "input", "error", "unknownKey"};
    // clang-format on
    static const char* const kinds[] = {"hello",      "ready",      "frame",    "input", "cursor",
                                        "videoFrame", "audioFrame", "displays", "nope"};
    static const char* const values[] = {
        "null",
        "true",
        "0",
        "-1",
        "1.5",
        "4294967296",
        "18446744073709551615",
        "-0.0",
        "1e300",
        "\"AAAA\"",
        "\"6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b\"",
        "\"x\"",
        "[]",
        "[1,2]",
        "[\"AAAA\"]",
        "{}",
        R"({"x":0.5,"y":1})",
        R"({"shape":1,"image":"AAAA","width":3})",
        R"({"data":"","keyframe":true,"parameterSets":["AA=="],"width":2,"height":2})",
        R"({"sequence":3,"units":["AAAA"]})",
        R"([{"id":1,"name":"A","width":1,"height":1}])",
        R"({"kind":"scroll","geometryID":"6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b","points":[{"x":0,"y":0}],"deltaY":3})",
        R"({"kind":"keyChord","geometryID":"6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b","points":[],"chord":{"keyCode":9,"command":true,"option":false,"control":false,"shift":false}})",
        R"({"decode":1.5,"x_y":2})"};
    static const std::vector<tovrelin::Json> parsed = [] {
        std::vector<tovrelin::Json> result;
        for (const char* value : values) result.push_back(tovrelin::parseJson(std::string_view(value)));
        return result;
    }();
    tovrelin::Json json = tovrelin::Json::object();
    json["kind"] = kinds[input.empty() ? 0 : input[0] % std::size(kinds)];
    json["id"] = "6B0E5C1A-92D4-4F7E-8A3B-1C2D3E4F5A6B";
    // An input message gets an input of any kind, shaped from the bytes after the first pairs.
    if (json["kind"] == "input" && input.size() > 1 && input[1] % 2 == 1) {
        json["input"] = shapedInput(input.size() > 2 ? input.subspan(2) : ByteView());
        return json;
    }
    // A message has fewer than 40 keys; more pairs would only overwrite them.
    for (std::size_t i = 1; i + 1 < input.size() && i < 160; i += 2) {
        json[keys[input[i] % std::size(keys)]] = parsed[input[i + 1] % parsed.size()];
    }
    return json;
}

// decode reads common messages without a tree; it must give what the tree reader gives.
void checkDecodeAsTheTree(ByteView text) {
    check(decodeOutcome([&] { return RemoteDesktopMessage::decode(text); }) ==
          decodeOutcome([&] { return RemoteDesktopMessage::fromJson(tovrelin::parseJson(text)); }));
}

template <class F>
void mayRefuse(F&& call) {
    try {
        call();
    } catch (const RemoteDesktopError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView input(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        checkDecodeAsTheTree(input);
    } else {
        // The shaped message as text, when it can be written (not every shaped value can).
        try {
            checkDecodeAsTheTree(tovrelin::toBytes(tovrelin::writeJson(shapedMessage(input))));
        } catch (const JsonError&) {
        }
    }
    std::optional<RemoteDesktopMessage> message;
    try {
        if (data[0] % 2 == 0) {
            message = RemoteDesktopMessage::decode(input);
        } else {
            message = RemoteDesktopMessage::fromJson(shapedMessage(input));
        }
    } catch (const JsonError&) {
        return 0;
    }
    std::string once = RemoteDesktopMessage::decode(tovrelin::toBytes(message->encodeJson())).encodeJson();
    std::string twice = RemoteDesktopMessage::decode(tovrelin::toBytes(once)).encodeJson();
    check(once == twice);

    if (message->input) {
        mayRefuse([&] { message->input->validate(); });
        if (message->input->scrollPhase) {
            const auto phase = *message->input->scrollPhase;
            const auto phases = RemoteDesktopInput::eventPhases(phase);
            // A posted scroll carries exactly one of the two phases, and only mid-gesture ones merge.
            check((phases.scroll == 0) != (phases.momentum == 0));
            if (RemoteDesktopInput::mergeable(phase)) check(phases.scroll == 2 || phases.momentum == 2);
        }
    }
    // A decoded message frames as its length and its own JSON, or is refused as too large.
    try {
        const tovrelin::Bytes frame = message->frame();
        check(frame.size() >= 4);
        const std::size_t length =
            std::size_t(frame[0]) << 24 | std::size_t(frame[1]) << 16 | std::size_t(frame[2]) << 8 | frame[3];
        check(length == frame.size() - 4);
        // Written without a tree, it is the tree's JSON byte for byte.
        check(message->encodeJson() == tovrelin::toString(tovrelin::ByteView(frame).subspan(4)));
    } catch (const RemoteDesktopError&) {
    }
    if (message->cursor) (void)message->cursor->valid();
    if (message->displays) {
        for (const auto& display : *message->displays) mayRefuse([&] { display.validate(); });
    }
    for (const auto& [name, value] : tovrelin::remote::RemoteDesktopClientTimings::sanitized(message->clientTimings)) {
        check(!name.empty() && name.size() <= 16 && value >= 0 && value <= 60000);
    }
    if (message->clipboardText)
        mayRefuse([&] { tovrelin::remote::RemoteClipboardPolicy::validate(*message->clipboardText); });
    mayRefuse([&] { (void)tovrelin::remote::RemoteDesktopImageLimits::requestedEdge(message->maximumEdge); });
    return 0;
}
