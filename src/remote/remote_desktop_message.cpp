/*
 * Turns a RemoteDesktopMessage into JSON and back and packs it behind a length. Each direction has
 * two routes that must agree: one through a Json tree (toJson, fromJson) and a direct one
 * (writeMessage, FlatReader). decode() parses into a per-thread token buffer, tries FlatReader and
 * falls back to fromJson, which also supplies the errors. frame() first makes the parts that may
 * be refused, then writes the members and checks the size last. A field added to one writer has to
 * be added to the other, or encodeJson() and frame() would differ.
 */
#include "remote/remote_desktop_message.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/base64.h"
#include "remote/remote_desktop_error.h"
#include "remote/remote_json.h"

namespace tovrelin::remote {

namespace {

// An empty optional leaves no key at all rather than a null, though the readers treat the two
// alike.
template <class T>
void put(Json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

Json stringArrayJson(const std::vector<std::string>& items) { return Json(items); }

// An empty array gives an empty list, which is not the same as an absent field. `what` names the
// field in the errors of the array and of its elements.
std::vector<std::string> readStringArray(const Json& value, std::string_view what) {
    if (!value.is_array()) throw JsonError(std::string(what) + " must be an array, not " + value.type_name());
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const Json& element : value) items.push_back(jsonString(element, what));
    return items;
}

// Takes the whole signed 64-bit range; the edges are not compared with the supported ones here.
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

// Checks only that each value is a number. Limits on names, count and range belong to
// RemoteDesktopClientTimings::sanitized, which is not called here.
std::map<std::string, double> readTimings(const Json& value) {
    if (!value.is_object()) throw JsonError("clientTimings must be an object, not " + std::string(value.type_name()));
    std::map<std::string, double> timings;
    for (const auto& [name, number] : value.items()) timings[name] = jsonNumber(number, "clientTimings");
    return timings;
}

}  // namespace

Json RemoteDesktopMessage::toJson() const { return toJson(false); }

// The writable form differs only in video and image, which then come from toWritableJson and
// base64Json; encodeJson() hands that form to writeJson. In the other form the picture is held as
// ordinary Base64 text.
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
    // An empty map is written as an empty object, so it stays distinct from an absent one.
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

// frame() carries the same bytes but gets them from writeMessage, so a change to what is written
// here has to be made there too.
std::string RemoteDesktopMessage::encodeJson() const { return writeJson(toJson(true)); }

namespace {

// The reader of each optional field. A message carries a few of the many fields, so the members
// present are looked up here rather than every field in the message: each field is still read,
// and refused, exactly as a reader of that one key reads it.
using FieldReader = void (*)(const JsonObjectReader&, const Json&, RemoteDesktopMessage&);

// Leaves out kind and id, which are required and read by fromJson before the others. FlatReader
// uses this map as well, to tell a known field that only the tree reads from an unknown name.
const std::unordered_map<std::string_view, FieldReader>& fieldReaders() {
    using R = const JsonObjectReader&;
    using V = const Json&;
    using M = RemoteDesktopMessage&;
    // The keys are views of string literals and so stay valid for good. The lambdas capture
    // nothing, which is what lets them convert to plain function pointers.
    static const std::unordered_map<std::string_view, FieldReader> readers{
        {"token", [](R r, V, M m) { m.token = r.optionalString("token"); }},
        {"screenProtocolVersion",
         [](R r, V, M m) { m.screenProtocolVersion = r.optionalInteger("screenProtocolVersion"); }},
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
        {"acceptsUnchangedFrames",
         [](R r, V, M m) { m.acceptsUnchangedFrames = r.optionalBoolean("acceptsUnchangedFrames"); }},
        {"unchanged", [](R r, V, M m) { m.unchanged = r.optionalBoolean("unchanged"); }},
        {"clientTimings", [](R, V v, M m) { m.clientTimings = readTimings(v); }},
        {"videoCodecs", [](R, V v, M m) { m.videoCodecs = readStringArray(v, "videoCodecs"); }},
        {"videoCodec", [](R r, V, M m) { m.videoCodec = r.optionalString("videoCodec"); }},
        {"video", [](R, V v, M m) { m.video = RemoteVideoPacket::fromJson(v); }},
        {"streamSequence",
         [](R, V v, M m) {
             // The whole unsigned 64-bit range is allowed, more than the signed fields such as
             // width could hold.
             m.streamSequence = jsonUnsigned(v, std::numeric_limits<std::uint64_t>::max(), "streamSequence");
         }},
        {"audioCodecs", [](R, V v, M m) { m.audioCodecs = readStringArray(v, "audioCodecs"); }},
        {"audioCodec", [](R r, V, M m) { m.audioCodec = r.optionalString("audioCodec"); }},
        {"audio", [](R, V v, M m) { m.audio = RemoteAudioPacket::fromJson(v); }},
        {"displays",
         [](R, V v, M m) {
             if (!v.is_array()) throw JsonError("displays must be an array, not " + std::string(v.type_name()));
             std::vector<RemoteDesktopDisplay> displays;
             displays.reserve(v.size());
             // The list is filled apart and moved in at the end, so a display that throws leaves
             // the message's own list untouched.
             for (const Json& display : v) displays.push_back(RemoteDesktopDisplay::fromJson(display));
             m.displays = std::move(displays);
         }},
        {"selectedDisplayID",
         [](R, V v, M m) {
             // The cast loses nothing because the bound passed is the largest 32-bit value:
             // 4294967295 passes and 4294967296 is refused.
             m.selectedDisplayID = static_cast<std::uint32_t>(
                 jsonUnsigned(v, std::numeric_limits<std::uint32_t>::max(), "selectedDisplayID"));
         }},
        {"image", [](R r, V, M m) { m.image = r.optionalBase64("image"); }},
        {"input", [](R, V v, M m) { m.input = RemoteDesktopInput::fromJson(v); }},
        {"error", [](R r, V, M m) { m.error = r.optionalString("error"); }},
    };
    return readers;
}

}  // namespace

// kind and id are read before the loop, so when one of them is bad its error comes ahead of that
// of any optional field.
RemoteDesktopMessage RemoteDesktopMessage::fromJson(const Json& json) {
    JsonObjectReader reader(json, "message");
    RemoteDesktopMessage message(jsonRawValue<Kind>(reader.value("kind"), "message.kind"), reader.uuid("id"));
    const auto& readers = fieldReaders();
    for (auto member = json.begin(); member != json.end(); ++member) {
        // Without this skip the readers that work on the value itself, such as readStringArray,
        // would throw on a null.
        if (member->is_null()) continue;  // as if missing
        auto found = readers.find(member.key());
        // A name without a reader is passed over, not refused, so extra members do not make a
        // message unreadable.
        if (found != readers.end()) found->second(reader, *member, message);
    }
    return message;
}

namespace {

// Messages are read from flat tokens, whatever their size: a picture's Base64 is read where it
// lies. The token buffer is kept for the next message unless an odd one made it large.
constexpr std::size_t kKeptTokens = 1'024;  // an input message has about 20, a video frame about 30

// Stands for a member that was not found. isNull, string, base64 and base64List test for it before
// they index tokens_; number, integer, unsignedInteger and members do not, so their callers must
// have ruled it out.
constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

// The fields read straight from tokens, and how: all but the cursor and the displays, which are
// left to the tree.
struct FlatField {
    // string, boolean, integer and strings serve several fields and store through a member pointer
    // from the table. Each of the others stands for one field, which read() or message() handles
    // by name.
    enum class Type : std::uint8_t {
        kind,
        id,
        input,
        string,
        boolean,
        integer,
        uuid,
        sequence,
        displayID,
        strings,
        integers,
        image,
        video,
        audio,
        timings
    };
    std::string_view name;
    Type type;
    // The pointer set in a row has to fit its type: read() goes through the one belonging to that
    // type without testing it for null.
    std::optional<std::string> RemoteDesktopMessage::*text = nullptr;
    std::optional<bool> RemoteDesktopMessage::*flag = nullptr;
    std::optional<std::int64_t> RemoteDesktopMessage::*number = nullptr;
    std::optional<std::vector<std::string>> RemoteDesktopMessage::*texts = nullptr;
};

// Has to equal the number of rows in flatFields(). Too many rows do not compile, but too few do:
// the rest of the array would be entries with an empty name and the type kind.
constexpr std::size_t kFlatFields = 35;

// kind and id must stay in rows 0 and 1, because message() takes them by position and starts its
// loop over the others at 2. The order of the remaining rows is free.
const std::array<FlatField, kFlatFields>& flatFields() {
    using M = RemoteDesktopMessage;
    using T = FlatField::Type;
    static const std::array<FlatField, kFlatFields> fields{{
        {"kind", T::kind},
        {"id", T::id},
        {"input", T::input},
        {"token", T::string, &M::token},
        {"unlockPassword", T::string, &M::unlockPassword},
        {"clipboardText", T::string, &M::clipboardText},
        {"videoCodec", T::string, &M::videoCodec},
        {"audioCodec", T::string, &M::audioCodec},
        {"error", T::string, &M::error},
        {"control", T::boolean, nullptr, &M::control},
        {"supportsUnlock", T::boolean, nullptr, &M::supportsUnlock},
        {"hostLocked", T::boolean, nullptr, &M::hostLocked},
        {"canUnlock", T::boolean, nullptr, &M::canUnlock},
        {"clipboard", T::boolean, nullptr, &M::clipboard},
        {"keyChords", T::boolean, nullptr, &M::keyChords},
        {"liveInput", T::boolean, nullptr, &M::liveInput},
        {"highQualityBitrate", T::boolean, nullptr, &M::highQualityBitrate},
        {"pointer", T::boolean, nullptr, &M::pointer},
        {"localCursor", T::boolean, nullptr, &M::localCursor},
        {"acceptsUnchangedFrames", T::boolean, nullptr, &M::acceptsUnchangedFrames},
        {"unchanged", T::boolean, nullptr, &M::unchanged},
        {"screenProtocolVersion", T::integer, nullptr, nullptr, &M::screenProtocolVersion},
        {"width", T::integer, nullptr, nullptr, &M::width},
        {"height", T::integer, nullptr, nullptr, &M::height},
        {"maximumEdge", T::integer, nullptr, nullptr, &M::maximumEdge},
        {"geometryID", T::uuid},
        {"streamSequence", T::sequence},
        {"selectedDisplayID", T::displayID},
        {"videoCodecs", T::strings, nullptr, nullptr, nullptr, &M::videoCodecs},
        {"audioCodecs", T::strings, nullptr, nullptr, nullptr, &M::audioCodecs},
        {"frameEdges", T::integers},
        {"image", T::image},
        {"video", T::video},
        {"audio", T::audio},
        {"clientTimings", T::timings},
    }};
    return fields;
}

// A flat field's place in flatFields() by its name.
const std::unordered_map<std::string_view, std::size_t>& flatFieldIndex() {
    // The number stored is both the row in flatFields() and the slot in the `found` array of
    // message(). It is built once, on first use.
    static const auto index = [] {
        std::unordered_map<std::string_view, std::size_t> made;
        for (std::size_t i = 0; i < kFlatFields; ++i) made.emplace(flatFields()[i].name, i);
        return made;
    }();
    return index;
}

// Reads the common messages (all but those carrying a cursor or displays) straight from the tokens, accepting only what
// fromJson accepts and giving what it gives. Anything else, and anything fromJson would refuse, returns nullopt: the
// caller then runs fromJson on the same tokens, so a message is refused with the same error as ever.
class FlatReader {
public:
    // Only a reference is kept, so the tokens must outlive the reader. The message it returns owns
    // its data and does not depend on them.
    explicit FlatReader(const JsonTokens& tokens) : tokens_(tokens) {}

