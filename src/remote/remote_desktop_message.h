#pragma once
// The single message of the screen protocol: a kind and an id, with optional fields that each kind
// fills as it needs. Absent fields are left out of the JSON; null reads as absent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/uuid.h"
#include "remote/remote_desktop_cursor.h"
#include "remote/remote_desktop_input.h"
#include "remote/remote_media_packets.h"
#include "remote/remote_raw_values.h"

namespace tovrelin::remote {

struct RemoteDesktopMessage {
    enum class Kind {
        hello,
        ready,
        frameRequest,
        frame,
        input,
        ack,
        failure,
        displaysRequest,
        displays,
        clipboardRead,
        clipboardWrite,
        clipboardText,
        streamStart,
        streamStarted,
        videoFrame,
        streamAck,
        streamKeyframe,
        streamStop,
        audioStart,
        audioStop,
        audioFrame,
        hostStateRequest,
        hostState,
        unlockRequest,
        cursor,
    };

    RemoteDesktopMessage(Kind kind, Uuid id) : kind(kind), id(id) {}

    Kind kind;
    Uuid id;
    std::optional<std::string> token;
    std::optional<std::int64_t> screenProtocolVersion;
    std::optional<bool> control;
    std::optional<bool> supportsUnlock;
    std::optional<bool> hostLocked;
    std::optional<bool> canUnlock;
    std::optional<std::string> unlockPassword;
    std::optional<bool> clipboard;
    std::optional<bool> keyChords;
    std::optional<bool> liveInput;
    std::optional<bool> highQualityBitrate;
    std::optional<bool> pointer;
    std::optional<bool> localCursor;
    std::optional<RemoteDesktopCursor> cursor;
    std::optional<std::string> clipboardText;
    std::optional<Uuid> geometryID;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::int64_t> maximumEdge;
    std::optional<std::vector<std::int64_t>> frameEdges;
    std::optional<bool> acceptsUnchangedFrames;
    std::optional<bool> unchanged;
    std::optional<std::map<std::string, double>> clientTimings;  // milliseconds by stage name
    std::optional<std::vector<std::string>> videoCodecs;
    std::optional<std::string> videoCodec;
    std::optional<RemoteVideoPacket> video;
    std::optional<std::uint64_t> streamSequence;
    std::optional<std::vector<std::string>> audioCodecs;
    std::optional<std::string> audioCodec;
    std::optional<RemoteAudioPacket> audio;
    std::optional<std::vector<RemoteDesktopDisplay>> displays;
    std::optional<std::uint32_t> selectedDisplayID;
    std::optional<Bytes> image;  // JPEG
    std::optional<RemoteDesktopInput> input;
    std::optional<std::string> error;  // "updateRequired", "unlockFailed" or "clipboardUnavailable"

    // Throws JsonError when a double is not finite.
    Json toJson() const;
    std::string encodeJson() const;
    // Throws JsonError for anything that is not a valid message.
    static RemoteDesktopMessage fromJson(const Json& json);
    static RemoteDesktopMessage decode(ByteView json);

    // The longest JSON a frame carries: 12 MiB.
    static constexpr std::size_t maximumFrame = 12'582'912;
    // The wire frame: 4-byte big-endian length and the JSON. RemoteDesktopError::invalid when the
    // JSON is longer than maximumFrame; JsonError when it cannot be encoded.
    Bytes frame() const;
    // The frame of an ack of message `id`: the bytes of RemoteDesktopMessage(Kind::ack, id).frame(),
    // made from one such frame kept as a template (one goes out for every input).
    static Bytes ackFrame(const Uuid& id);

private:
    // With `writable`, pictures and video data are bytes the writer encodes in place.
    Json toJson(bool writable) const;
};

template <>
struct RawValues<RemoteDesktopMessage::Kind> {
    static constexpr std::array<std::string_view, 25> names{
        "hello",          "ready",
        "frameRequest",   "frame",
        "input",          "ack",
        "failure",        "displaysRequest",
        "displays",       "clipboardRead",
        "clipboardWrite", "clipboardText",
        "streamStart",    "streamStarted",
        "videoFrame",     "streamAck",
        "streamKeyframe", "streamStop",
        "audioStart",     "audioStop",
        "audioFrame",     "hostStateRequest",
        "hostState",      "unlockRequest",
        "cursor",
    };
};

}  // namespace tovrelin::remote
