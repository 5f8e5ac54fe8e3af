#include "platform/media/jpeg_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include <turbojpeg.h>
// After <cstdio>: jpeglib.h needs FILE and size_t.
#include <jpeglib.h>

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

// Strip buffers for one row of MCUs (16 luma rows, 8 of each chroma), padded as libjpeg wants
// raw data: rows to whole blocks by repeating the last sample, the last strip by repeating the
// last row. Converting a strip at a time keeps the work in cache and needs no whole-picture planes.
struct Strips {
    static constexpr int kLumaRows = 2 * DCTSIZE, kChromaRows = DCTSIZE;
    int lumaStride = 0, chromaStride = 0;
    std::vector<std::uint8_t> luma, cb, cr;
    // The chroma term of each luma column of one pair of rows, in 1/256 of the luma step (see lumaRow).
    std::vector<std::int16_t> term;
    JSAMPROW lumaRows[kLumaRows] = {};
    JSAMPROW cbRows[kChromaRows] = {};
    JSAMPROW crRows[kChromaRows] = {};
    JSAMPARRAY planes[3] = {lumaRows, cbRows, crRows};

    Strips(int lumaBlocks, int chromaBlocks)
        : lumaStride(lumaBlocks * DCTSIZE),
          chromaStride(chromaBlocks * DCTSIZE),
          luma(static_cast<std::size_t>(lumaStride) * kLumaRows),
          cb(static_cast<std::size_t>(chromaStride) * kChromaRows),
          cr(cb.size()),
          term(static_cast<std::size_t>(lumaStride)) {
        for (int row = 0; row < kLumaRows; ++row) lumaRows[row] = luma.data() + row * lumaStride;
        for (int row = 0; row < kChromaRows; ++row) {
            cbRows[row] = cb.data() + row * chromaStride;
            crRows[row] = cr.data() + row * chromaStride;
        }
    }
};

// Asked from static initialisers, which may run before the compiler's own processor check.
bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// One row of JFIF luma: (luma * Y + term) >> 16 of the transform, in 16-bit steps so that sixteen
// pixels go a step. luma is 1 + e (e below 1/2, `extra` = 2e in 16-bit fixed point), so the product
// is Y plus Y * e, and Y * e is taken to 1/256 as the high half of (Y << 7) * 2e. With the term
// also cut to 1/256, a result can be one below the 32-bit form's, in about one pixel of 256.
inline std::uint8_t lumaSample(int extra, std::uint8_t y, std::int16_t term) {
    const int fraction = ((y << 7) * extra) >> 16;
    return clampByte(y + ((fraction + term) >> 8));
}

void lumaRowPlain(int extra, const std::uint8_t* src, const std::int16_t* term, std::uint8_t* dst, int width) {
    for (int x = 0; x < width; ++x) dst[x] = lumaSample(extra, src[x], term[x]);
}

__attribute__((target("avx2"))) void lumaRowAvx2(int extra, const std::uint8_t* src, const std::int16_t* term,
                                                 std::uint8_t* dst, int width) {
    const __m256i factor = _mm256_set1_epi16(static_cast<std::int16_t>(extra));
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)));
        const __m256i fraction = _mm256_mulhi_epu16(_mm256_slli_epi16(y, 7), factor);
        const __m256i sum = _mm256_add_epi16(fraction, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(term + x)));
        const __m256i value = _mm256_add_epi16(y, _mm256_srai_epi16(sum, 8));
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(value), _mm256_extracti128_si256(value, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), bytes);
    }
    lumaRowPlain(extra, src + x, term + x, dst + x, width - x);
}

using LumaRow = void (*)(int, const std::uint8_t*, const std::int16_t*, std::uint8_t*, int);
const LumaRow lumaRow = hasAvx2() ? lumaRowAvx2 : lumaRowPlain;