    // The tokens lie flat in document order, and `end` is the index just past everything that
    // belongs to a token. In an object a key is followed by its value, so the next key is at the
    // end of that value. {"a":[1,2],"b":3} gives the object at 0 with end 7, key a at 1, the array
    // at 2 with end 5, its numbers at 3 and 4, key b at 5 and its value at 6.
    std::optional<RemoteDesktopMessage> message() const {
        if (tokens_[0].type != Type::object) return std::nullopt;
        // The first pass only notes where each value lies and the second reads it. A bad value
        // that a later duplicate replaces is therefore never looked at and cannot cause a refusal.
        std::array<std::size_t, kFlatFields> found;
        found.fill(kAbsent);
        const auto& index = flatFieldIndex();
        const auto& readers = fieldReaders();
        // A later duplicate wins, as in the tree; a null member reads as missing.
        for (std::size_t at = 1; at < tokens_[0].end; at = tokens_[at + 1].end) {
            const std::string_view key = tokens_[at].text;
            // A name found in neither map is passed over, as in fromJson.
            if (auto field = index.find(key); field != index.end()) {
                found[field->second] = at + 1;
            } else if (readers.find(key) != readers.end()) {
                // The other fields are rare from a viewer; the tree reads them.
                if (!lastIsNull(key, at)) return std::nullopt;
            }
        }
        // An absent kind or id ends up in string(), which tests for kAbsent, so both give nullopt
        // here and the error comes from fromJson.
        const auto messageKind = enumeration<RemoteDesktopMessage::Kind>(found[0]);
        if (!messageKind) return std::nullopt;
        const auto messageID = uuid(found[1]);
        if (!messageID) return std::nullopt;
        RemoteDesktopMessage message(*messageKind, *messageID);
        for (std::size_t i = 2; i < kFlatFields; ++i) {
            // A missing or null field leaves its optional empty. One field that cannot be read
            // gives up the whole message, so a half-filled one never gets out.
            if (!isNull(found[i]) && !read(flatFields()[i], found[i], message)) return std::nullopt;
        }
        return message;
    }

private:
    using Type = JsonToken::Type;
    using Input = RemoteDesktopInput;

