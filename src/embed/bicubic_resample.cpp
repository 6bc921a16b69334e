#include "embed/bicubic_resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace larkmoor::preprocess {
namespace {

// PIL's fixed point: 8 bits of result, 2 bits of headroom for the negative lobes.
constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr std::int32_t kRoundingBias = 1 << (kPrecisionBits - 1);
// int32 lanes per vector; weights are padded to a multiple of it.
constexpr int kLanes = 8;

// The weights of consecutive output samples along one axis, for a run of them.
struct FilterBank {
    int stride = 0;                      // weights stored per output sample, multiple of kLanes
    std::vector<int> first;              // first input sample each output sample reads
    std::vector<int> count;              // how many it reads
    std::vector<std::int32_t> weights;   // `stride` per output sample, zero past `count`
};

// PIL's bicubic kernel (a = -0.5), with its exact operation order.
double bicubic(double x) {
    constexpr double a = -0.5;
    if (x < 0.0) x = -x;
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
    if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
    return 0.0;
}

// PIL's precompute_coeffs followed by normalize_coeffs_8bpc, for output samples
// [out_first, out_first + out_count) of an axis resized from in_size to out_size. Compiled for the
// baseline instruction set on purpose: fused multiply-adds would change the rounding.
FilterBank make_filter_bank(int in_size, int out_size, int out_first, int out_count) {
    // PIL takes the box edges as floats: (float)in_size - 0.0f.
    const double scale = static_cast<double>(static_cast<float>(in_size)) / out_size;
    const double filterscale = scale < 1.0 ? 1.0 : scale;
    const double support = 2.0 * filterscale;
    const int ksize = static_cast<int>(std::ceil(support)) * 2 + 1;

    FilterBank bank;
    bank.stride = (ksize + kLanes - 1) / kLanes * kLanes;
    bank.first.resize(out_count);
    bank.count.resize(out_count);
    bank.weights.assign(static_cast<std::size_t>(out_count) * bank.stride, 0);
    std::vector<double> k(ksize);
    for (int i = 0; i < out_count; ++i) {
        const int xx = out_first + i;
        const double center = (xx + 0.5) * scale;
        const double ss = 1.0 / filterscale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size) xmax = in_size;
        xmax -= xmin;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            const double w = bicubic((x + xmin - center + 0.5) * ss);
            k[x] = w;
            ww += w;
        }
        std::int32_t* fixed = &bank.weights[static_cast<std::size_t>(i) * bank.stride];
        for (int x = 0; x < xmax; ++x) {
            if (ww != 0.0) k[x] /= ww;
            fixed[x] = k[x] < 0 ? static_cast<std::int32_t>(-0.5 + k[x] * (1 << kPrecisionBits))
                                : static_cast<std::int32_t>(0.5 + k[x] * (1 << kPrecisionBits));
        }
        bank.first[i] = xmin;
        bank.count[i] = xmax;
    }
    return bank;
}

inline std::uint8_t clip8(std::int32_t sum) {
    return static_cast<std::uint8_t>(std::clamp(sum >> kPrecisionBits, 0, 255));
}

// The passes below read their inputs as described here and write plain 8-bit RGB.
//   horizontal: `rows` rows of interleaved RGB, `in_stride` bytes apart, `in_width` pixels wide;
//               output rows are packed (bank size * 3 bytes).
//   vertical:   input row r starts at in + (r - row_offset) * in_stride; every byte of an output
//               row is the same weighted sum down the rows, so rows are treated as flat bytes.

// One output pixel of the horizontal pass: the weighted sum of bank.count[j] input pixels.
inline void horizontal_pixel(const std::uint8_t* src, const FilterBank& bank, int j, std::uint8_t* dst) {
    const std::int32_t* w = &bank.weights[static_cast<std::size_t>(j) * bank.stride];
    std::int32_t r = kRoundingBias, g = kRoundingBias, b = kRoundingBias;
    for (int x = 0; x < bank.count[j]; ++x) {
        r += src[x * 3 + 0] * w[x];
        g += src[x * 3 + 1] * w[x];
        b += src[x * 3 + 2] * w[x];
    }
    dst[0] = clip8(r);
    dst[1] = clip8(g);
    dst[2] = clip8(b);
}

void horizontal_pass_portable(const std::uint8_t* in, std::size_t in_stride, int /*in_width*/, int rows,
                              const FilterBank& bank, const std::vector<std::int32_t>& /*spread*/,
                              std::uint8_t* out) {
    const int out_width = static_cast<int>(bank.first.size());
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* row = in + static_cast<std::size_t>(y) * in_stride;
        std::uint8_t* dst = out + static_cast<std::size_t>(y) * out_width * 3;
        for (int j = 0; j < out_width; ++j) {
            horizontal_pixel(row + static_cast<std::size_t>(bank.first[j]) * 3, bank, j, dst + j * 3);
        }
    }
}

