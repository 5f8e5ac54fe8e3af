#include "platform/media/nv12_conversion.h"

#include <immintrin.h>

#include "base/processor.h"

namespace tovrelin::media {
namespace {

// Where a pixel keeps its red and its blue.
template <RgbOrder Order>
constexpr int kRed = Order == RgbOrder::bgr ? 2 : 0;
template <RgbOrder Order>
constexpr int kBlue = Order == RgbOrder::bgr ? 0 : 2;

// BT.709 limited range in 8-bit fixed point (coefficients times 256); chroma from the sums of a
// 2x2 block (times 1024 with the block's four pixels).
template <RgbOrder Order>
void convertBlocksPlain(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* luma0, std::uint8_t* luma1,
                        std::uint8_t* chroma, int from, int to) {
    for (int x = from; x < to; x += 2) {
        int r = 0, g = 0, b = 0;
        for (int dy = 0; dy < 2; ++dy) {
            const std::uint8_t* row = dy == 0 ? row0 : row1;
            std::uint8_t* luma = dy == 0 ? luma0 : luma1;
            for (int dx = 0; dx < 2; ++dx) {
                const std::uint8_t* p = row + (x + dx) * 4;
                const int red = p[kRed<Order>], blue = p[kBlue<Order>];
                luma[x + dx] = static_cast<std::uint8_t>(((47 * red + 157 * p[1] + 16 * blue + 128) >> 8) + 16);
                r += red;
                g += p[1];
                b += blue;
            }
        }
        chroma[x] = static_cast<std::uint8_t>(((-26 * r - 87 * g + 112 * b + 512) >> 10) + 128);
        chroma[x + 1] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b + 512) >> 10) + 128);
    }
}

// The same arithmetic, sixteen pixels of two rows a step, with results equal to the plain form's.
// Byte products are summed in 16 bits where they cannot overflow, and in 32 bits where the four
// pixels of a block are added. Horizontal adds work within 128-bit lanes, so the numbers come out
// in a lane order that one permutation at the end puts right. The coefficients are bytes in the
// pixels' own order (the fourth, alpha's, is 0).
template <RgbOrder Order>
constexpr int kLumaFactors = Order == RgbOrder::bgr ? 0x002f9d10 : 0x00109d2f;  // 16, 157, 47 for B, G, R
template <RgbOrder Order>
constexpr int kCbFactors = Order == RgbOrder::bgr ? 0x00e6a970 : 0x0070a9e6;  // 112, -87, -26 for B, G, R
template <RgbOrder Order>
constexpr int kCrFactors = Order == RgbOrder::bgr ? 0x00709af6 : 0x00f69a70;  // -10, -102, 112 for B, G, R

// Sixteen pixels (two registers of eight) to their luma as 16-bit numbers. The pixels are taken as
// signed bytes (value - 128) so that the coefficients fit unsigned bytes and the sums 16 bits; the
// constant gives back 128 x (16 + 157 + 47) and the rounding 128.
TOVRELIN_AVX2 __m256i lumaOf(__m256i factors, __m256i first, __m256i second) {
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(factors, _mm256_xor_si256(first, flip)),
                                           _mm256_maddubs_epi16(factors, _mm256_xor_si256(second, flip)));
    return _mm256_add_epi16(_mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(28288)), 8),
                            _mm256_set1_epi16(16));
}

// One chroma component over the 2x2 blocks of two rows of sixteen pixels, as eight 32-bit
// numbers; `factors` holds its signed byte coefficients.
TOVRELIN_AVX2 __m256i chromaOf(__m256i factors, __m256i a0, __m256i b0, __m256i a1, __m256i b1) {
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i top = _mm256_madd_epi16(
        _mm256_hadd_epi16(_mm256_maddubs_epi16(a0, factors), _mm256_maddubs_epi16(b0, factors)), ones);
    const __m256i bottom = _mm256_madd_epi16(
        _mm256_hadd_epi16(_mm256_maddubs_epi16(a1, factors), _mm256_maddubs_epi16(b1, factors)), ones);
    const __m256i sums = _mm256_add_epi32(top, bottom);
    return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(512)), 10),
                            _mm256_set1_epi32(128));
}

// Sixteen 32-bit numbers (eight and eight) to sixteen bytes in order.
TOVRELIN_AVX2 __m128i packBytes(__m256i first, __m256i second) {
    const __m256i words = _mm256_packs_epi32(first, second);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order));
}

template <RgbOrder Order>
__attribute__((target("avx2"))) void convertBlocksAvx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                                       std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* chroma,
                                                       int from, int to) {
    const __m256i lumaFactors = _mm256_set1_epi32(kLumaFactors<Order>);
    const __m256i cbFactors = _mm256_set1_epi32(kCbFactors<Order>);
    const __m256i crFactors = _mm256_set1_epi32(kCrFactors<Order>);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int x = from;
    for (; x + 16 <= to; x += 16) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + x * 4));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + x * 4 + 32));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + x * 4));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + x * 4 + 32));
        // Both rows' luma bytes at once: the first row in the low half, the second in the high.
        const __m256i lumas = _mm256_permutevar8x32_epi32(
            _mm256_packus_epi16(lumaOf(lumaFactors, a0, b0), lumaOf(lumaFactors, a1, b1)), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma0 + x), _mm256_castsi256_si128(lumas));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma1 + x), _mm256_extracti128_si256(lumas, 1));
        const __m256i cb = chromaOf(cbFactors, a0, b0, a1, b1);
        const __m256i cr = chromaOf(crFactors, a0, b0, a1, b1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + x),
                         packBytes(_mm256_unpacklo_epi32(cb, cr), _mm256_unpackhi_epi32(cb, cr)));
    }
    convertBlocksPlain<Order>(row0, row1, luma0, luma1, chroma, x, to);
}

using ConvertBlocks = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*,
                               int, int);
const ConvertBlocks convertBgrBlocks =
    processorHasAvx2() ? convertBlocksAvx2<RgbOrder::bgr> : convertBlocksPlain<RgbOrder::bgr>;
const ConvertBlocks convertRgbBlocks =
    processorHasAvx2() ? convertBlocksAvx2<RgbOrder::rgb> : convertBlocksPlain<RgbOrder::rgb>;

}  // namespace

RgbPixels pixelsOf(const PixelBuffer& bgra) {
    return {bgra.plane(0), bgra.stride(0), bgra.width(), bgra.height(), RgbOrder::bgr};
}

void convertToNv12(const RgbPixels& source, PixelBuffer& nv12, int left, int top) {
    const ConvertBlocks convertBlocks = source.order == RgbOrder::bgr ? convertBgrBlocks : convertRgbBlocks;
    for (int y = 0; y < source.height; y += 2) {
        std::uint8_t* luma = nv12.plane(0) + (top + y) * nv12.stride(0) + left;
        convertBlocks(source.row(y), source.row(y + 1), luma, luma + nv12.stride(0),
                      nv12.plane(1) + (top + y) / 2 * nv12.stride(1) + left, 0, source.width);
    }
}

}  // namespace tovrelin::media