#define TOVRELIN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Pairs of 16-bit factors for the multiply-adds of interleavedChromaAvx2.
struct ChromaFactors {
    static constexpr int kOne = 1 << Transform::kShift;
    __m256i cb, cr, term, centre, rounding, offset, mid;

    static TOVRELIN_AVX2 __m256i pair(int first, int second) {
        return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(first)) |
                                 static_cast<int>(static_cast<std::uint32_t>(second) << 16));
    }
    __attribute__((target("avx2"))) ChromaFactors(const Transform& t, int lumaOffset)
        : cb(pair(t.cbFromCb - kOne, t.cbFromCr)),
          cr(pair(t.crFromCb, t.crFromCr - kOne)),
          term(pair(t.lumaFromCb, t.lumaFromCr)),
          centre(_mm256_set1_epi16(128)),
          rounding(_mm256_set1_epi32(kOne / 2)),
          offset(_mm256_set1_epi32(lumaOffset)),
          mid(_mm256_set1_epi32(128)) {}
};

// Eight Cb, Cr pairs to eight Cb, eight Cr and eight terms, as 32-bit numbers in order.
TOVRELIN_AVX2 void eightPairs(const ChromaFactors& f, const std::uint8_t* pairs, __m256i& cb, __m256i& cr,
                              __m256i& terms) {
    const __m256i samples =
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs))), f.centre);
    const __m256i ownCb = _mm256_srai_epi32(_mm256_slli_epi32(samples, 16), 16), ownCr = _mm256_srai_epi32(samples, 16);
    cb = _mm256_add_epi32(_mm256_add_epi32(f.mid, ownCb),
                          _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(samples, f.cb), f.rounding), 16));
    cr = _mm256_add_epi32(_mm256_add_epi32(f.mid, ownCr),
                          _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(samples, f.cr), f.rounding), 16));
    terms = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(samples, f.term), f.offset), 8);
}

// Sixteen 32-bit numbers to sixteen 16-bit ones in order.
TOVRELIN_AVX2 __m256i orderedWords(__m256i first, __m256i second) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), _MM_SHUFFLE(3, 1, 2, 0));
}

// Sixteen 16-bit numbers to sixteen bytes (held to 0 ... 255) in order.
TOVRELIN_AVX2 __m128i orderedBytes(__m256i values) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(values, values), _MM_SHUFFLE(3, 1, 2, 0)));
}

// The chroma of an NV12 row, sixteen samples a step, exactly as the plain loop makes it: each of
// the Cb and Cr factors on its own sample is 1 + a small part (below 1/2), so the product is the
// sample itself plus pairs of small factors that 16-bit multiply-adds take exactly. Answers how
// many samples it did; the plain loop does the rest.
__attribute__((target("avx2"))) int interleavedChromaAvx2(const Transform t, int lumaOffset, const std::uint8_t* cbcr,
                                                          std::uint8_t* cbDst, std::uint8_t* crDst, std::int16_t* term,
                                                          int chromaWidth) {
    const ChromaFactors factors(t, lumaOffset);
    int cx = 0;
    for (; cx + 16 <= chromaWidth; cx += 16) {
        __m256i cbA, crA, termA, cbB, crB, termB;
        eightPairs(factors, cbcr + 2 * cx, cbA, crA, termA);
        eightPairs(factors, cbcr + 2 * cx + 16, cbB, crB, termB);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cbDst + cx), orderedBytes(orderedWords(cbA, cbB)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(crDst + cx), orderedBytes(orderedWords(crA, crB)));
        // Each term twice: it serves both luma columns of its chroma sample.
        const __m256i terms = orderedWords(termA, termB);
        const __m256i low = _mm256_unpacklo_epi16(terms, terms), high = _mm256_unpackhi_epi16(terms, terms);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(term + 2 * cx), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(term + 2 * cx + 16), _mm256_permute2x128_si256(low, high, 0x31));
    }
    return cx;
}

int interleavedChromaPlain(const Transform, int, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::int16_t*, int) {
    return 0;
}

