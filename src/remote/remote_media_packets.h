#pragma once
// The media payloads of screen messages: one encoded H.264 frame, and a group of AAC units.

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"

namespace tovrelin::remote {

struct RemoteVideoPacket {
    Bytes data;                        // AVCC: every NAL unit behind a 4-byte big-endian length
    bool keyframe = false;             // decoding can start here
    std::vector<Bytes> parameterSets;  // SPS and PPS without length prefixes; key frames only
    std::int64_t width = 0;
    std::int64_t height = 0;

    // Decoding throws JsonError when a key is missing, has the wrong type or holds bad Base64.
    Json toJson() const;
    // The same for writing only: "data" as bytes the writer encodes in place (base64Json).
    Json toWritableJson() const;
    static RemoteVideoPacket fromJson(const Json& json);

    bool operator==(const RemoteVideoPacket&) const = default;
};

struct RemoteAudioPacket {
    std::uint64_t sequence = 0;  // counted by the sender, per viewer
    std::vector<Bytes> units;    // raw AAC access units (1,024 stereo frames at 48 kHz), no ADTS

    Json toJson() const;
    static RemoteAudioPacket fromJson(const Json& json);

    bool operator==(const RemoteAudioPacket&) const = default;
};

}  // namespace tovrelin::remote