void vertical_pass_portable(const std::uint8_t* in, std::size_t in_stride, int row_offset, int row_bytes,
                            const FilterBank& bank, std::uint8_t* out, std::size_t out_stride) {
    std::vector<std::int32_t> sums(row_bytes);
    for (std::size_t i = 0; i < bank.first.size(); ++i) {
        const std::uint8_t* top = in + static_cast<std::size_t>(bank.first[i] - row_offset) * in_stride;
        const std::int32_t* w = &bank.weights[i * bank.stride];
        std::fill(sums.begin(), sums.end(), kRoundingBias);
        for (int t = 0; t < bank.count[i]; ++t) {
            const std::uint8_t* src = top + static_cast<std::size_t>(t) * in_stride;
            for (int x = 0; x < row_bytes; ++x) sums[x] += src[x] * w[t];
        }
        std::uint8_t* dst = out + i * out_stride;
        for (int x = 0; x < row_bytes; ++x) dst[x] = clip8(sums[x]);
    }
}

#if defined(__x86_64__)
// Each output pixel is a dot product of a contiguous run of 3 * stride input bytes with the
// weights repeated per channel ("spread"), in three 8-lane accumulators. Lane l of them holds
// channel l % 3, (l + 2) % 3 and (l + 1) % 3 respectively, so two blends per channel gather one
// value of that channel in every lane, and a shared horizontal add finishes R, G and B together.
// Pixels whose run would pass the row's end take the plain loop.
__attribute__((target("avx2"))) void horizontal_pass_avx2(const std::uint8_t* in, std::size_t in_stride,
                                                         int in_width, int rows, const FilterBank& bank,
                                                         const std::vector<std::int32_t>& spread,
                                                         std::uint8_t* out) {
    const int out_width = static_cast<int>(bank.first.size());
    const int run = 3 * bank.stride;
    const __m256i bias = _mm256_set1_epi32(kRoundingBias);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* row = in + static_cast<std::size_t>(y) * in_stride;
        std::uint8_t* dst = out + static_cast<std::size_t>(y) * out_width * 3;
        for (int j = 0; j < out_width; ++j) {
            const int first = bank.first[j];
            const std::uint8_t* src = row + static_cast<std::size_t>(first) * 3;
            if (first + bank.stride > in_width) {
                horizontal_pixel(src, bank, j, dst + j * 3);
                continue;
            }
            const auto* w = reinterpret_cast<const __m256i*>(&spread[static_cast<std::size_t>(j) * run]);
            __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0;
            for (int t = 0; t < run; t += 24, w += 3) {
                const __m256i p0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + t)));
                const __m256i p1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + t + 8)));
                const __m256i p2 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + t + 16)));
                a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(p0, _mm256_loadu_si256(w)));
                a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(p1, _mm256_loadu_si256(w + 1)));
                a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(p2, _mm256_loadu_si256(w + 2)));
            }
            // R sits in lanes {0,3,6} of a0, {1,4,7} of a1, {2,5} of a2; G and B likewise rotated.
            const __m256i r = _mm256_blend_epi32(_mm256_blend_epi32(a0, a1, 0b10010010), a2, 0b00100100);
            const __m256i g = _mm256_blend_epi32(_mm256_blend_epi32(a0, a1, 0b00100100), a2, 0b01001001);
            const __m256i b = _mm256_blend_epi32(_mm256_blend_epi32(a0, a1, 0b01001001), a2, 0b10010010);
            const __m256i rg = _mm256_hadd_epi32(r, g);
            const __m256i bb = _mm256_hadd_epi32(b, b);
            const __m256i rgbb = _mm256_hadd_epi32(rg, bb);
            __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(rgbb), _mm256_extracti128_si256(rgbb, 1));
            sums = _mm_srai_epi32(_mm_add_epi32(sums, _mm256_castsi256_si128(bias)), kPrecisionBits);
            const __m128i words = _mm_packs_epi32(sums, sums);
            const __m128i bytes = _mm_packus_epi16(words, words);
            const std::uint32_t rgb = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
            dst[j * 3 + 0] = static_cast<std::uint8_t>(rgb);
            dst[j * 3 + 1] = static_cast<std::uint8_t>(rgb >> 8);
            dst[j * 3 + 2] = static_cast<std::uint8_t>(rgb >> 16);
        }
    }
}

