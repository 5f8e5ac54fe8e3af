#include "platform/media/jpeg_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <immintrin.h>

#include <turbojpeg.h>
// After <cstdio>: jpeglib.h needs FILE and size_t.
#include <jpeglib.h>

#include "base/processor.h"
#include "platform/media/media_error.h"

namespace tovrelin::media {
namespace {

// Fixed-point factors that take BT.709 limited-range Y'CbCr to JFIF's full-range BT.601 Y'CbCr
// through the same RGB, so the JPEG shows the colours of the capture. Both matrices keep grey on
// the luma axis, so the new chroma depends on the old chroma only and the new luma on the old
// luma plus a chroma term, which lets the work run at chroma resolution where it can.
//
// Chroma and the term are made with 16-bit rounding multiplies (see highRound), each factor on a
// sample that is 1 + a small part being split into the sample itself plus the small part:
//   new Cb = Cb + (highRound(16 c, cbExtraCb) + highRound(16 r, cbFromCr) + 8) >> 4
//   term   = highRound(128 c, lumaFromCb) + highRound(128 r, lumaFromCr) + termOffset
// with c = Cb - 128 and r = Cr - 128; the term is in 1/256 of a luma step (see lumaSample).
struct Transform {
    static constexpr int kShift = 16;
    int luma;                    // times (Y - 16), 16 fraction bits
    int lumaFromCb, lumaFromCr;  // 16 fraction bits
    int cbExtraCb, cbFromCr;     // 15 fraction bits
    int crFromCb, crExtraCr;     // 15 fraction bits
    int termOffset;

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
        auto fixed = [](double value, int bits) { return static_cast<int>(std::lround(value * (1 << bits))); };
        constexpr double lumaScale = 255.0 / 219.0, chromaScale = 255.0 / 224.0;
        Transform t{};
        t.luma = fixed(m[0][0] * lumaScale, kShift);
        t.lumaFromCb = fixed(m[0][1] * chromaScale, kShift);
        t.lumaFromCr = fixed(m[0][2] * chromaScale, kShift);
        t.cbExtraCb = fixed(m[1][1] * chromaScale - 1.0, 15);
        t.cbFromCr = fixed(m[1][2] * chromaScale, 15);
        t.crFromCb = fixed(m[2][1] * chromaScale, 15);
        t.crExtraCr = fixed(m[2][2] * chromaScale - 1.0, 15);
        // (Y - 16) * luma, rounded: the offset part, in the term's 1/256 steps.
        t.termOffset = ((1 << (kShift - 1)) - 16 * t.luma) >> 8;
        return t;
    }
};

// What the processor's 16-bit rounding multiply (pmulhrsw) makes of a * b, so the plain loop and
// the vector one agree to the bit.
// Both are 16-bit numbers, which lets the compiler vectorise the plain loops with 16-bit multiplies.
inline int highRound(std::int16_t a, std::int16_t b) { return (int{a} * b + (1 << 14)) >> 15; }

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
    // The chroma term of each luma column of one pair of rows, in 1/256 of the luma step (see lumaSample).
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

// One JFIF luma sample: (luma * Y + term) >> 16 of the transform, in 16-bit steps so that vector
// code takes many at once. luma is 1 + e (e below 1/2, `extra` = 2e in 16-bit fixed point), so the product
// is Y plus Y * e, and Y * e is taken to 1/256 as the high half of (Y << 7) * 2e. With the term
// also cut to 1/256, a result can be one below the 32-bit form's, in about one pixel of 256.
inline std::uint8_t lumaSample(int extra, std::uint8_t y, std::int16_t term) {
    // Both factors fit 16 bits, which lets the compiler vectorise the plain loop with pmulhw.
    const int fraction = (int{static_cast<std::int16_t>(y << 7)} * static_cast<std::int16_t>(extra)) >> 16;
    return clampByte(y + ((fraction + term) >> 8));
}

void lumaRowPlain(int extra, const std::uint8_t* src, const std::int16_t* term, std::uint8_t* dst, int width) {
    for (int x = 0; x < width; ++x) dst[x] = lumaSample(extra, src[x], term[x]);
}

// One chroma sample pair to the new pair and the luma term (see Transform).
struct ChromaSample {
    std::uint8_t cb, cr;
    std::int16_t term;
};
inline ChromaSample chromaSample(const Transform& t, int cb, int cr) {
    const auto c = static_cast<std::int16_t>(cb - 128), r = static_cast<std::int16_t>(cr - 128);
    const auto c4 = static_cast<std::int16_t>(c * 16), r4 = static_cast<std::int16_t>(r * 16);
    const auto c7 = static_cast<std::int16_t>(c * 128), r7 = static_cast<std::int16_t>(r * 128);
    return ChromaSample{
        clampByte(cb + ((highRound(c4, static_cast<std::int16_t>(t.cbExtraCb)) +
                         highRound(r4, static_cast<std::int16_t>(t.cbFromCr)) + 8) >>
                        4)),
        clampByte(cr + ((highRound(c4, static_cast<std::int16_t>(t.crFromCb)) +
                         highRound(r4, static_cast<std::int16_t>(t.crExtraCr)) + 8) >>
                        4)),
        static_cast<std::int16_t>(highRound(c7, static_cast<std::int16_t>(t.lumaFromCb)) +
                                  highRound(r7, static_cast<std::int16_t>(t.lumaFromCr)) + t.termOffset)};
}

// Chroma of one row from `step`-spaced samples (2 for NV12's pairs, 1 for separate planes), from
// sample `from` on; each term goes to both luma columns of its chroma sample. With the step a
// constant and the factors in a local copy (byte stores could alias them), the loop vectorises.
template <int step>
void chromaRowPlain(const Transform t, const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* __restrict cbDst,
                    std::uint8_t* __restrict crDst, std::int16_t* __restrict term, int from, int width) {
    for (int x = from; x < width; ++x) {
        const ChromaSample sample = chromaSample(t, cb[x * step], cr[x * step]);
        cbDst[x] = sample.cb;
        crDst[x] = sample.cr;
        term[2 * x] = term[2 * x + 1] = sample.term;
    }
}

void chromaRowPlain(const Transform& t, const std::uint8_t* cb, const std::uint8_t* cr, int step, std::uint8_t* cbDst,
                    std::uint8_t* crDst, std::int16_t* term, int from, int width) {
    if (step == 2) {
        chromaRowPlain<2>(t, cb, cr, cbDst, crDst, term, from, width);
    } else {
        chromaRowPlain<1>(t, cb, cr, cbDst, crDst, term, from, width);
    }
}

// One chroma row of a strip with its two luma rows, sources and destinations.
struct RowPair {
    const std::uint8_t* cb;
    const std::uint8_t* cr;
    int step;  // of the chroma samples: 2 for NV12's pairs, 1 for separate planes
    const std::uint8_t* luma[2];
    std::uint8_t* cbDst;
    std::uint8_t* crDst;
    std::uint8_t* lumaDst[2];
    std::int16_t* term;  // room for a row of terms
    int width;           // luma samples
    // The same rows of the next strip, asked for while converting these; none in the last strip.
    const std::uint8_t* nextCb;
    const std::uint8_t* nextCr;
    const std::uint8_t* nextLuma[2];
};

inline int lumaExtra(const Transform& t) { return 2 * (t.luma - (1 << Transform::kShift)); }

// The conversion of a row pair from chroma sample `from` (luma sample 2 * from) on.
void rowPairPlainFrom(const Transform& t, const RowPair& pair, int from) {
    chromaRowPlain(t, pair.cb, pair.cr, pair.step, pair.cbDst, pair.crDst, pair.term, from, (pair.width + 1) / 2);
    for (int row = 0; row < 2; ++row) {
        lumaRowPlain(lumaExtra(t), pair.luma[row] + 2 * from, pair.term + 2 * from, pair.lumaDst[row] + 2 * from,
                     pair.width - 2 * from);
    }
}

void rowPairPlain(const Transform& t, const RowPair& pair) { rowPairPlainFrom(t, pair, 0); }

// lumaSample of sixteen samples, their terms in the same order.
TOVRELIN_AVX2 __m256i lumaWords(__m256i y, __m256i terms, __m256i factor) {
    const __m256i fraction = _mm256_mulhi_epu16(_mm256_slli_epi16(y, 7), factor);
    return _mm256_add_epi16(y, _mm256_srai_epi16(_mm256_add_epi16(fraction, terms), 8));
}

// lumaSample of thirty-two samples in order, their terms as the lanes of unpacked luma bytes hold them.
TOVRELIN_AVX2 void lumaBlock(const std::uint8_t* src, std::uint8_t* dst, __m256i firstTerms, __m256i secondTerms,
                             __m256i factor) {
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), zero = _mm256_setzero_si256();
    const __m256i first = lumaWords(_mm256_unpacklo_epi8(y, zero), firstTerms, factor);
    const __m256i second = lumaWords(_mm256_unpackhi_epi8(y, zero), secondTerms, factor);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_packus_epi16(first, second));
}

