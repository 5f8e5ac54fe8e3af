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
#include "remote/remote_desktop_limits.h"
#include "remote/remote_desktop_message.h"

using tovrelin::ByteView;
using tovrelin::JsonError;
using tovrelin::remote::RemoteDesktopError;
using tovrelin::remote::RemoteDesktopMessage;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Builds a message-shaped JSON object from the input, so that random bytes reach the typed
// readers of every field rather than stopping at the JSON syntax.
tovrelin::Json shapedMessage(ByteView input) {
    static const char* const keys[] = {
        "token", "screenProtocolVersion", "control", "supportsUnlock", "hostLocked", "canUnlock", "unlockPassword",
        "clipboard", "keyChords", "liveInput", "highQualityBitrate", "pointer", "localCursor", "cursor",
        "clipboardText", "geometryID", "width", "height", "maximumEdge", "frameEdges", "acceptsUnchangedFrames",
        "unchanged", "clientTimings", "videoCodecs", "videoCodec", "video", "streamSequence", "audioCodecs",
        "audioCodec", "audio", "displays", "selectedDisplayID", "image", "input", "error", "unknownKey"};
    static const char* const kinds[] = {"hello", "ready", "frame", "input", "cursor", "videoFrame", "audioFrame",
                                        "displays", "nope"};
    static const char* const values[] = {
        "null", "true", "0", "-1", "1.5", "4294967296", "18446744073709551615", "-0.0", "1e300", "\"AAAA\"",
        "\"6b0e5c1a-92d4-4f7e-8a3b-1c2d3e4f5a6b\"", "\"x\"", "[]", "[1,2]", "[\"AAAA\"]", "{}",
        R"({"x":0.5,"y":1})", R"({"shape":1,"image":"AAAA","width":3})",
        R"({"data":"","keyframe":true,"parameterSets":["AA=="],"width":2,"height":2})",
        R"({"sequence":3,"units":["AAAA"]})", R"([{"id":1,"name":"A","width":1,"height":1}])",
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
    // A message has fewer than 40 keys; more pairs would only overwrite them.
    for (std::size_t i = 1; i + 1 < input.size() && i < 160; i += 2) {
        json[keys[input[i] % std::size(keys)]] = parsed[input[i + 1] % parsed.size()];
    }
    return json;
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

    if (message->input) mayRefuse([&] { message->input->validate(); });
    if (message->cursor) (void)message->cursor->valid();
    if (message->displays) {
        for (const auto& display : *message->displays) mayRefuse([&] { display.validate(); });
    }
    for (const auto& [name, value] : tovrelin::remote::RemoteDesktopClientTimings::sanitized(message->clientTimings)) {
        check(!name.empty() && name.size() <= 16 && value >= 0 && value <= 60000);
    }
    if (message->clipboardText) mayRefuse([&] { tovrelin::remote::RemoteClipboardPolicy::validate(*message->clipboardText); });
    mayRefuse([&] { (void)tovrelin::remote::RemoteDesktopImageLimits::requestedEdge(message->maximumEdge); });
    return 0;
}
