/*
 * Grabs a band of changed screen rows, converts it and encodes it, all within one run() call that
 * returns the encoder's result. The pixels go from a shared-memory image, which the X server fills
 * directly, into a kept NV12 picture. Rows outside the band stay as earlier calls left them, so
 * the encoder is handed a full-size picture each time.
 */
#pragma once
// The X11 baseline of the picture-path benchmarks, with raw library calls only.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>

#include "platform/desktop/x11_connection.h"
#include "platform/media/pixel_buffer.h"
#include "raw_x264.h"

namespace tovrelin::bench {

// The least pipeline for one change with raw library calls: an XShm grab of the changed rows,
// libswscale's conversion of them (BT.709, limited range) into the rows of a persistent NV12
// picture, and libx264 on that picture.
class RawX11Pipeline {
public:
    RawX11Pipeline(const std::string& displayName, int width, int height)
        : connection_(desktop::x11::openDisplay(displayName)),
          display_(connection_.get()),
          width_(width),
          x264_(width, height),
          picture_(media::PixelFormat::nv12, width, height) {
        const int screen = DefaultScreen(display_);
        image_ = XShmCreateImage(display_, DefaultVisual(display_, screen),
                                 static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, nullptr, &segment_,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height));
        // The image comes first because its bytes_per_line, padding included, sets the segment's
        // size.
        segment_.shmid =
            shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
        segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
        segment_.readOnly = False;
        XShmAttach(display_, &segment_);
        XSync(display_, False);
        // XSync has made the server process the attach, so both sides hold the segment by now;
        // marked for removal, it vanishes with the last detach, even after a crash.
        shmctl(segment_.shmid, IPC_RMID, nullptr);
        fullHeight_ = height;
    }
    ~RawX11Pipeline() {
        sws_freeContext(scaler_);
        XShmDetach(display_, &segment_);
        XSync(display_, False);
        shmdt(segment_.shmaddr);
        image_->data = nullptr;
        XDestroyImage(image_);
    }
    // Rows [top, top + rows) changed; both even.
    int run(int top, int rows, std::int64_t pts) {
        // The grab takes its height from the image, so a band with top 200 and rows 100 lands in
        // image rows 0 to 99.
        image_->height = rows;
        XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, top, AllPlanes);
        image_->height = fullHeight_;
        // The context is reused while the band height stays the same and rebuilt when it changes.
        scaler_ = sws_getCachedContext(scaler_, width_, rows, AV_PIX_FMT_BGRA, width_, rows, AV_PIX_FMT_NV12, SWS_POINT,
                                       nullptr, nullptr, nullptr);
        const int* table = sws_getCoefficients(SWS_CS_ITU709);
        // Full-range source (1), limited-range target (0), neutral brightness, and contrast and
        // saturation of 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(scaler_, table, 1, table, 0, 0, 1 << 16, 1 << 16);
        const std::uint8_t* source[1] = {reinterpret_cast<const std::uint8_t*>(image_->data)};
        const int sourceStride[1] = {image_->bytes_per_line};
        // Chroma has half the rows: top 200 starts at luma row 200 and chroma row 100.
        std::uint8_t* target[2] = {picture_.plane(0) + top * picture_.stride(0),
                                   picture_.plane(1) + top / 2 * picture_.stride(1)};
        const int targetStride[2] = {static_cast<int>(picture_.stride(0)), static_cast<int>(picture_.stride(1))};
        sws_scale(scaler_, source, sourceStride, 0, rows, target, targetStride);
        return x264_.encode(picture_, pts);
    }

private:
    desktop::x11::DisplayPtr connection_;
    // Borrowed from connection_, which must stay declared before it.
    Display* display_;
    int width_;
    int fullHeight_ = 0;
    RawX264 x264_;
    media::PixelBuffer picture_;
    XImage* image_ = nullptr;
    XShmSegmentInfo segment_{0, -1, nullptr, False};
    SwsContext* scaler_ = nullptr;
};

}  // namespace tovrelin::bench
