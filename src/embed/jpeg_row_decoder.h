#pragma once
// JPEG decoding straight through libjpeg, a band of rows at a time, optionally at reduced scale
// (libjpeg's DCT scaling by 2, 4 or 8). It sets libjpeg up exactly as libvips' JPEG loader does
// (accurate integer IDCT, smooth chroma upsampling, RGB or grey out), so its rows are the ones
// that loader gives, without the loader's per-strip overhead, which costs more than the scaled
// decode itself for a large photo.
//
// Only the common kinds are taken: 3-component (YCbCr or RGB) and greyscale files. Anything else,
// and any trouble while decoding (damaged or truncated data), is left to the caller's general
// path, which knows how to report it.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace larkmoor::image_codecs {

// Thrown by JpegRowDecoder::read when the data cannot be decoded here; the rows handed out so far
// are still good.
class JpegDecoderGaveUp : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JpegRowDecoder {
public:
    // Reads the header of the JPEG open on `fd` (read with pread from offset 0: the descriptor's
    // own offset is left alone). `shrink_for` picks the scale from the full width and height (1,
    // 2, 4 or 8). Returns null when the file is not a JPEG or is one this decoder does not take.
    // It may throw to refuse the picture.
    static std::unique_ptr<JpegRowDecoder> open(int fd, const std::function<int(int, int)>& shrink_for);

    ~JpegRowDecoder();
    JpegRowDecoder(const JpegRowDecoder&) = delete;
    JpegRowDecoder& operator=(const JpegRowDecoder&) = delete;

    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    // 1 (grey, one byte a pixel) or 3 (RGB).
    int bands() const noexcept { return bands_; }

    // Decodes up to `max_rows` further rows into `out` (width * bands bytes a row); returns how
    // many, 0 at the end. Throws JpegDecoderGaveUp on damaged or truncated data.
    int read(std::uint8_t* out, int max_rows);

    struct State;  // defined where it is used only

private:
    explicit JpegRowDecoder(std::unique_ptr<State> state);
    bool start(int shrink);

    std::unique_ptr<State> state_;
    int width_ = 0;
    int height_ = 0;
    int full_width_ = 0;
    int full_height_ = 0;
    int bands_ = 0;
    int next_row_ = 0;
    bool narrowed_ = false;  // libjpeg's rows are wider than ours: they go through a buffer
};

}  // namespace larkmoor::image_codecs