// Sixteen chroma samples and the thirty-two luma samples of each row under them a step, bit for
// bit as chromaSample and lumaSample; the plain loops do the rest. The terms stay in registers:
// unpacking the luma bytes in 128-bit lanes puts them in the order that unpacking the terms
// (doubled) gives, and packing puts both back in order.
__attribute__((target("avx2"))) void rowPairAvx2(const Transform& t, const RowPair& pair) {
    const __m256i centre = _mm256_set1_epi16(128), eight = _mm256_set1_epi16(8), low = _mm256_set1_epi16(0xff);
    const __m256i factor = _mm256_set1_epi16(static_cast<std::int16_t>(lumaExtra(t)));
    const __m256i cbExtraCb = _mm256_set1_epi16(static_cast<std::int16_t>(t.cbExtraCb));
    const __m256i cbFromCr = _mm256_set1_epi16(static_cast<std::int16_t>(t.cbFromCr));
    const __m256i crFromCb = _mm256_set1_epi16(static_cast<std::int16_t>(t.crFromCb));
    const __m256i crExtraCr = _mm256_set1_epi16(static_cast<std::int16_t>(t.crExtraCr));
    const __m256i lumaFromCb = _mm256_set1_epi16(static_cast<std::int16_t>(t.lumaFromCb));
    const __m256i lumaFromCr = _mm256_set1_epi16(static_cast<std::int16_t>(t.lumaFromCr));
    const __m256i termOffset = _mm256_set1_epi16(static_cast<std::int16_t>(t.termOffset));
    // Locals: the byte stores could alias the fields, which would be read again every step.
    const std::uint8_t *cb = pair.cb, *cr = pair.cr, *lumaA = pair.luma[0], *lumaB = pair.luma[1];
    std::uint8_t *cbDst = pair.cbDst, *crDst = pair.crDst, *lumaDstA = pair.lumaDst[0], *lumaDstB = pair.lumaDst[1];
    const std::uint8_t *nextCb = pair.nextCb, *nextCr = pair.nextCr, *nextLumaA = pair.nextLuma[0],
                       *nextLumaB = pair.nextLuma[1];
    const bool interleaved = pair.step == 2;
    const int width = pair.width;
    int x = 0;
    for (; 2 * x + 32 <= width; x += 16) {
        __m256i cbWords, crWords;
        if (interleaved) {
            // Sixteen Cb, Cr pairs: the low byte of each word is Cb, the high one Cr.
            const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 2 * x));
            cbWords = _mm256_and_si256(pairs, low);
            crWords = _mm256_srli_epi16(pairs, 8);
        } else {
            cbWords = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x)));
            crWords = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x)));
        }
        const __m256i c = _mm256_sub_epi16(cbWords, centre), r = _mm256_sub_epi16(crWords, centre);
        const __m256i c4 = _mm256_slli_epi16(c, 4), r4 = _mm256_slli_epi16(r, 4);
        const __m256i newCb = _mm256_add_epi16(
            cbWords, _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_mulhrs_epi16(c4, cbExtraCb),
                                                                         _mm256_mulhrs_epi16(r4, cbFromCr)),
                                                        eight),
                                       4));
        const __m256i newCr = _mm256_add_epi16(
            crWords, _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_mulhrs_epi16(c4, crFromCb),
                                                                         _mm256_mulhrs_epi16(r4, crExtraCr)),
                                                        eight),
                                       4));
        // Lanes hold Cb 0-7, Cr 0-7 | Cb 8-15, Cr 8-15; put the Cb in the low half, the Cr in the high.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(newCb, newCr), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cbDst + x), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(crDst + x), _mm256_extracti128_si256(bytes, 1));
        const __m256i terms =
            _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhrs_epi16(_mm256_slli_epi16(c, 7), lumaFromCb),
                                              _mm256_mulhrs_epi16(_mm256_slli_epi16(r, 7), lumaFromCr)),
                             termOffset);
        // Terms 0-3, 8-11 doubled serve luma 0-7, 16-23; terms 4-7, 12-15 serve luma 8-15, 24-31.
        const __m256i firstTerms = _mm256_unpacklo_epi16(terms, terms),
                      secondTerms = _mm256_unpackhi_epi16(terms, terms);
        // Left to the processor, the next strip would mostly be waited for: converting is quick.
        if (nextCb) {
            _mm_prefetch(reinterpret_cast<const char*>(nextCb + (interleaved ? 2 * x : x)), _MM_HINT_T0);
            if (!interleaved) _mm_prefetch(reinterpret_cast<const char*>(nextCr + x), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(nextLumaA + 2 * x), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(nextLumaB + 2 * x), _MM_HINT_T0);
        }
        lumaBlock(lumaA + 2 * x, lumaDstA + 2 * x, firstTerms, secondTerms, factor);
        lumaBlock(lumaB + 2 * x, lumaDstB + 2 * x, firstTerms, secondTerms, factor);
    }
    rowPairPlainFrom(t, pair, x);
}
#undef TOVRELIN_AVX2