using InterleavedChroma = int (*)(const Transform, int, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::int16_t*,
                                  int);
const InterleavedChroma interleavedChroma =
    hasAvx2() ? interleavedChromaAvx2 : interleavedChromaPlain;
#undef TOVRELIN_AVX2

// The colour conversion (see Transform) of the strip whose first chroma row is `firstChromaRow`.
// Built once more for AVX2, chosen at load time where the processor has it: eight pixels a step
// instead of four. The factors are taken by value into locals: the byte stores could otherwise
// alias them, which keeps the compiler from vectorising the chroma loop.
__attribute__((target_clones("avx2", "default"))) void convertStrip(const Transform t, const PixelBuffer& picture,
                                                                     int firstChromaRow, Strips& strips) {
    constexpr int half = 1 << (Transform::kShift - 1);
    const int luma = t.luma, lumaFromCb = t.lumaFromCb, lumaFromCr = t.lumaFromCr;
    const int cbFromCb = t.cbFromCb, cbFromCr = t.cbFromCr, crFromCb = t.crFromCb, crFromCr = t.crFromCr;
    const int lumaOffset = half - 16 * luma;
    const int width = picture.width(), height = picture.height();
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    const bool interleaved = picture.format() == PixelFormat::nv12;
    std::int16_t* __restrict term = strips.term.data();
    const int lumaExtra = 2 * (luma - (1 << Transform::kShift));
    for (int row = 0; row < Strips::kChromaRows; ++row) {
        // Rows past the picture repeat its last one.
        const int cy = std::min(firstChromaRow + row, chromaHeight - 1);
        const std::uint8_t* cbRow = picture.plane(1) + cy * picture.stride(1);
        const std::uint8_t* crRow = interleaved ? cbRow + 1 : picture.plane(2) + cy * picture.stride(2);
        std::uint8_t* __restrict cbDst = strips.cbRows[row];
        std::uint8_t* __restrict crDst = strips.crRows[row];
        // With the step a constant in each loop, both loops vectorise.
        auto chroma = [&](auto step, int from) {
            for (int cx = from; cx < chromaWidth; ++cx) {
                int cb = cbRow[cx * step] - 128, cr = crRow[cx * step] - 128;
                cbDst[cx] = clampByte(128 + ((cbFromCb * cb + cbFromCr * cr + half) >> Transform::kShift));
                crDst[cx] = clampByte(128 + ((crFromCb * cb + crFromCr * cr + half) >> Transform::kShift));
                term[2 * cx] = term[2 * cx + 1] =
                    static_cast<std::int16_t>((lumaFromCb * cb + lumaFromCr * cr + lumaOffset) >> 8);
            }
        };
        if (interleaved) {
            chroma(std::integral_constant<int, 2>(), interleavedChroma(t, lumaOffset, cbRow, cbDst, crDst, term, chromaWidth));
        } else {
            chroma(std::integral_constant<int, 1>(), 0);
        }
        std::fill(cbDst + chromaWidth, cbDst + strips.chromaStride, cbDst[chromaWidth - 1]);
        std::fill(crDst + chromaWidth, crDst + strips.chromaStride, crDst[chromaWidth - 1]);
        for (int pair = 0; pair < 2; ++pair) {
            const int y = std::min(2 * (firstChromaRow + row) + pair, height - 1);
            std::uint8_t* dst = strips.lumaRows[2 * row + pair];
            lumaRow(lumaExtra, picture.plane(0) + y * picture.stride(0), term, dst, width);
            std::fill(dst + width, dst + strips.lumaStride, dst[width - 1]);
        }
    }
}

// libjpeg reports errors through this callback; it must not return.
struct ErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void errorExit(j_common_ptr info) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// The compressed bytes go straight into the result, grown as libjpeg fills it.
struct Destination {
    static constexpr std::size_t kFirstSize = 1 << 18;
    jpeg_destination_mgr manager;
    Bytes* bytes;

