#include "platform/media/jpeg_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include <turbojpeg.h>

#include "platform/media/media_error.h"

namespace tovrelin::media {
namespace {

// Fixed-point factors that take BT.709 limited-range Y'CbCr to JFIF's full-range BT.601 Y'CbCr
// through the same RGB, so the JPEG shows the colours of the capture. Both matrices keep grey on
// the luma axis, so the new chroma depends on the old chroma only and the new luma on the old
// luma plus a chroma term, which lets the work run at chroma resolution where it can.
struct Transform {
    static constexpr int kShift = 16;
    int luma;              // times (Y - 16)
    int lumaFromCb, lumaFromCr;
    int cbFromCb, cbFromCr;
    int crFromCb, crFromCr;

    static Transform make() {
        // Y'PbPr (709) -> RGB; columns Y', Pb, Pr
        constexpr double kr709 = 0.2126, kb709 = 0.0722, kg709 = 1.0 - kr709 - kb709;
        constexpr double kr601 = 0.299, kb601 = 0.114, kg601 = 1.0 - kr601 - kb601;
        constexpr double redFromPr = 2.0 * (1.0 - kr709), blueFromPb = 2.0 * (1.0 - kb709);
        std::array<std::array<double, 3>, 3> toRgb{};
        toRgb[0] = {1.0, 0.0, redFromPr};
        toRgb[1] = {1.0, -kb709 * blueFromPb / kg709, -kr709 * redFromPr / kg709};
        toRgb[2] = {1.0, blueFromPb, 0.0};
        // RGB -> Y'PbPr (601)
        std::array<std::array<double, 3>, 3> fromRgb{};
        fromRgb[0] = {kr601, kg601, kb601};
        for (int c = 0; c < 3; ++c) {
            double blue = c == 2 ? 1.0 : 0.0, red = c == 0 ? 1.0 : 0.0;
            fromRgb[1][c] = (blue - fromRgb[0][c]) / (2.0 * (1.0 - kb601));
            fromRgb[2][c] = (red - fromRgb[0][c]) / (2.0 * (1.0 - kr601));
        }
        std::array<std::array<double, 3>, 3> m{};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k) m[r][c] += fromRgb[r][k] * toRgb[k][c];
        auto fixed = [](double value) { return static_cast<int>(std::lround(value * (1 << kShift))); };
        constexpr double lumaScale = 255.0 / 219.0, chromaScale = 255.0 / 224.0;
        return Transform{fixed(m[0][0] * lumaScale),     fixed(m[0][1] * chromaScale), fixed(m[0][2] * chromaScale),
                         fixed(m[1][1] * chromaScale),   fixed(m[1][2] * chromaScale), fixed(m[2][1] * chromaScale),
                         fixed(m[2][2] * chromaScale)};
    }
};

inline std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

struct Handle {
    tjhandle handle = tjInitCompress();
    ~Handle() {
        if (handle) tjDestroy(handle);
    }
};

struct Output {
    unsigned char* data = nullptr;
    unsigned long size = 0;
    ~Output() {
        if (data) tjFree(data);
    }
};

// The colour conversion of a whole picture into JFIF planes (see Transform). Built once more for
// AVX2, chosen at load time where the processor has it: eight pixels a step instead of four.
// The factors are taken by value into locals: the byte stores could otherwise alias them, which
// keeps the compiler from vectorising the chroma loop.
__attribute__((target_clones("avx2", "default"))) void convertPlanes(const Transform t, const PixelBuffer& picture,
                                                                      std::uint8_t* __restrict lumaOut,
                                                                      std::uint8_t* __restrict cbOut,
                                                                      std::uint8_t* __restrict crOut,
                                                                      int* __restrict term, int lumaOffset) {
    constexpr int half = 1 << (Transform::kShift - 1);
    const int luma = t.luma, lumaFromCb = t.lumaFromCb, lumaFromCr = t.lumaFromCr;
    const int cbFromCb = t.cbFromCb, cbFromCr = t.cbFromCr, crFromCb = t.crFromCb, crFromCr = t.crFromCr;
    const int width = picture.width(), height = picture.height();
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    const int lumaWidth = chromaWidth * 2;
    const bool interleaved = picture.format() == PixelFormat::nv12;
    for (int cy = 0; cy < chromaHeight; ++cy) {
        const std::uint8_t* cbRow = picture.plane(1) + cy * picture.stride(1);
        const std::uint8_t* crRow = interleaved ? cbRow + 1 : picture.plane(2) + cy * picture.stride(2);
        std::uint8_t* cbDst = cbOut + static_cast<std::ptrdiff_t>(cy) * chromaWidth;
        std::uint8_t* crDst = crOut + static_cast<std::ptrdiff_t>(cy) * chromaWidth;
        // With the step a constant in each loop, both loops vectorise.
        auto chroma = [&](auto step) {
            for (int cx = 0; cx < chromaWidth; ++cx) {
                int cb = cbRow[cx * step] - 128, cr = crRow[cx * step] - 128;
                cbDst[cx] = clampByte(128 + ((cbFromCb * cb + cbFromCr * cr + half) >> Transform::kShift));
                crDst[cx] = clampByte(128 + ((crFromCb * cb + crFromCr * cr + half) >> Transform::kShift));
                term[2 * cx] = term[2 * cx + 1] = lumaFromCb * cb + lumaFromCr * cr + lumaOffset;
            }
        };
        if (interleaved) {
            chroma(std::integral_constant<int, 2>());
        } else {
            chroma(std::integral_constant<int, 1>());
        }
        for (int y = cy * 2; y < cy * 2 + 2; ++y) {
            const std::uint8_t* src = picture.plane(0) + std::min(y, height - 1) * picture.stride(0);
            std::uint8_t* dst = lumaOut + static_cast<std::ptrdiff_t>(y) * lumaWidth;
            for (int x = 0; x < width; ++x) dst[x] = clampByte((luma * src[x] + term[x]) >> Transform::kShift);
            if (lumaWidth > width) dst[width] = dst[width - 1];
        }
    }
}

void compressYuv(tjhandle handle, const PixelBuffer& picture, int quality, Output& output) {
    static const Transform t = Transform::make();
    constexpr int half = 1 << (Transform::kShift - 1);
    const int width = picture.width(), height = picture.height();
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    // libjpeg-turbo reads whole 2x2 blocks, so the luma plane is padded to even sizes.
    const int lumaWidth = chromaWidth * 2, lumaHeight = chromaHeight * 2;
    // Written whole below, so left uninitialised: zeroing first would touch every page twice.
    const auto lumaOut = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(lumaWidth) * lumaHeight);
    const std::size_t chromaSize = static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(chromaHeight);
    const auto cbOut = std::make_unique_for_overwrite<std::uint8_t[]>(chromaSize);
    const auto crOut = std::make_unique_for_overwrite<std::uint8_t[]>(chromaSize);
    // The chroma term of each luma column of one pair of rows, with the rounding and the luma
    // offset folded in, so the luma loop is one multiply-add a pixel and vectorises.
    std::vector<int> lumaTerm(static_cast<std::size_t>(lumaWidth));
    const int lumaOffset = half - 16 * t.luma;