    // The test for kAbsent has to come first, since tokens_ must not be indexed with it.
    bool isNull(std::size_t at) const { return at == kAbsent || tokens_[at].type == Type::null; }

    // Reads the field's value at `at` (not null) into the message as fromJson does; false where
    // fromJson would refuse it.
    bool read(const FlatField& field, std::size_t at, RemoteDesktopMessage& message) const {
        using T = FlatField::Type;
        switch (field.type) {
            // Both were read by message() before its loop, which begins at row 2 and so does not
            // come here for them.
            case T::kind:
            case T::id: return true;
            case T::input: {
                auto read = input(at);
                if (read) message.input = std::move(*read);
                return read.has_value();
            }
            case T::string: {
                const std::string_view* text = string(at);
                // Copies the text into a string of the message's own, because decode() empties the
                // token buffer before the caller sees the result.
                if (text) (message.*field.text).emplace(*text);
                return text != nullptr;
            }
            case T::boolean:
                if (tokens_[at].type != Type::boolean) return false;
                message.*field.flag = tokens_[at].boolean;
                return true;
            case T::integer: {
                const auto value =
                    integer(at, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
                // May store an empty optional over the field, which does no harm: the false
                // returned next makes message() drop the whole message.
                message.*field.number = value;
                return value.has_value();
            }
            case T::uuid: message.geometryID = uuid(at); return message.geometryID.has_value();
            case T::sequence:
                message.streamSequence = unsignedInteger(at, std::numeric_limits<std::uint64_t>::max());
                return message.streamSequence.has_value();
            case T::displayID: {
                // The bound keeps the value within 32 bits, so the cast below cuts nothing off.
                const auto value = unsignedInteger(at, std::numeric_limits<std::uint32_t>::max());
                if (value) message.selectedDisplayID = static_cast<std::uint32_t>(*value);
                return value.has_value();
            }
            case T::strings: {
                if (tokens_[at].type != Type::array) return false;
                std::vector<std::string> items;
                for (std::size_t element = at + 1; element < tokens_[at].end; element = tokens_[element].end) {
                    const std::string_view* text = string(element);
                    if (!text) return false;
                    items.emplace_back(*text);
                }
                // Stored only once all elements have been read; an empty array is stored as an
                // empty list.
                message.*field.texts = std::move(items);
                return true;
            }
            case T::image: {
                auto bytes = base64(at);
                if (bytes) message.image = std::move(*bytes);
                return bytes.has_value();
            }
            case T::video: {
                auto read = video(at);
                if (read) message.video = std::move(*read);
                return read.has_value();
            }
            case T::audio: {
                auto read = audio(at);
                if (read) message.audio = std::move(*read);
                return read.has_value();
            }
            case T::timings: {
                // Each a finite number; a later duplicate name wins.
                if (tokens_[at].type != Type::object) return false;
                std::map<std::string, double> timings;
                for (std::size_t member = at + 1; member < tokens_[at].end; member = tokens_[member + 1].end) {
                    // member is the key's token and member + 1 its value, the same layout as in
                    // the top object.
                    const auto value = number(member + 1);
                    if (!value) return false;
                    timings[std::string(tokens_[member].text)] = *value;
                }
                message.clientTimings = std::move(timings);
                return true;
            }
            case T::integers: {
                if (tokens_[at].type != Type::array) return false;
                std::vector<std::int64_t> items;
                for (std::size_t element = at + 1; element < tokens_[at].end; element = tokens_[element].end) {
                    const auto value = integer(element, std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max());
                    if (!value) return false;
                    items.push_back(*value);
                }
                message.frameEdges = std::move(items);
                return true;
            }
        }
        return false;
    }

    // As the strict Base64 reader: a string of canonical padded Base64, read as it stands in the
    // message when its slashes are escaped.
    std::optional<Bytes> base64(std::size_t at) const {
        // The slash is a Base64 character, and JSON allows it to be written with a backslash in
        // front. string() turns such text away, so without this branch a picture written that way
        // would be left to the tree.
        if (at != kAbsent && tokens_[at].type == Type::string && tokens_[at].slashesEscaped) {
            return base64DecodeJsonText(tokens_[at].text);
        }
        const std::string_view* text = string(at);
        return text ? base64Decode(*text) : std::nullopt;
    }

    // A list of Base64 strings, as jsonBase64Array reads it.
    std::optional<std::vector<Bytes>> base64List(std::size_t at) const {
        // An absent list is refused but an empty one is accepted, which makes the list itself a
        // required member of the packets that use it.
        if (at == kAbsent || tokens_[at].type != Type::array) return std::nullopt;
        std::vector<Bytes> items;
        for (std::size_t element = at + 1; element < tokens_[at].end; element = tokens_[element].end) {
            auto bytes = base64(element);
            if (!bytes) return std::nullopt;
            items.push_back(std::move(*bytes));
        }
        return items;
    }

    std::optional<RemoteVideoPacket> video(std::size_t at) const {
        // The enumerators are the positions in `names` and `found`, so they must keep the order of
        // the names; count gives the size of both.
        enum { data, keyframe, parameterSets, width, height, count };
        static constexpr std::array<std::string_view, count> names{"data", "keyframe", "parameterSets", "width",
                                                                   "height"};
        std::array<std::size_t, count> found{};
        if (!members(at, names, found)) return std::nullopt;
        for (std::size_t member : found) {
            // All five members are required here, unlike the fields of the message: a missing or
            // null one refuses the packet. The check also makes it valid to index tokens_ with
            // each position below.
            if (member == kAbsent) return std::nullopt;
        }
        RemoteVideoPacket packet;
        auto bytes = base64(found[data]);
        auto sets = base64List(found[parameterSets]);
        const auto packetWidth =
            integer(found[width], std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
        const auto packetHeight =
            integer(found[height], std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
        // Width and height may be any signed 64-bit number; no picture size is checked here.
        if (!bytes || !sets || !packetWidth || !packetHeight || tokens_[found[keyframe]].type != Type::boolean)
            return std::nullopt;
        packet.data = std::move(*bytes);
        packet.keyframe = tokens_[found[keyframe]].boolean;
        packet.parameterSets = std::move(*sets);
        packet.width = *packetWidth;
        packet.height = *packetHeight;
        return packet;
    }

    std::optional<RemoteAudioPacket> audio(std::size_t at) const {
        static constexpr std::array<std::string_view, 2> names{"sequence", "units"};
        std::array<std::size_t, 2> found{};
        // Only the sequence is tested for kAbsent, because unsignedInteger indexes at once, while
        // base64List makes that test for the units itself.
        if (!members(at, names, found) || found[0] == kAbsent) return std::nullopt;
        const auto sequence = unsignedInteger(found[0], std::numeric_limits<std::uint64_t>::max());
        auto units = base64List(found[1]);
        if (!sequence || !units) return std::nullopt;
        RemoteAudioPacket packet;
        packet.sequence = *sequence;
        packet.units = std::move(*units);
        return packet;
    }

    // As jsonUnsigned: integers, or numbers without a fraction, from 0 to `max`.
    std::optional<std::uint64_t> unsignedInteger(std::size_t at, std::uint64_t max) const {
        std::uint64_t value = 0;
        switch (tokens_[at].type) {
            case Type::unsignedInteger: value = tokens_[at].unsignedInteger; break;
            case Type::integer:
                // A negative value would wrap to a huge one in the cast below.
                if (tokens_[at].integer < 0) return std::nullopt;
                value = static_cast<std::uint64_t>(tokens_[at].integer);
                break;
            case Type::number: {
                const double number = tokens_[at].number;
                // A whole number held as a double counts as an integer: 5.0 is 5, while 5.5 is
                // refused. The bound is 2^64 itself because the largest 64-bit value has no exact
                // double, and converting a double outside the range is undefined.
                if (!std::isfinite(number) || std::trunc(number) != number || number < 0 || number >= 0x1p64) {
                    return std::nullopt;
                }
                value = static_cast<std::uint64_t>(number);
                break;
            }
            default: return std::nullopt;
        }
        if (value > max) return std::nullopt;
        return value;
    }

    // Whether the last member named `key` of the top object, from `from` on, is null.
    bool lastIsNull(std::string_view key, std::size_t from) const {
        // Begins with the value of the key at `from` and lets later ones replace it. For a cursor
        // given as null and again as an object, the first visit already finds the object and
        // leaves the message to the tree.
        std::size_t last = from + 1;
        for (std::size_t at = tokens_[from + 1].end; at < tokens_[0].end; at = tokens_[at + 1].end) {
            if (tokens_[at].text == key) last = at + 1;
        }
        return isNull(last);
    }

    // A string as its value; none for one left as written with escaped slashes, which the tree
    // reads instead (only Base64 is read so, above).
    const std::string_view* string(std::size_t at) const {
        // The pointer leads into the tokens and is not a copy, so it holds only while they do.
        // Null covers absent, another type and escaped slashes alike.
        if (at == kAbsent || tokens_[at].type != Type::string || tokens_[at].slashesEscaped) return nullptr;
        return &tokens_[at].text;
    }

    // An unknown name and an absent member both give nullopt, so for an optional field the caller
    // has to test for kAbsent first.
    template <class E>
    std::optional<E> enumeration(std::size_t at) const {
        const std::string_view* text = string(at);
        return text ? fromRawValue<E>(*text) : std::nullopt;
    }

    std::optional<Uuid> uuid(std::size_t at) const {
        const std::string_view* text = string(at);
        return text ? Uuid::parse(*text) : std::nullopt;
    }

    // As the strict number reader: any JSON number (they are all finite).
    std::optional<double> number(std::size_t at) const {
        // Whole numbers beyond 2^53 may lose their last digits as doubles: 9007199254740993
        // becomes 9007199254740992.
        switch (tokens_[at].type) {
            case Type::integer: return static_cast<double>(tokens_[at].integer);
            case Type::unsignedInteger: return static_cast<double>(tokens_[at].unsignedInteger);
            case Type::number:
                return std::isfinite(tokens_[at].number) ? std::optional(tokens_[at].number) : std::nullopt;
            default: return std::nullopt;
        }
    }

    // As the strict integer reader: integers, or numbers without a fraction, inside [min, max].
    std::optional<std::int64_t> integer(std::size_t at, std::int64_t min, std::int64_t max) const {
        std::int64_t value = 0;
        switch (tokens_[at].type) {
            case Type::integer: value = tokens_[at].integer; break;
            case Type::unsignedInteger:
                // Anything above 9223372036854775807 has no signed 64-bit form and is refused
                // before the cast.
                if (tokens_[at].unsignedInteger >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return std::nullopt;
                }
                value = static_cast<std::int64_t>(tokens_[at].unsignedInteger);
                break;
            case Type::number: {
                const double number = tokens_[at].number;
                // The bounds are uneven on purpose: -2^63 is a valid value and an exact double,
                // while 2^63 is one more than the largest signed value.
                if (!std::isfinite(number) || std::trunc(number) != number || number < -0x1p63 || number >= 0x1p63) {
                    return std::nullopt;
                }
                value = static_cast<std::int64_t>(number);
                break;
            }
            default: return std::nullopt;
        }
        if (value < min || value > max) return std::nullopt;
        return value;
    }

    // The members of the object at `at` named in `names`, into `found` (kAbsent when missing or
    // null); false unless an object.
    template <std::size_t N>
    bool members(std::size_t at, const std::array<std::string_view, N>& names,
                 std::array<std::size_t, N>& found) const {
        // The callers' arrays start out as zeros, and 0 is the index of the top object, so an
        // unfilled slot would look like a member that was found.
        found.fill(kAbsent);
        if (tokens_[at].type != Type::object) return false;
        for (std::size_t member = at + 1; member < tokens_[at].end; member = tokens_[member + 1].end) {
            for (std::size_t i = 0; i < N; ++i) {
                if (tokens_[member].text == names[i]) {
                    // A later duplicate replaces an earlier one, also with a null:
                    // {"x":1,"x":null} leaves x absent. Names that are not listed are skipped.
                    found[i] = tokens_[member + 1].type == Type::null ? kAbsent : member + 1;
                    break;
                }
            }
        }
        return true;
    }

    // Both coordinates are required, and any finite number will do; they are not held against a
    // picture size.
    std::optional<RemoteDesktopPoint> point(std::size_t at) const {
        static constexpr std::array<std::string_view, 2> names{"x", "y"};
        std::array<std::size_t, 2> found{};
        if (!members(at, names, found) || found[0] == kAbsent || found[1] == kAbsent) return std::nullopt;
        const auto x = number(found[0]);
        const auto y = number(found[1]);
        if (!x || !y) return std::nullopt;
        return RemoteDesktopPoint{*x, *y};
    }

    std::optional<Input::KeyChord> chord(std::size_t at) const {
        static constexpr std::array<std::string_view, 5> names{"keyCode", "command", "option", "control", "shift"};
        std::array<std::size_t, 5> found{};
        if (!members(at, names, found) || found[0] == kAbsent) return std::nullopt;
        // The bounds 0 to 65535 make the cast to 16 bits below exact; key code 0 is valid, which
        // is why absence is tested separately.
        const auto keyCode = integer(found[0], 0, std::numeric_limits<std::uint16_t>::max());
        if (!keyCode) return std::nullopt;
        bool flags[4] = {};
        // Slot 0 is the key code, so flag i belongs to name i + 1: flags[0] is command and
        // flags[3] is shift. All four must be there as booleans; a missing modifier refuses the
        // chord and is not taken as false.
        for (std::size_t i = 0; i < 4; ++i) {
            if (found[i + 1] == kAbsent || tokens_[found[i + 1]].type != Type::boolean) return std::nullopt;
            flags[i] = tokens_[found[i + 1]].boolean;
        }
        Input::KeyChord chord;
        chord.keyCode = static_cast<std::uint16_t>(*keyCode);
        chord.command = flags[0];
        chord.option = flags[1];
        chord.control = flags[2];
        chord.shift = flags[3];
        return chord;
    }

    std::optional<Input> input(std::size_t at) const {
        // These are positions in `names` and `found`, so both lists must keep the same order.
        enum { kind, geometryID, points, deltaY, text, key, deltaX, scrollPhase, chord, dragPhase, clickCount, count };
        static constexpr std::array<std::string_view, count> names{"kind",  "geometryID", "points",    "deltaY",
                                                                   "text",  "key",        "deltaX",    "scrollPhase",
                                                                   "chord", "dragPhase",  "clickCount"};
        std::array<std::size_t, count> found{};
        if (!members(at, names, found)) return std::nullopt;
        Input input;
        const auto inputKind = enumeration<Input::Kind>(found[kind]);
        const auto geometry = uuid(found[geometryID]);
        // kind, geometryID and points are required. The list of points may be empty but not
        // missing; the remaining members are optional.
        if (!inputKind || !geometry || found[points] == kAbsent || tokens_[found[points]].type != Type::array) {
            return std::nullopt;
        }
        input.kind = *inputKind;
        input.geometryID = *geometry;
        const JsonToken& list = tokens_[found[points]];
        for (std::size_t element = found[points] + 1; element < list.end; element = tokens_[element].end) {
            const auto read = point(element);
            if (!read) return std::nullopt;
            input.points.push_back(*read);
        }
        // Returns true for an absent field, which leaves `into` empty, and false only for one that
        // is there but no number. Testing `into` alone could not tell these two apart.
        auto optionalNumber = [&](std::size_t field, std::optional<double>& into) {
            if (found[field] == kAbsent) return true;
            into = number(found[field]);
            return into.has_value();
        };
        if (!optionalNumber(deltaY, input.deltaY) || !optionalNumber(deltaX, input.deltaX)) return std::nullopt;
        if (found[text] != kAbsent) {
            const std::string_view* value = string(found[text]);
            if (!value) return std::nullopt;
            input.text.emplace(*value);
        }
        // The enumeration is taken from the optional being filled, so one lambda serves key,
        // scrollPhase and dragPhase. As above, an absent field passes and an unknown name refuses
        // the input.
        auto optionalEnumeration = [&](std::size_t field, auto& into) {
            if (found[field] == kAbsent) return true;
            into = enumeration<typename std::remove_reference_t<decltype(into)>::value_type>(found[field]);
            return into.has_value();
        };
        if (!optionalEnumeration(key, input.key) || !optionalEnumeration(scrollPhase, input.scrollPhase) ||
            !optionalEnumeration(dragPhase, input.dragPhase)) {
            return std::nullopt;
        }
        if (found[chord] != kAbsent) {
            // Needs this-> because the local enumerator chord hides the member function of that
            // name.
            input.chord = this->chord(found[chord]);
            if (!input.chord) return std::nullopt;
        }
        if (found[clickCount] != kAbsent) {
            // Any signed 64-bit count is taken, zero and negative ones included; the range is not
            // narrowed here.
            input.clickCount = integer(found[clickCount], std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max());
            if (!input.clickCount) return std::nullopt;
        }
        return input;
    }

    const JsonTokens& tokens_;
};

}  // namespace

RemoteDesktopMessage RemoteDesktopMessage::decode(ByteView json) {
    // Looks at the caller's bytes without copying them, so they must stay unchanged until decode()
    // returns.
    const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    // One token buffer per thread, reused for every message; emptied on the way out so that no
    // copy of what a message carried stays behind, and let go when an odd message made it large.
    thread_local JsonTokens tokens;
    // The work is done in a destructor so that it also runs when parsing or fromJson throws. On a
    // normal return the result is already complete by then, so emptying the tokens does not touch
    // it.
    struct Clear {
        JsonTokens& tokens;
        ~Clear() {
            // The limit counts tokens, not bytes: a message with a large picture has few tokens
            // and does not make the buffer be let go, while one with a very long list does.
            if (tokens.size() > kKeptTokens) {
                tokens = JsonTokens();
            } else {
                tokens.clear();
            }
        }
    } clear{tokens};
    parseJsonTokens(text, tokens);
    // No result is not yet an error: the message may just carry a cursor or displays. fromJson
    // then works on a tree made from the tokens at hand and either reads the message or throws the
    // proper error.
    if (auto message = FlatReader(tokens).message()) return std::move(*message);
    return fromJson(tokens.tree());
}

// Two acks differ only in their id, so one frame is built on the first call and each later call
// copies it and writes its own id over the old one. The length in front stays right because the
// texts have the same size.
Bytes RemoteDesktopMessage::ackFrame(const Uuid& id) {
    struct Template {
        Bytes frame;
        std::size_t idAt = std::string::npos;
        std::size_t idSize = 0;
    };
    static const Template made = [] {
        // The search below takes the first match, so the probe's text must not occur anywhere else
        // in the frame; with a random id that is as good as certain.
        const Uuid probe = Uuid::random();
        Template result{RemoteDesktopMessage(Kind::ack, probe).frame()};
        const std::string text = probe.string();
        const auto found = std::search(result.frame.begin(), result.frame.end(), text.begin(), text.end());
        // If the text is not found, idAt keeps its npos and each call builds its frame the
        // ordinary way.
        if (found != result.frame.end()) {
            result.idAt = static_cast<std::size_t>(found - result.frame.begin());
            result.idSize = text.size();
        }
        return result;
    }();
    const auto text = id.text();
    // An id text of another size would move the bytes behind it and make the length wrong, so such
    // a frame is built from scratch.
    if (made.idAt == std::string::npos || text.size() != made.idSize)
        return RemoteDesktopMessage(Kind::ack, id).frame();
    // The template is shared by all calls and threads, so the id goes into a copy.
    Bytes frame = made.frame;
    std::copy(text.begin(), text.end(), frame.begin() + static_cast<std::ptrdiff_t>(made.idAt));
    return frame;
}

namespace {

// The branch is chosen at compile time by the field's type. bool needs its own, since it does not
// count as signed and would otherwise be written as a number. A double does count as signed and
// would land in the integer branch, so this is not for floating-point fields.
template <class T>
void writeOptional(JsonWriter& out, std::string_view key, const std::optional<T>& value) {
    if (!value) return;
    out.plainKey(key);
    if constexpr (std::is_same_v<T, Json>) {
        out.value(*value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.boolean(*value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        out.string(*value);
    } else if constexpr (std::is_signed_v<T>) {
        out.integer(*value);
    } else {
        out.unsignedInteger(*value);
    }
}

// An empty list is written as an empty array and only an absent one is left out, as in toJson.
void writeStrings(JsonWriter& out, std::string_view key, const std::optional<std::vector<std::string>>& items) {
    if (!items) return;
    out.plainKey(key);
    out.beginArray();
    for (const std::string& item : *items) out.string(item);
    out.endArray();
}

// Takes a plain list, not an optional, because the readers require units and parameterSets: an
// empty list still has to appear as an empty array.
void writeBase64Items(JsonWriter& out, const std::vector<Bytes>& items) {
    out.beginArray();
    for (const Bytes& item : items) out.base64(item);
    out.endArray();
}

// The parts of a message made before anything is written (the writing runs twice): the texts of
// its UUIDs, and the parts written from trees of their own, made in the order toJson makes them so
// that one that cannot be written refuses with the same error.
struct MessageParts {
    Uuid::Text id;
    std::optional<Uuid::Text> geometryID;
    std::optional<Json> cursor;
    std::optional<Json> displays;
    std::optional<Json> input;
};

// The bytes of writeJson(toJson(true)) without the tree: the members in byte order of their names.
void writeMessage(JsonWriter& out, const RemoteDesktopMessage& m, const MessageParts& parts) {
    // The order below is kept by hand. A new member must go where its name sorts by bytes, with a
    // shorter name before a longer one that starts with it: audio, audioCodec, audioCodecs. In
    // another place the output would no longer match encodeJson().
    out.beginObject();
    writeOptional(out, "acceptsUnchangedFrames", m.acceptsUnchangedFrames);
    if (m.audio) {
        out.plainKey("audio");
        out.beginObject();
        out.plainKey("sequence");
        out.unsignedInteger(m.audio->sequence);
        out.plainKey("units");
        writeBase64Items(out, m.audio->units);
        out.endObject();
    }
    writeOptional(out, "audioCodec", m.audioCodec);
    writeStrings(out, "audioCodecs", m.audioCodecs);
    writeOptional(out, "canUnlock", m.canUnlock);
    if (m.clientTimings) {
        out.plainKey("clientTimings");
        out.beginObject();
        // The map hands out its names in byte order already. They are free text, not fixed names,
        // so they go through key() and not plainKey(). frame() has put the values through
        // finiteNumberJson beforehand.
        for (const auto& [name, value] : *m.clientTimings) {
            out.key(name);
            out.number(value);
        }
        out.endObject();
    }
    writeOptional(out, "clipboard", m.clipboard);
    writeOptional(out, "clipboardText", m.clipboardText);
    writeOptional(out, "control", m.control);
    // The trees come from the parts, not from the message, so the second run of the writing does
    // not build them again.
    writeOptional(out, "cursor", parts.cursor);
    writeOptional(out, "displays", parts.displays);
    writeOptional(out, "error", m.error);
    if (m.frameEdges) {
        out.plainKey("frameEdges");
        out.beginArray();
        for (std::int64_t edge : *m.frameEdges) out.integer(edge);
        out.endArray();
    }
    if (parts.geometryID) {
        out.plainKey("geometryID");
        out.string(Uuid::view(*parts.geometryID));
    }
    writeOptional(out, "height", m.height);
    writeOptional(out, "highQualityBitrate", m.highQualityBitrate);
    writeOptional(out, "hostLocked", m.hostLocked);
    // id and kind are not optional and stand in each message, wherever their names fall in the
    // order.
    out.plainKey("id");
    out.string(Uuid::view(parts.id));
    if (m.image) {
        out.plainKey("image");
        out.base64(*m.image);
    }
    writeOptional(out, "input", parts.input);
    writeOptional(out, "keyChords", m.keyChords);
    out.plainKey("kind");
    out.string(rawValue(m.kind));
    writeOptional(out, "liveInput", m.liveInput);
    writeOptional(out, "localCursor", m.localCursor);
    writeOptional(out, "maximumEdge", m.maximumEdge);
    writeOptional(out, "pointer", m.pointer);
    writeOptional(out, "screenProtocolVersion", m.screenProtocolVersion);
    writeOptional(out, "selectedDisplayID", m.selectedDisplayID);
    writeOptional(out, "streamSequence", m.streamSequence);
    writeOptional(out, "supportsUnlock", m.supportsUnlock);
    writeOptional(out, "token", m.token);
    writeOptional(out, "unchanged", m.unchanged);
    writeOptional(out, "unlockPassword", m.unlockPassword);
    // The byte order holds inside the packet too: data, height, keyframe, parameterSets, width,
    // which is not the order in which FlatReader lists them.
    if (m.video) {
        out.plainKey("video");
        out.beginObject();
        out.plainKey("data");
        out.base64(m.video->data);
        out.plainKey("height");
        out.integer(m.video->height);
        out.plainKey("keyframe");
        out.boolean(m.video->keyframe);
        out.plainKey("parameterSets");
        writeBase64Items(out, m.video->parameterSets);
        out.plainKey("width");
        out.integer(m.video->width);
        out.endObject();
    }
    writeOptional(out, "videoCodec", m.videoCodec);
    writeStrings(out, "videoCodecs", m.videoCodecs);
    writeOptional(out, "width", m.width);
    out.endObject();
}

}  // namespace

// Gives four length bytes followed by the JSON text. The parts that need trees or a check are
// handled first, so a value they refuse throws before any output is made.
Bytes RemoteDesktopMessage::frame() const {
    MessageParts parts{id.text()};
    if (geometryID) parts.geometryID = geometryID->text();
    if (cursor) parts.cursor = cursor->toJson();
    if (clientTimings) {
        // The result is dropped: the call is there only for its check, since writeMessage writes
        // the numbers straight out. It stands between the cursor and the displays because toJson
        // comes to the timings at that point.
        for (const auto& [name, value] : *clientTimings) finiteNumberJson(value, "clientTimings");
    }
    if (displays) {
        Json list = Json::array();
        for (const RemoteDesktopDisplay& display : *displays) list.push_back(display.toJson());
        parts.displays = std::move(list);
    }
    if (input) parts.input = input->toJson();
    // Written straight behind the length, so a picture of several MiB is not copied again.
    Bytes frame(4);
    // The lambda may run more than once, so it has to write the same bytes each time and must not
    // change the message or the parts.
    appendJsonWritten(frame, [&](JsonWriter& out) { writeMessage(out, *this, parts); });
    // The length counts the JSON text alone, without the four bytes in front.
    const std::size_t size = frame.size() - 4;
    // Compared at full width before the cast to 32 bits, so an oversized text is refused and not
    // given a shortened length.
    if (size > maximumFrame) throw RemoteDesktopError::invalid();
    const auto length = static_cast<std::uint32_t>(size);
    // The highest byte goes first: a text of 300 bytes, 0x12C, is announced as 0, 0, 1, 44.
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    return frame;
}

}  // namespace tovrelin::remote