// The conversion of a row pair with one instruction set. (A 512-bit build measured slower: the
// lower clock it brings also slows libjpeg's work between the rows.)
using RowPairKernel = void (*)(const Transform&, const RowPair&);

// The kernel of `set`, or none where the processor lacks it.
std::optional<RowPairKernel> kernelFor(JpegInstructions set) {
    switch (set) {
        case JpegInstructions::plain: return rowPairPlain;
        case JpegInstructions::avx2:
            if (processorHasAvx2()) return rowPairAvx2;
            return std::nullopt;
        case JpegInstructions::best: break;
    }
    if (auto wide = kernelFor(JpegInstructions::avx2)) return wide;
    return kernelFor(JpegInstructions::plain);
}

// The colour conversion (see Transform) of the strip whose first chroma row is `firstChromaRow`.
void convertStrip(RowPairKernel kernel, const Transform& t, const PixelBuffer& picture, int firstChromaRow,
                  Strips& strips) {
    const int width = picture.width(), height = picture.height();
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    const bool interleaved = picture.format() == PixelFormat::nv12;
    for (int row = 0; row < Strips::kChromaRows; ++row) {
        // Rows past the picture repeat its last one.
        const int cy = std::min(firstChromaRow + row, chromaHeight - 1);
        RowPair pair{};
        pair.cb = picture.plane(1) + cy * picture.stride(1);
        pair.cr = interleaved ? pair.cb + 1 : picture.plane(2) + cy * picture.stride(2);
        pair.step = interleaved ? 2 : 1;
        pair.cbDst = strips.cbRows[row];
        pair.crDst = strips.crRows[row];
        for (int half = 0; half < 2; ++half) {
            const int y = std::min(2 * (firstChromaRow + row) + half, height - 1);
            pair.luma[half] = picture.plane(0) + y * picture.stride(0);
            pair.lumaDst[half] = strips.lumaRows[2 * row + half];
        }
        pair.term = strips.term.data();
        pair.width = width;
        if (const int next = cy + Strips::kChromaRows; next < chromaHeight) {
            pair.nextCb = picture.plane(1) + next * picture.stride(1);
            pair.nextCr = interleaved ? pair.nextCb + 1 : picture.plane(2) + next * picture.stride(2);
            for (int half = 0; half < 2; ++half) {
                pair.nextLuma[half] = picture.plane(0) + std::min(2 * next + half, height - 1) * picture.stride(0);
            }
        }
        kernel(t, pair);
        std::fill(pair.cbDst + chromaWidth, pair.cbDst + strips.chromaStride, pair.cbDst[chromaWidth - 1]);
        std::fill(pair.crDst + chromaWidth, pair.crDst + strips.chromaStride, pair.crDst[chromaWidth - 1]);
        for (std::uint8_t* dst : pair.lumaDst) std::fill(dst + width, dst + strips.lumaStride, dst[width - 1]);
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

// The compressed bytes go into a buffer the compressor keeps, grown as libjpeg fills it.
struct Destination {
    static constexpr std::size_t kFirstSize = 1 << 18;
    jpeg_destination_mgr manager;
    Bytes* buffer;
    std::size_t used;

    static Destination* of(j_compress_ptr info) { return reinterpret_cast<Destination*>(info->dest); }
    static void init(j_compress_ptr info) {
        auto* self = of(info);
        if (self->buffer->size() < kFirstSize) self->buffer->resize(kFirstSize);
        self->manager.next_output_byte = self->buffer->data();
        self->manager.free_in_buffer = self->buffer->size();
        self->used = 0;
    }
    static boolean grow(j_compress_ptr info) {
        auto* self = of(info);
        // libjpeg hands the whole buffer over, whatever free_in_buffer says.
        const std::size_t used = self->buffer->size();
        self->buffer->resize(used * 2);
        self->manager.next_output_byte = self->buffer->data() + used;
        self->manager.free_in_buffer = self->buffer->size() - used;
        return TRUE;
    }
    static void term(j_compress_ptr info) {
        auto* self = of(info);
        self->used = self->buffer->size() - self->manager.free_in_buffer;
    }
};

// A libjpeg compressor with its strips and output buffer, kept by each thread that makes stills
// (the host has one such queue) so that a still allocates little more than its result.
class Compressor {
public:
    static Compressor& ofThisThread() {
        thread_local Compressor compressor;
        return compressor;
    }

    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor() {
        if (created_) jpeg_destroy_compress(&info_);
    }

    Bytes compress(const PixelBuffer& picture, int quality, RowPairKernel kernel) {
        const int lumaBlocks = (picture.width() + DCTSIZE - 1) / DCTSIZE;
        const int chromaBlocks = (picture.width() + 2 * DCTSIZE - 1) / (2 * DCTSIZE);
        // Each luma block row holds 8 samples a block; the 4:2:0 MCU is 16 wide, so pad to that.
        const int lumaStride = (lumaBlocks + 1) / 2 * 2 * DCTSIZE;
        if (!strips_ || strips_->lumaStride != lumaStride) strips_.emplace((lumaBlocks + 1) / 2 * 2, chromaBlocks);
        const bool ok = run(picture, quality, kernel);
        Bytes result;
        if (ok) result.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(destination_.used));
        // A failed still leaves the compressor ready for the next; an unusually large one does not
        // keep its buffer.
        if (!ok && created_) jpeg_abort_compress(&info_);
        if (buffer_.size() > kKeptBuffer) Bytes().swap(buffer_);
        if (!ok) throwUnavailable(std::string("JPEG encoding failed: ") + errors_.message);
        return result;
    }

private:
    static constexpr std::size_t kKeptBuffer = std::size_t{4} << 20;

    Compressor() {
        info_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = errorExit;
        destination_.buffer = &buffer_;
        destination_.manager.init_destination = Destination::init;
        destination_.manager.empty_output_buffer = Destination::grow;
        destination_.manager.term_destination = Destination::term;
    }

    // libjpeg leaves by longjmp on errors, so nothing here may need a destructor. Answers false
    // with the message in errors_ on failure.
    bool run(const PixelBuffer& picture, int quality, RowPairKernel kernel) {
        static const Transform t = Transform::make();
        if (setjmp(errors_.jump)) return false;
        if (!created_) {
            jpeg_create_compress(&info_);
            created_ = true;
        }
        info_.dest = &destination_.manager;
        info_.image_width = static_cast<JDIMENSION>(picture.width());
        info_.image_height = static_cast<JDIMENSION>(picture.height());
        info_.input_components = 3;
        info_.in_color_space = JCS_RGB;
        jpeg_set_defaults(&info_);
        jpeg_set_quality(&info_, quality, TRUE);
        // The settings TurboJPEG uses, so the bytes are what it would make of the same planes.
        info_.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
        jpeg_set_colorspace(&info_, JCS_YCbCr);
        info_.comp_info[0].h_samp_factor = info_.comp_info[0].v_samp_factor = 2;
        for (int c = 1; c < 3; ++c) info_.comp_info[c].h_samp_factor = info_.comp_info[c].v_samp_factor = 1;
        info_.raw_data_in = TRUE;
        jpeg_start_compress(&info_, TRUE);
        for (int row = 0; row < picture.height(); row += Strips::kLumaRows) {
            convertStrip(kernel, t, picture, row / 2, *strips_);
            jpeg_write_raw_data(&info_, strips_->planes, Strips::kLumaRows);
        }
        jpeg_finish_compress(&info_);
        return true;
    }

    ErrorManager errors_{};
    jpeg_compress_struct info_{};
    bool created_ = false;
    Destination destination_{};
    Bytes buffer_;
    std::optional<Strips> strips_;
};

// TurboJPEG's compressor for BGRX pictures, kept by each thread like Compressor.
tjhandle bgrxCompressor() {
    thread_local Handle handle;
    return handle.handle;
}

}  // namespace

