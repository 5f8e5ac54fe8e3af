/*
 * Turns received packets into pictures while keeping one decoding session alive between them. Each
 * packet is validated first, then a key frame may replace the session, and only then is the data
 * decoded. The session and the parameter sets it was built from change together, and a failed
 * decode drops both, so decoding resumes only with a key frame.
 */
#include "remote/remote_video_decoder.h"

#include "platform/media/h264_decoder.h"
#include "platform/media/media_error.h"
#include "platform/media/picture_converter.h"

namespace tovrelin::remote {

RemoteVideoDecoder::RemoteVideoDecoder(bool forDisplay) : forDisplay_(forDisplay) {}

RemoteVideoDecoder::~RemoteVideoDecoder() = default;

void RemoteVideoDecoder::reset() {
    session_.reset();
    parameterSets_.clear();
}

media::PixelBuffer RemoteVideoDecoder::decodePixelBuffer(const RemoteVideoPacket& packet) {
    RemoteVideoLimits::validate(packet);
    // A key frame with unchanged parameter sets keeps the running session; other packets never
    // rebuild it, whatever sets they carry.
    if (packet.keyframe && (!session_ || packet.parameterSets != parameterSets_)) {
        reset();
        try {
            session_ = std::make_unique<media::H264Decoder>(packet.parameterSets);
        } catch (const media::MediaError& error) {
            if (error.errorCase() == media::MediaErrorCase::invalid) throw RemoteVideoError::invalid();
            throw RemoteVideoError::unavailable();
        }
        parameterSets_ = packet.parameterSets;
    }
    if (!session_) throw RemoteVideoError::needsKeyframe();
    try {
        return session_->decode(packet.data, forDisplay_ ? media::PixelFormat::i420 : media::PixelFormat::bgra);
    } catch (const std::exception&) {
        // Whatever broke, the reference pictures can no longer be trusted.
        reset();
        throw RemoteVideoError::needsKeyframe();
    }
}

media::PixelBuffer RemoteVideoDecoder::decode(const RemoteVideoPacket& packet) {
    media::PixelBuffer picture = decodePixelBuffer(packet);
    if (picture.format() == media::PixelFormat::bgra) return picture;
    try {
        // Built on first need and kept across reset().
        if (!converter_) converter_ = std::make_unique<media::PictureConverter>();
        return converter_->convert(picture, media::PixelFormat::bgra, picture.width(), picture.height());
    } catch (const std::exception&) {
        throw RemoteVideoError::invalid();
    }
}

}  // namespace tovrelin::remote