    static Destination* of(j_compress_ptr info) { return reinterpret_cast<Destination*>(info->dest); }
    static void init(j_compress_ptr info) {
        auto* self = of(info);
        self->bytes->resize(kFirstSize);
        self->manager.next_output_byte = self->bytes->data();
        self->manager.free_in_buffer = self->bytes->size();
    }
    static boolean grow(j_compress_ptr info) {
        auto* self = of(info);
        // libjpeg hands the whole buffer over, whatever free_in_buffer says.
        const std::size_t used = self->bytes->size();
        self->bytes->resize(used * 2);
        self->manager.next_output_byte = self->bytes->data() + used;
        self->manager.free_in_buffer = self->bytes->size() - used;
        return TRUE;
    }
    static void term(j_compress_ptr info) {
        auto* self = of(info);
        self->bytes->resize(self->bytes->size() - self->manager.free_in_buffer);
    }
};

// libjpeg leaves by longjmp on errors, so nothing here may need a destructor: the caller owns
// every buffer. Answers false with the message in `errors` on failure.
bool compressStrips(jpeg_compress_struct& info, ErrorManager& errors, const PixelBuffer& picture, int quality,
                    Strips& strips) {
    static const Transform t = Transform::make();
    if (setjmp(errors.jump)) return false;
    info.image_width = static_cast<JDIMENSION>(picture.width());
    info.image_height = static_cast<JDIMENSION>(picture.height());
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // The settings TurboJPEG uses, so the bytes are what it would make of the same planes.
    info.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
    jpeg_set_colorspace(&info, JCS_YCbCr);
    info.comp_info[0].h_samp_factor = info.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    info.raw_data_in = TRUE;
    jpeg_start_compress(&info, TRUE);
    for (int row = 0; row < picture.height(); row += Strips::kLumaRows) {
        convertStrip(t, picture, row / 2, strips);
        jpeg_write_raw_data(&info, strips.planes, Strips::kLumaRows);
    }
    jpeg_finish_compress(&info);
    return true;
}

Bytes compressYuv(const PixelBuffer& picture, int quality) {
    const int lumaBlocks = (picture.width() + DCTSIZE - 1) / DCTSIZE;
    const int chromaBlocks = (picture.width() + 2 * DCTSIZE - 1) / (2 * DCTSIZE);
    // Each luma block row holds 8 samples a block; the 4:2:0 MCU is 16 wide, so pad to that.
    Strips strips((lumaBlocks + 1) / 2 * 2, chromaBlocks);
    Bytes bytes;
    ErrorManager errors{};
    jpeg_compress_struct info{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = errorExit;
    jpeg_create_compress(&info);
    Destination destination{};
    destination.bytes = &bytes;
    destination.manager.init_destination = Destination::init;
    destination.manager.empty_output_buffer = Destination::grow;
    destination.manager.term_destination = Destination::term;
    info.dest = &destination.manager;
    const bool ok = compressStrips(info, errors, picture, quality, strips);
    jpeg_destroy_compress(&info);
    if (!ok) throwUnavailable(std::string("JPEG encoding failed: ") + errors.message);
    return bytes;
}

}  // namespace

Bytes encodeJpeg(const PixelBuffer& picture, int quality) {
    if (picture.empty()) throwInvalid("no picture to encode");
    if (quality < 1 || quality > 100) throwInvalid("JPEG quality out of range");
    if (picture.format() == PixelFormat::bgra) {
        Handle handle;
        if (!handle.handle) throwUnavailable("no JPEG encoder");
        Output output;
        if (tjCompress2(handle.handle, picture.plane(0), picture.width(), static_cast<int>(picture.stride(0)),
                        picture.height(), TJPF_BGRX, &output.data, &output.size, TJSAMP_420, quality, 0) != 0) {
            throwUnavailable(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle.handle));
        }
        return Bytes(output.data, output.data + output.size);
    }
    return compressYuv(picture, quality);
}

}  // namespace tovrelin::media