// Blocks of 64 bytes keep eight accumulators in registers across all of a row's taps.
__attribute__((target("avx2"))) void vertical_pass_avx2(const std::uint8_t* in, std::size_t in_stride,
                                                       int row_offset, int row_bytes, const FilterBank& bank,
                                                       std::uint8_t* out, std::size_t out_stride) {
    constexpr int kBlock = 8;
    const __m256i bias = _mm256_set1_epi32(kRoundingBias);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (std::size_t i = 0; i < bank.first.size(); ++i) {
        const std::uint8_t* top = in + static_cast<std::size_t>(bank.first[i] - row_offset) * in_stride;
        const std::int32_t* w = &bank.weights[i * bank.stride];
        const int taps = bank.count[i];
        std::uint8_t* dst = out + i * out_stride;
        int x = 0;
        for (; x + kBlock * 8 <= row_bytes; x += kBlock * 8) {
            __m256i acc[kBlock];
            for (auto& a : acc) a = bias;
            for (int t = 0; t < taps; ++t) {
                const std::uint8_t* src = top + static_cast<std::size_t>(t) * in_stride + x;
                const __m256i weight = _mm256_set1_epi32(w[t]);
                for (int v = 0; v < kBlock; ++v) {
                    const __m256i p = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + v * 8)));
                    acc[v] = _mm256_add_epi32(acc[v], _mm256_mullo_epi32(p, weight));
                }
            }
            for (int v = 0; v < kBlock; v += 4) {
                const __m256i s0 = _mm256_srai_epi32(acc[v], kPrecisionBits);
                const __m256i s1 = _mm256_srai_epi32(acc[v + 1], kPrecisionBits);
                const __m256i s2 = _mm256_srai_epi32(acc[v + 2], kPrecisionBits);
                const __m256i s3 = _mm256_srai_epi32(acc[v + 3], kPrecisionBits);
                // The packs work within 128-bit halves; the permute restores byte order.
                const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(s0, s1), _mm256_packs_epi32(s2, s3));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x + v * 8),
                                    _mm256_permutevar8x32_epi32(packed, order));
            }
        }
        for (; x < row_bytes; ++x) {
            std::int32_t sum = kRoundingBias;
            for (int t = 0; t < taps; ++t) sum += top[static_cast<std::size_t>(t) * in_stride + x] * w[t];
            dst[x] = clip8(sum);
        }
    }
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#else
bool has_avx2() { return false; }
#endif

void horizontal_pass(ResampleKernels kernels, const std::uint8_t* in, std::size_t in_stride, int in_width, int rows,
                     const FilterBank& bank, const std::vector<std::int32_t>& spread, std::uint8_t* out) {
#if defined(__x86_64__)
    if (kernels == ResampleKernels::fastest && has_avx2()) return horizontal_pass_avx2(in, in_stride, in_width, rows, bank, spread, out);
#endif
    horizontal_pass_portable(in, in_stride, in_width, rows, bank, spread, out);
}

void vertical_pass(ResampleKernels kernels, const std::uint8_t* in, std::size_t in_stride, int row_offset,
                   int row_bytes, const FilterBank& bank, std::uint8_t* out, std::size_t out_stride) {
#if defined(__x86_64__)
    if (kernels == ResampleKernels::fastest && has_avx2()) return vertical_pass_avx2(in, in_stride, row_offset, row_bytes, bank, out, out_stride);
#endif
    vertical_pass_portable(in, in_stride, row_offset, row_bytes, bank, out, out_stride);
}

// Each weight repeated three times, once per interleaved channel.
std::vector<std::int32_t> spread_per_channel(const FilterBank& bank) {
    std::vector<std::int32_t> spread(bank.weights.size() * 3);
    for (std::size_t i = 0; i < bank.weights.size(); ++i) {
        spread[i * 3] = spread[i * 3 + 1] = spread[i * 3 + 2] = bank.weights[i];
    }
    return spread;
}

}  // namespace

struct BicubicCropper::State {
    int width = 0;
    int left = 0;
    int out_width = 0;
    int out_height = 0;
    bool horizontal = false;
    bool vertical = false;
    ResampleKernels kernels = ResampleKernels::fastest;
    FilterBank columns;
    std::vector<std::int32_t> spread;
    FilterBank rows;
    int row_first = 0;  // source rows the window depends on: [row_first, row_last)
    int row_last = 0;
    int next_row = 0;
    std::size_t out_stride = 0;
    std::unique_ptr<std::uint8_t[]> resampled;  // rows [row_first, row_last), horizontally done
};