Bytes encodeJpeg(const PixelBuffer& picture, int quality) {
    return encodeJpeg(picture, quality, JpegInstructions::best);
}

Bytes encodeJpeg(const PixelBuffer& picture, int quality, JpegInstructions instructions) {
    if (picture.empty()) throwInvalid("no picture to encode");
    if (quality < 1 || quality > 100) throwInvalid("JPEG quality out of range");
    if (picture.format() == PixelFormat::bgra) {
        tjhandle handle = bgrxCompressor();
        if (!handle) throwUnavailable("no JPEG encoder");
        Output output;
        if (tjCompress2(handle, picture.plane(0), picture.width(), static_cast<int>(picture.stride(0)),
                        picture.height(), TJPF_BGRX, &output.data, &output.size, TJSAMP_420, quality, 0) != 0) {
            throwUnavailable(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle));
        }
        return Bytes(output.data, output.data + output.size);
    }
    static const RowPairKernel best = *kernelFor(JpegInstructions::best);
    const std::optional<RowPairKernel> kernel = instructions == JpegInstructions::best ? best : kernelFor(instructions);
    if (!kernel) throwUnavailable("this processor lacks the instructions asked for");
    return Compressor::ofThisThread().compress(picture, quality, *kernel);
}

}  // namespace tovrelin::media