    convertPlanes(t, picture, lumaOut.get(), cbOut.get(), crOut.get(), lumaTerm.data(), lumaOffset);
    const unsigned char* planes[3] = {lumaOut.get(), cbOut.get(), crOut.get()};
    int strides[3] = {lumaWidth, chromaWidth, chromaWidth};
    if (tjCompressFromYUVPlanes(handle, planes, width, strides, height, TJSAMP_420, &output.data, &output.size, quality,
                                0) != 0) {
        throwUnavailable(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle));
    }
}

}  // namespace

Bytes encodeJpeg(const PixelBuffer& picture, int quality) {
    if (picture.empty()) throwInvalid("no picture to encode");
    if (quality < 1 || quality > 100) throwInvalid("JPEG quality out of range");
    Handle handle;
    if (!handle.handle) throwUnavailable("no JPEG encoder");
    Output output;
    if (picture.format() == PixelFormat::bgra) {
        if (tjCompress2(handle.handle, picture.plane(0), picture.width(), static_cast<int>(picture.stride(0)),
                        picture.height(), TJPF_BGRX, &output.data, &output.size, TJSAMP_420, quality, 0) != 0) {
            throwUnavailable(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.handle));
        }
    } else {
        compressYuv(handle.handle, picture, quality, output);
    }
    return Bytes(output.data, output.data + output.size);
}

}  // namespace tovrelin::media
