#pragma once
// The viewer's side of a screen stream: packets back into pictures, with the key-frame rules.

#include <memory>
#include <vector>

#include "base/bytes.h"
#include "platform/media/pixel_buffer.h"
#include "remote/remote_media_packets.h"
#include "remote/remote_video_limits.h"

namespace tovrelin::media {
class H264Decoder;
class PictureConverter;
}  // namespace tovrelin::media

namespace tovrelin::remote {

class RemoteVideoDecoder {
public:
    // forDisplay: pictures in the decoder's own Y'CbCr layout (I420), ready to show; otherwise BGRA.
    explicit RemoteVideoDecoder(bool forDisplay);
    ~RemoteVideoDecoder();
    RemoteVideoDecoder(const RemoteVideoDecoder&) = delete;
    RemoteVideoDecoder& operator=(const RemoteVideoDecoder&) = delete;

    bool isReady() const { return session_ != nullptr; }
    bool forDisplay() const { return forDisplay_; }
    const std::vector<Bytes>& parameterSets() const { return parameterSets_; }
    void reset();

    // Throws RemoteVideoError: invalid for a packet breaking the limits (decoder unchanged) or
    // parameter sets the decoder refuses (reset), unavailable when no decoder can be made (reset),
    // needsKeyframe without a session (unchanged) or when the frame fails to decode (reset).
    media::PixelBuffer decodePixelBuffer(const RemoteVideoPacket& packet);
    // The same picture as a BGRA bitmap; invalid when it cannot be converted (still ready).
    media::PixelBuffer decode(const RemoteVideoPacket& packet);

private:
    std::unique_ptr<media::H264Decoder> session_;
    std::vector<Bytes> parameterSets_;
    bool forDisplay_;
    std::unique_ptr<media::PictureConverter> converter_;
};

}  // namespace tovrelin::remote
