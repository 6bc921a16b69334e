#pragma once
// Bicubic resizing that reproduces PIL's Image.resize(size, Image.BICUBIC) bit for bit on 8-bit
// RGB: the same double-precision weights turned into 22-bit fixed point, a horizontal pass
// rounded to 8 bits, then a vertical one, each skipped when its dimension does not change.
// Only the pixels inside a crop window are computed; each output pixel depends on its own
// weights alone, so the result equals resizing everything and cropping afterwards.
#include <cstdint>
#include <memory>

#include "embed/image_codecs.h"

namespace larkmoor::preprocess {

// Which implementation of the passes runs; all give identical pixels.
enum class ResampleKernels {
    fastest,   // SIMD where the processor has it
    portable,  // plain loops (what other processors run; tests compare the two)
};

// PIL's image.resize((resized_width, resized_height), Image.BICUBIC)
//          .crop((left, top, left + out_width, top + out_height)).
// The window must lie inside the resized image; throws std::invalid_argument otherwise.
image_codecs::RgbImage resize_bicubic_crop(const image_codecs::RgbImage& image, int resized_width,
                                           int resized_height, int left, int top, int out_width,
                                           int out_height,
                                           ResampleKernels kernels = ResampleKernels::fastest);

// The same window computed from source rows handed over top to bottom, so decoding can stream
// into it: it keeps only the rows the window depends on, already resized horizontally.
class BicubicCropper {
public:
    // Throws std::invalid_argument as resize_bicubic_crop does.
    BicubicCropper(int width, int height, int resized_width, int resized_height, int left, int top, int out_width,
                   int out_height, ResampleKernels kernels = ResampleKernels::fastest);
    ~BicubicCropper();
    BicubicCropper(BicubicCropper&&) noexcept;
    BicubicCropper& operator=(BicubicCropper&&) noexcept;

    // Source rows [first, first + count): packed RGB, `width` pixels each, in order without gaps
    // (std::logic_error otherwise). Rows the window does not depend on are ignored.
    void add_rows(const std::uint8_t* rows, int first, int count);

    // Whether the rows added so far are all the window depends on.
    bool complete() const noexcept;

    // The window; std::logic_error while incomplete.
    image_codecs::RgbImage finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace larkmoor::preprocess
