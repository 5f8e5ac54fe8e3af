/*
 * Converts pictures between layouts, sizes and colour encodings by handing them to swscale. Each
 * public call checks its source, describes it as borrowed plane pointers with strides, a pixel
 * format, a matrix and a range, and passes that to State, where run allocates the output and
 * runInto fills an existing one. The swscale context stays in State between calls, so repeated
 * conversions of the same shape skip the setup. Nothing locks that context, so calls on one
 * converter must not overlap.
 */
#include "platform/media/picture_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/media/codec_log.h"
#include "platform/media/media_error.h"

namespace tovrelin::media {
namespace {

// The switch has no default, and the return after it is reached only by a value outside the enum.
AVPixelFormat avFormat(PixelFormat format) {
    switch (format) {
        case PixelFormat::nv12: return AV_PIX_FMT_NV12;
        case PixelFormat::i420: return AV_PIX_FMT_YUV420P;
        case PixelFormat::bgra: return AV_PIX_FMT_BGRA;
    }
    return AV_PIX_FMT_NONE;
}

// Decides which side counts as full range in runInto; an RGB layout added to PixelFormat has to be
// added here as well, or it would be treated as limited range.
bool isRgb(AVPixelFormat format) { return format == AV_PIX_FMT_BGRA; }

// Borrowed pointers that must stay valid until the conversion returns. Planes a format lacks stay
// null with stride 0.
struct Planes {
    const std::uint8_t* data[4] = {};
    int strides[4] = {};
};

}  // namespace

struct PictureConverter::State {
    SwsContext* context = nullptr;
    ~State() { sws_freeContext(context); }

    // The PixelBuffer constructor rejects an output size out of range before swscale is involved.
    PixelBuffer run(const Planes& source, AVPixelFormat sourceFormat, int sourceWidth, int sourceHeight,
                    int sourceMatrix, bool sourceFullRange, PixelFormat format, int width, int height) {
        PixelBuffer output(format, width, height);
        runInto(source, sourceFormat, sourceWidth, sourceHeight, sourceMatrix, sourceFullRange, output);
        return output;
    }

