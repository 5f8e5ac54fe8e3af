/*
 * Maps video and audio packets to JSON objects and back. Both video writers go through one helper
 * and differ only in how they hand over the frame's bytes. The readers fill a local packet key by
 * key, so a throw on the way leaves no half-read packet with the caller.
 */
#include "remote/remote_media_packets.h"

#include <limits>

#include "base/base64.h"
#include "remote/remote_json.h"

namespace tovrelin::remote {

namespace {

// The caller chooses the form of `data`, so the other four keys cannot drift apart between the two
// writers.
Json videoJson(const RemoteVideoPacket& packet, Json data) {
    Json json = Json::object();
    json["data"] = std::move(data);
    json["keyframe"] = packet.keyframe;
    json["parameterSets"] = base64ArrayJson(packet.parameterSets);
    json["width"] = packet.width;
    json["height"] = packet.height;
    return json;
}

}  // namespace

Json RemoteVideoPacket::toJson() const { return videoJson(*this, base64Encode(data)); }

Json RemoteVideoPacket::toWritableJson() const { return videoJson(*this, base64Json(data)); }

RemoteVideoPacket RemoteVideoPacket::fromJson(const Json& json) {
    JsonObjectReader reader(json, "video");
    RemoteVideoPacket packet;
    packet.data = reader.base64("data");
    packet.keyframe = reader.boolean("keyframe");
    packet.parameterSets = jsonBase64Array(reader.array("parameterSets"), "video.parameterSets");
    packet.width = reader.integer("width");
    packet.height = reader.integer("height");
    return packet;
}

Json RemoteAudioPacket::toJson() const {
    Json json = Json::object();
    json["sequence"] = sequence;
    json["units"] = base64ArrayJson(units);
    return json;
}

RemoteAudioPacket RemoteAudioPacket::fromJson(const Json& json) {
    JsonObjectReader reader(json, "audio");
    RemoteAudioPacket packet;
    // The bound is the type's own maximum, so 18446744073709551615 is still accepted.
    packet.sequence =
        jsonUnsigned(reader.value("sequence"), std::numeric_limits<std::uint64_t>::max(), "audio.sequence");
    packet.units = jsonBase64Array(reader.array("units"), "audio.units");
    return packet;
}

}  // namespace tovrelin::remote