BicubicCropper::BicubicCropper(int width, int height, int resized_width, int resized_height, int left, int top,
                               int out_width, int out_height, ResampleKernels kernels)
    : state_(std::make_unique<State>()) {
    if (width <= 0 || height <= 0 || resized_width <= 0 || resized_height <= 0 || out_width <= 0 || out_height <= 0 ||
        left < 0 || top < 0 || left > resized_width - out_width || top > resized_height - out_height) {
        throw std::invalid_argument("bicubic crop: window " + std::to_string(out_width) + "x" +
                                    std::to_string(out_height) + "+" + std::to_string(left) + "+" +
                                    std::to_string(top) + " of " + std::to_string(width) + "x" +
                                    std::to_string(height) + " resized to " + std::to_string(resized_width) + "x" +
                                    std::to_string(resized_height) + " is not inside it");
    }
    State& s = *state_;
    s.width = width;
    s.left = left;
    s.out_width = out_width;
    s.out_height = out_height;
    s.kernels = kernels;
    // PIL skips a pass whose dimension keeps its size.
    s.horizontal = resized_width != width;
    s.vertical = resized_height != height;
    if (s.horizontal) {
        s.columns = make_filter_bank(width, resized_width, left, out_width);
        s.spread = spread_per_channel(s.columns);
    }
    s.row_first = top;
    s.row_last = top + out_height;
    if (s.vertical) {
        s.rows = make_filter_bank(height, resized_height, top, out_height);
        s.row_first = s.rows.first.front();
        s.row_last = 0;
        for (int i = 0; i < out_height; ++i) s.row_last = std::max(s.row_last, s.rows.first[i] + s.rows.count[i]);
    }
    s.next_row = s.row_first;
    s.out_stride = static_cast<std::size_t>(out_width) * 3;
    // Every byte gets written before it is read: no need to clear it.
    s.resampled = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(s.row_last - s.row_first) *
                                                                 s.out_stride);
}

BicubicCropper::~BicubicCropper() = default;
BicubicCropper::BicubicCropper(BicubicCropper&&) noexcept = default;
BicubicCropper& BicubicCropper::operator=(BicubicCropper&&) noexcept = default;

void BicubicCropper::add_rows(const std::uint8_t* rows, int first, int count) {
    State& s = *state_;
    const int end = std::min(first + count, s.row_last);
    if (first > s.next_row && first < s.row_last) {
        throw std::logic_error("bicubic crop: rows " + std::to_string(s.next_row) + " to " +
                               std::to_string(first - 1) + " were skipped");
    }
    const int begin = std::max(first, s.next_row);
    if (begin >= end) return;
    const std::size_t in_stride = static_cast<std::size_t>(s.width) * 3;
    const std::uint8_t* src = rows + static_cast<std::size_t>(begin - first) * in_stride;
    std::uint8_t* dst = s.resampled.get() + static_cast<std::size_t>(begin - s.row_first) * s.out_stride;
    if (s.horizontal) {
        horizontal_pass(s.kernels, src, in_stride, s.width, end - begin, s.columns, s.spread, dst);
    } else {
        for (int y = 0; y < end - begin; ++y) {
            std::memcpy(dst + y * s.out_stride, src + y * in_stride + static_cast<std::size_t>(s.left) * 3,
                        s.out_stride);
        }
    }
    s.next_row = end;
}

bool BicubicCropper::complete() const noexcept { return state_->next_row >= state_->row_last; }

image_codecs::RgbImage BicubicCropper::finish() {
    if (!complete()) throw std::logic_error("bicubic crop: source rows are missing");
    const State& s = *state_;
    image_codecs::RgbImage result;
    result.width = s.out_width;
    result.height = s.out_height;
    if (s.vertical) {
        result.pixels.resize(static_cast<std::size_t>(s.out_height) * s.out_stride);
        vertical_pass(s.kernels, s.resampled.get(), s.out_stride, s.row_first, static_cast<int>(s.out_stride), s.rows,
                      result.pixels.data(), s.out_stride);
    } else {
        // Without a vertical pass the kept rows are the window's rows.
        result.pixels.assign(s.resampled.get(), s.resampled.get() + static_cast<std::size_t>(s.out_height) * s.out_stride);
    }
    return result;
}

image_codecs::RgbImage resize_bicubic_crop(const image_codecs::RgbImage& image, int resized_width,
                                           int resized_height, int left, int top, int out_width,
                                           int out_height, ResampleKernels kernels) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
        throw std::invalid_argument("resize_bicubic_crop: pixel buffer does not match the image size");
    }
    BicubicCropper cropper(image.width, image.height, resized_width, resized_height, left, top, out_width, out_height,
                           kernels);
    cropper.add_rows(image.pixels.data(), 0, image.height);
    return cropper.finish();
}

}  // namespace larkmoor::preprocess