    void runInto(const Planes& source, AVPixelFormat sourceFormat, int sourceWidth, int sourceHeight, int sourceMatrix,
                 bool sourceFullRange, PixelBuffer& output) {
        const int width = output.width(), height = output.height();
        AVPixelFormat outputFormat = avFormat(output.format());
        // Returns the same context when sizes, formats and flags match; otherwise it frees the old
        // one and builds another. The result must therefore replace the member even when it is
        // null, or the destructor would free the old context a second time.
        context = sws_getCachedContext(context, sourceWidth, sourceHeight, sourceFormat, width, height, outputFormat,
                                       SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (!context) throwUnavailable("no picture conversion for these formats");
        // swscale reads the YUV side's table whichever direction the conversion goes.
        const int* yuvTable = sws_getCoefficients(sourceMatrix);
        // BGRA is full range on either side, so sourceFullRange matters only for a YUV source, and
        // YUV output is always limited: white becomes luma 235, not 255.
        bool outputFullRange = isRgb(outputFormat);
        bool inputFullRange = isRgb(sourceFormat) || sourceFullRange;
        // Set on every call, because the context lookup does not compare matrix or range: a reused
        // context could still carry those of the previous frame. Brightness 0 and contrast and
        // saturation of 1 << 16, which is 1.0 in 16.16 fixed point, leave the colours unadjusted.
        sws_setColorspaceDetails(context, yuvTable, inputFullRange ? 1 : 0, yuvTable, outputFullRange ? 1 : 0, 0,
                                 1 << 16, 1 << 16);
        std::uint8_t* outputPlanes[4] = {};
        int outputStrides[4] = {};
        for (int p = 0; p < output.planeCount(); ++p) {
            outputPlanes[p] = output.plane(p);
            outputStrides[p] = static_cast<int>(output.stride(p));
        }
        int rows = sws_scale(context, source.data, source.strides, 0, sourceHeight, outputPlanes, outputStrides);
        if (rows <= 0) throwUnavailable("picture conversion failed");
    }
};

PictureConverter::PictureConverter() : state_(std::make_unique<State>()) { routeFfmpegLog(); }
// Defaulted here, where State is complete; unique_ptr could not delete it from the header.
PictureConverter::~PictureConverter() = default;

PixelBuffer PictureConverter::convert(const PixelBuffer& source, PixelFormat format, int width, int height) {
    if (source.empty()) throwInvalid("no picture to convert");
    Planes planes;
    for (int p = 0; p < source.planeCount(); ++p) {
        planes.data[p] = source.plane(p);
        planes.strides[p] = static_cast<int>(source.stride(p));
    }
    return state_->run(planes, avFormat(source.format()), source.width(), source.height(), SWS_CS_ITU709, false, format,
                       width, height);
}

PixelBuffer PictureConverter::convertBgra(const std::uint8_t* pixels, std::ptrdiff_t stride, int sourceWidth,
                                          int sourceHeight, PixelFormat format, int width, int height) {
    // A row needs four bytes per pixel, so a width of 100 takes a stride of at least 400; negative
    // strides are refused too. Widening before the multiplication keeps a large width from
    // overflowing int.
    if (!pixels || sourceWidth < 1 || sourceHeight < 1 || stride < static_cast<std::ptrdiff_t>(sourceWidth) * 4) {
        throwInvalid("no picture to convert");
    }
    Planes planes;
    planes.data[0] = pixels;
    planes.strides[0] = static_cast<int>(stride);
    return state_->run(planes, AV_PIX_FMT_BGRA, sourceWidth, sourceHeight, SWS_CS_ITU709, false, format, width, height);
}

void PictureConverter::convertBgraInto(const std::uint8_t* pixels, std::ptrdiff_t stride, int sourceWidth,
                                       int sourceHeight, PixelBuffer& output) {
    if (!pixels || sourceWidth < 1 || sourceHeight < 1 || stride < static_cast<std::ptrdiff_t>(sourceWidth) * 4) {
        throwInvalid("no picture to convert");
    }
    // The output's own size and format choose the conversion, so it must already be allocated.
    if (output.empty()) throwInvalid("no picture to convert into");
    Planes planes;
    planes.data[0] = pixels;
    planes.strides[0] = static_cast<int>(stride);
    state_->runInto(planes, AV_PIX_FMT_BGRA, sourceWidth, sourceHeight, SWS_CS_ITU709, false, output);
}

PixelBuffer PictureConverter::convert(const AVFrame& frame, PixelFormat format) {
    if (frame.width < 1 || frame.height < 1 || frame.format < 0) throwInvalid("no picture to convert");
    auto sourceFormat = static_cast<AVPixelFormat>(frame.format);
    // An unmarked stream is taken as this layer's own format.
    int matrix = SWS_CS_ITU709;
    // Both 601 tags share one matrix. BT.709, unspecified and unlisted tags keep the default set
    // above.
    switch (frame.colorspace) {
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: matrix = SWS_CS_ITU601; break;
        case AVCOL_SPC_SMPTE240M: matrix = SWS_CS_SMPTE240M; break;
        case AVCOL_SPC_FCC: matrix = SWS_CS_FCC; break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: matrix = SWS_CS_BT2020; break;
        default: break;
    }
    // YUVJ420P has the planes of YUV420P but implies full range, so the range has to be read
    // before the next line replaces the format.
    bool fullRange = frame.color_range == AVCOL_RANGE_JPEG || sourceFormat == AV_PIX_FMT_YUVJ420P;
    if (sourceFormat == AV_PIX_FMT_YUVJ420P) sourceFormat = AV_PIX_FMT_YUV420P;
    Planes planes;
    for (int p = 0; p < 4; ++p) {
        planes.data[p] = frame.data[p];
        planes.strides[p] = frame.linesize[p];
    }
    // The frame's own size is passed as the output size, so this overload never scales.
    return state_->run(planes, sourceFormat, frame.width, frame.height, matrix, fullRange, format, frame.width,
                       frame.height);
}

}  // namespace tovrelin::media
