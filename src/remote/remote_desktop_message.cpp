#include "remote/remote_desktop_message.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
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

namespace {

// The reader of each optional field. A message carries a few of the many fields, so the members
// present are looked up here rather than every field in the message: each field is still read,
// and refused, exactly as a reader of that one key reads it.
using FieldReader = void (*)(const JsonObjectReader&, const Json&, RemoteDesktopMessage&);

const std::unordered_map<std::string_view, FieldReader>& fieldReaders() {
    using R = const JsonObjectReader&;
    using V = const Json&;
    using M = RemoteDesktopMessage&;
    static const std::unordered_map<std::string_view, FieldReader> readers{
        {"token", [](R r, V, M m) { m.token = r.optionalString("token"); }},
        {"screenProtocolVersion", [](R r, V, M m) { m.screenProtocolVersion = r.optionalInteger("screenProtocolVersion"); }},
        {"control", [](R r, V, M m) { m.control = r.optionalBoolean("control"); }},
        {"supportsUnlock", [](R r, V, M m) { m.supportsUnlock = r.optionalBoolean("supportsUnlock"); }},
        {"hostLocked", [](R r, V, M m) { m.hostLocked = r.optionalBoolean("hostLocked"); }},
        {"canUnlock", [](R r, V, M m) { m.canUnlock = r.optionalBoolean("canUnlock"); }},
        {"unlockPassword", [](R r, V, M m) { m.unlockPassword = r.optionalString("unlockPassword"); }},
        {"clipboard", [](R r, V, M m) { m.clipboard = r.optionalBoolean("clipboard"); }},
        {"keyChords", [](R r, V, M m) { m.keyChords = r.optionalBoolean("keyChords"); }},
        {"liveInput", [](R r, V, M m) { m.liveInput = r.optionalBoolean("liveInput"); }},
        {"highQualityBitrate", [](R r, V, M m) { m.highQualityBitrate = r.optionalBoolean("highQualityBitrate"); }},
        {"pointer", [](R r, V, M m) { m.pointer = r.optionalBoolean("pointer"); }},
        {"localCursor", [](R r, V, M m) { m.localCursor = r.optionalBoolean("localCursor"); }},
        {"cursor", [](R, V v, M m) { m.cursor = RemoteDesktopCursor::fromJson(v); }},
        {"clipboardText", [](R r, V, M m) { m.clipboardText = r.optionalString("clipboardText"); }},
        {"geometryID", [](R r, V, M m) { m.geometryID = r.optionalUuid("geometryID"); }},
        {"width", [](R r, V, M m) { m.width = r.optionalInteger("width"); }},
        {"height", [](R r, V, M m) { m.height = r.optionalInteger("height"); }},
        {"maximumEdge", [](R r, V, M m) { m.maximumEdge = r.optionalInteger("maximumEdge"); }},
        {"frameEdges", [](R, V v, M m) { m.frameEdges = readIntegerArray(v, "frameEdges"); }},
        {"acceptsUnchangedFrames", [](R r, V, M m) { m.acceptsUnchangedFrames = r.optionalBoolean("acceptsUnchangedFrames"); }},
        {"unchanged", [](R r, V, M m) { m.unchanged = r.optionalBoolean("unchanged"); }},
        {"clientTimings", [](R, V v, M m) { m.clientTimings = readTimings(v); }},
        {"videoCodecs", [](R, V v, M m) { m.videoCodecs = readStringArray(v, "videoCodecs"); }},
        {"videoCodec", [](R r, V, M m) { m.videoCodec = r.optionalString("videoCodec"); }},
        {"video", [](R, V v, M m) { m.video = RemoteVideoPacket::fromJson(v); }},
        {"streamSequence",
         [](R, V v, M m) { m.streamSequence = jsonUnsigned(v, std::numeric_limits<std::uint64_t>::max(), "streamSequence"); }},
        {"audioCodecs", [](R, V v, M m) { m.audioCodecs = readStringArray(v, "audioCodecs"); }},
        {"audioCodec", [](R r, V, M m) { m.audioCodec = r.optionalString("audioCodec"); }},
        {"audio", [](R, V v, M m) { m.audio = RemoteAudioPacket::fromJson(v); }},
        {"displays",
         [](R, V v, M m) {
             if (!v.is_array()) throw JsonError("displays must be an array, not " + std::string(v.type_name()));
             std::vector<RemoteDesktopDisplay> displays;
             displays.reserve(v.size());
             for (const Json& display : v) displays.push_back(RemoteDesktopDisplay::fromJson(display));
             m.displays = std::move(displays);
         }},
        {"selectedDisplayID",
         [](R, V v, M m) {
             m.selectedDisplayID =
                 static_cast<std::uint32_t>(jsonUnsigned(v, std::numeric_limits<std::uint32_t>::max(), "selectedDisplayID"));
         }},
        {"image", [](R r, V, M m) { m.image = r.optionalBase64("image"); }},
        {"input", [](R, V v, M m) { m.input = RemoteDesktopInput::fromJson(v); }},
        {"error", [](R r, V, M m) { m.error = r.optionalString("error"); }},
    };
    return readers;
}

}  // namespace

RemoteDesktopMessage RemoteDesktopMessage::fromJson(const Json& json) {
    JsonObjectReader reader(json, "message");
    RemoteDesktopMessage message(jsonRawValue<Kind>(reader.value("kind"), "message.kind"), reader.uuid("id"));
    const auto& readers = fieldReaders();
    for (auto member = json.begin(); member != json.end(); ++member) {
        if (member->is_null()) continue;  // as if missing
        auto found = readers.find(member.key());
        if (found != readers.end()) found->second(reader, *member, message);
    }
    return message;
}

RemoteDesktopMessage RemoteDesktopMessage::decode(ByteView json) { return fromJson(parseJson(json)); }

Bytes RemoteDesktopMessage::ackFrame(const Uuid& id) {
    struct Template {
        Bytes frame;
        std::size_t idAt = std::string::npos;
        std::size_t idSize = 0;
    };
    static const Template made = [] {
        const Uuid probe = Uuid::random();
        Template result{RemoteDesktopMessage(Kind::ack, probe).frame()};
        const std::string text = probe.string();
        const auto found = std::search(result.frame.begin(), result.frame.end(), text.begin(), text.end());
        if (found != result.frame.end()) {
            result.idAt = static_cast<std::size_t>(found - result.frame.begin());
            result.idSize = text.size();
        }
        return result;
    }();
    const std::string text = id.string();
    if (made.idAt == std::string::npos || text.size() != made.idSize) return RemoteDesktopMessage(Kind::ack, id).frame();
    Bytes frame = made.frame;
    std::copy(text.begin(), text.end(), frame.begin() + static_cast<std::ptrdiff_t>(made.idAt));
    return frame;
}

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
