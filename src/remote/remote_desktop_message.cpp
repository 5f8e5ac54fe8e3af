#include "remote/remote_desktop_message.h"

#include <limits>
#include <utility>

#include "base/base64.h"
#include "remote/remote_desktop_error.h"
#include "remote/remote_desktop_framer.h"
#include "remote/remote_json.h"

namespace tovrelin::remote {

namespace {

template <class T>
void put(Json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

Json stringArrayJson(const std::vector<std::string>& items) { return Json(items); }

std::vector<std::string> readStringArray(const Json& value, std::string_view what) {
    if (!value.is_array()) throw JsonError(std::string(what) + " must be an array, not " + value.type_name());
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const Json& element : value) items.push_back(jsonString(element, what));
    return items;
}

std::vector<std::int64_t> readIntegerArray(const Json& value, std::string_view what) {
    if (!value.is_array()) throw JsonError(std::string(what) + " must be an array, not " + value.type_name());
    std::vector<std::int64_t> items;
    items.reserve(value.size());
    for (const Json& element : value) {
        items.push_back(jsonInteger(element, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max(), what));
    }
    return items;
}

std::map<std::string, double> readTimings(const Json& value) {
    if (!value.is_object()) throw JsonError("clientTimings must be an object, not " + std::string(value.type_name()));
    std::map<std::string, double> timings;
    for (const auto& [name, number] : value.items()) timings[name] = jsonNumber(number, "clientTimings");
    return timings;
}

}  // namespace

Json RemoteDesktopMessage::toJson() const { return toJson(false); }

Json RemoteDesktopMessage::toJson(bool writable) const {
    Json json = Json::object();
    json["kind"] = rawValue(kind);
    json["id"] = id.string();
    put(json, "token", token);
    put(json, "screenProtocolVersion", screenProtocolVersion);
    put(json, "control", control);
    put(json, "supportsUnlock", supportsUnlock);
    put(json, "hostLocked", hostLocked);
    put(json, "canUnlock", canUnlock);
    put(json, "unlockPassword", unlockPassword);
    put(json, "clipboard", clipboard);
    put(json, "keyChords", keyChords);
    put(json, "liveInput", liveInput);
    put(json, "highQualityBitrate", highQualityBitrate);
    put(json, "pointer", pointer);
    put(json, "localCursor", localCursor);
    if (cursor) json["cursor"] = cursor->toJson();
    put(json, "clipboardText", clipboardText);
    if (geometryID) json["geometryID"] = geometryID->string();
    put(json, "width", width);
    put(json, "height", height);
    put(json, "maximumEdge", maximumEdge);
    if (frameEdges) json["frameEdges"] = Json(*frameEdges);
    put(json, "acceptsUnchangedFrames", acceptsUnchangedFrames);
    put(json, "unchanged", unchanged);
    if (clientTimings) {
        Json timings = Json::object();
        for (const auto& [name, value] : *clientTimings) timings[name] = finiteNumberJson(value, "clientTimings");
        json["clientTimings"] = std::move(timings);
    }
    if (videoCodecs) json["videoCodecs"] = stringArrayJson(*videoCodecs);
    put(json, "videoCodec", videoCodec);
    if (video) json["video"] = writable ? video->toWritableJson() : video->toJson();
    put(json, "streamSequence", streamSequence);
    if (audioCodecs) json["audioCodecs"] = stringArrayJson(*audioCodecs);
    put(json, "audioCodec", audioCodec);
    if (audio) json["audio"] = audio->toJson();
    if (displays) {
        Json list = Json::array();
        for (const RemoteDesktopDisplay& display : *displays) list.push_back(display.toJson());
        json["displays"] = std::move(list);
    }
    put(json, "selectedDisplayID", selectedDisplayID);
    if (image) json["image"] = writable ? base64Json(*image) : Json(base64Encode(*image));
    if (input) json["input"] = input->toJson();
    put(json, "error", error);
    return json;
}

std::string RemoteDesktopMessage::encodeJson() const { return writeJson(toJson(true)); }

RemoteDesktopMessage RemoteDesktopMessage::fromJson(const Json& json) {
    JsonObjectReader reader(json, "message");
    RemoteDesktopMessage message(jsonRawValue<Kind>(reader.value("kind"), "message.kind"), reader.uuid("id"));
    message.token = reader.optionalString("token");
    message.screenProtocolVersion = reader.optionalInteger("screenProtocolVersion");
    message.control = reader.optionalBoolean("control");
    message.supportsUnlock = reader.optionalBoolean("supportsUnlock");
    message.hostLocked = reader.optionalBoolean("hostLocked");
    message.canUnlock = reader.optionalBoolean("canUnlock");
    message.unlockPassword = reader.optionalString("unlockPassword");
    message.clipboard = reader.optionalBoolean("clipboard");
    message.keyChords = reader.optionalBoolean("keyChords");
    message.liveInput = reader.optionalBoolean("liveInput");
    message.highQualityBitrate = reader.optionalBoolean("highQualityBitrate");
    message.pointer = reader.optionalBoolean("pointer");
    message.localCursor = reader.optionalBoolean("localCursor");
    if (const Json* value = reader.optionalValue("cursor")) message.cursor = RemoteDesktopCursor::fromJson(*value);
    message.clipboardText = reader.optionalString("clipboardText");
    message.geometryID = reader.optionalUuid("geometryID");
    message.width = reader.optionalInteger("width");
    message.height = reader.optionalInteger("height");
    message.maximumEdge = reader.optionalInteger("maximumEdge");
    if (const Json* value = reader.optionalValue("frameEdges")) message.frameEdges = readIntegerArray(*value, "frameEdges");
    message.acceptsUnchangedFrames = reader.optionalBoolean("acceptsUnchangedFrames");
    message.unchanged = reader.optionalBoolean("unchanged");
    if (const Json* value = reader.optionalValue("clientTimings")) message.clientTimings = readTimings(*value);
    if (const Json* value = reader.optionalValue("videoCodecs")) message.videoCodecs = readStringArray(*value, "videoCodecs");
    message.videoCodec = reader.optionalString("videoCodec");
    if (const Json* value = reader.optionalValue("video")) message.video = RemoteVideoPacket::fromJson(*value);
    if (const Json* value = reader.optionalValue("streamSequence")) {
        message.streamSequence = jsonUnsigned(*value, std::numeric_limits<std::uint64_t>::max(), "streamSequence");
    }
    if (const Json* value = reader.optionalValue("audioCodecs")) message.audioCodecs = readStringArray(*value, "audioCodecs");
    message.audioCodec = reader.optionalString("audioCodec");
    if (const Json* value = reader.optionalValue("audio")) message.audio = RemoteAudioPacket::fromJson(*value);
    if (const Json* value = reader.optionalValue("displays")) {
        if (!value->is_array()) throw JsonError("displays must be an array, not " + std::string(value->type_name()));
        std::vector<RemoteDesktopDisplay> displays;
        displays.reserve(value->size());
        for (const Json& display : *value) displays.push_back(RemoteDesktopDisplay::fromJson(display));
        message.displays = std::move(displays);
    }
    if (const Json* value = reader.optionalValue("selectedDisplayID")) {
        message.selectedDisplayID = static_cast<std::uint32_t>(
            jsonUnsigned(*value, std::numeric_limits<std::uint32_t>::max(), "selectedDisplayID"));
    }
    message.image = reader.optionalBase64("image");
    if (const Json* value = reader.optionalValue("input")) message.input = RemoteDesktopInput::fromJson(*value);
    message.error = reader.optionalString("error");
    return message;
}

RemoteDesktopMessage RemoteDesktopMessage::decode(ByteView json) { return fromJson(parseJson(json)); }

Bytes RemoteDesktopMessage::frame() const {
    // Written straight behind the length, so a picture of several MiB is not copied again.
    Bytes frame(4);
    appendJson(frame, toJson(true));
    const std::size_t size = frame.size() - 4;
    if (size > RemoteDesktopFramer::maximumFrame) throw RemoteDesktopError::invalid();
    const auto length = static_cast<std::uint32_t>(size);
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    return frame;
}

}  // namespace tovrelin::remote
