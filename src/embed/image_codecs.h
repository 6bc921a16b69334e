#pragma once
// Still-image decoding through libvips, yielding the same 8-bit RGB pixels that PIL's
// Image.open(path).convert("RGB") yields, so embeddings match those of the Python tooling.
//
// Conversions (all without colour management, as PIL does):
//   grey, grey+alpha        grey copied to R, G and B; alpha dropped
//   RGB, RGBA, palette      palette expanded; alpha dropped, never composited, so the colour
//                           stored under a transparent pixel stays (GIF: the palette colour of
//                           the transparent index, as PIL shows it)
//   CMYK                    PIL's naive formula  v = (255-K) - (C*(255-K))/255
//   16-bit grey             clipped to 255 (PIL opens it as 32-bit "I" and clips)
//   16-bit with alpha, RGB  high byte (what PIL's readers keep)
// No EXIF auto-rotation; the first frame of an animation; the first page of a document.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkmoor::image_codecs {

// An owned 8-bit RGB image: rows top to bottom, 3 bytes a pixel (R, G, B), no padding.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// A file that was read but is not an image we can decode: content that is none of our formats
// (whatever the name says), damaged or truncated data, empty, of zero or absurd size, or more
// pixels than the memory set aside for decoding could ever hold. The text says what is wrong in
// plain words ("the PNG data is damaged (bad checksum)"), then libvips' and the decoder's own.
class ImageDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts libvips and logs whether HEIF/HEIC files can be decoded. The work runs once per process;
// later calls only test a flag. Every function below calls it first.
void ensure_codecs();

// Whether libvips can load HEIF/HEIC files here.
bool heif_supported();

// Decodes the file's first frame into RGB. Throws OsError (with errno) when the file cannot be
// opened, UntouchableFile for the program's own database files, ImageDecodeError when its
// content cannot be decoded. Every decode waits for its share of the decoding memory
// (decode_budget.h) while it holds pixels.
RgbImage decode_rgb(const std::filesystem::path& path);

// Decodes a file's rows top to bottom, a band at a time, for consumers that never need the whole
// picture in memory. The pixels are those decode_rgb gives. Not safe to share between threads.
class RgbRowReader {
public:
    // Opens the file and reads its header; throws as decode_rgb does.
    explicit RgbRowReader(const std::filesystem::path& path);
    // The same, except that a JPEG whose shorter side is at least twice `min_short_side` is
    // decoded at reduced scale (libjpeg's DCT scaling by 2, 4 or 8): the largest reduction that
    // keeps the shorter side at least `min_short_side`. width() and height() are then those of the
    // reduced picture. Every other format decodes as above. Size limits apply to the full size.
    RgbRowReader(const std::filesystem::path& path, int min_short_side);
    ~RgbRowReader();
    RgbRowReader(RgbRowReader&&) noexcept;
    RgbRowReader& operator=(RgbRowReader&&) noexcept;

    int width() const noexcept;
    int height() const noexcept;
    // The row the next read starts at.
    int next_row() const noexcept;

    // Decodes up to `max_rows` further rows into `out` (packed RGB, width * 3 bytes a row) and
    // returns how many it wrote, 0 at the end. Throws ImageDecodeError on damaged data.
    int read(std::uint8_t* out, int max_rows);

    struct State;  // defined where it is used only

private:
    std::unique_ptr<State> state_;
};

// Encodes pixels as a baseline JPEG at `quality` (1-100) and returns the file's bytes.
std::string encode_jpeg(const RgbImage& image, int quality);

// Converts any decodable image file (HEIC among them) to JPEG bytes for display: upright as its
// EXIF orientation says, 8-bit sRGB, transparency flattened onto white, ICC profile kept.
// Throws as decode_rgb does.
std::string transcode_to_jpeg(const std::filesystem::path& path, int quality);
// The same from a descriptor open for reading (left open); `path` names it in messages only.
std::string transcode_to_jpeg(int descriptor, const std::filesystem::path& path, int quality);

// A JPEG of the image file reduced to fit max_width x max_height (never enlarged), upright as its
// EXIF orientation says, converted as transcode_to_jpeg converts. The file is decoded whole, with
// the checks decode_rgb makes, so that a picture decode_rgb refuses (damaged, truncated, too
// large) is refused here too, with the same reason; a JPEG shrinks while it loads, so a large
// photo costs a fraction of a full decode. Throws as decode_rgb does.
std::string thumbnail_jpeg(const std::filesystem::path& path, int max_width, int max_height, int quality);

}  // namespace larkmoor::image_codecs
