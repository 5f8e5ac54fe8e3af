/*
 * Copies a picture out of the stream's mapped memory, so that it can be kept after the callback
 * that handed it over returns; one overload fills the caller's buffer, the other makes a buffer
 * and goes through the first.
 */
#include "platform/desktop/pipewire_frame.h"

#include "platform/desktop/pixels.h"
#include "platform/media/media_error.h"

namespace tovrelin::desktop {

void copyPicture(const PipeWirePicture& picture, media::PixelBuffer& bgra) {
    const auto& pixels = picture.pixels;
    // A larger buffer is accepted and keeps its old pixels to the right of and below the picture.
    if (bgra.empty() || bgra.format() != media::PixelFormat::bgra || bgra.width() < pixels.width ||
        bgra.height() < pixels.height) {
        media::throwInvalid("no room for the picture");
    }
    copyToBgra(pixels, picture.opaque, viewOf(bgra));
}

media::PixelBuffer copyPicture(const PipeWirePicture& picture) {
    media::PixelBuffer bgra(media::PixelFormat::bgra, picture.pixels.width, picture.pixels.height);
    copyPicture(picture, bgra);
    return bgra;
}

}  // namespace tovrelin::desktop
