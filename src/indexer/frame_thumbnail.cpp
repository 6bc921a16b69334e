/*
 * Turns a JPEG frame into a flat vector of floats and computes the two figures that frames are
 * judged by. The file is opened once as a plain read test, then handed to libvips, whose first
 * load supplies the dimensions that pick the decode scale. Colour, size and sample format are then
 * normalised in turn, each step replacing the image before it. Pixels are mostly computed only
 * when the result is written to memory.
 */
#include "indexer/frame_thumbnail.h"

#include "embed/image_codecs.h"
#include "embed/vips_failure.h"
#include "embed/vips_handles.h"
#include "core/os_error.h"
#include "platform/descriptor.h"

#include <cerrno>

namespace larkmoor::indexer {
namespace {

using image_codecs::ImagePtr;

[[noreturn]] void fail(const std::string& path) {
    throw image_codecs::ImageDecodeError("cannot decode frame '" + path + "': " + image_codecs::vips_decode_failure("JPEG"));
}

// Read errors are OS errors with their number, before libvips hides them in a message.
void check_readable(const std::string& path) {
    const int fd = descriptor::open_read_only(path);
    if (fd < 0) throw_os_error(errno, path);
    descriptor::close(fd);
}

// Tries the stronger reduction first: 1920x1080 gives 480x270 at 4, while 1280x720 would give
// 320x180 and so settles for 2.
int shrink_factor(int width, int height) {
    for (int shrink : {4, 2}) {
        if (width / shrink >= 256 && height / shrink >= 256) return shrink;
    }
    return 1;
}

}  // namespace

std::vector<float> frame_thumbnail(const std::string& jpeg_path) {
    image_codecs::ensure_codecs();
    image_codecs::forget_vips_complaints();
    check_readable(jpeg_path);

    VipsImage* raw = nullptr;
    if (vips_jpegload(jpeg_path.c_str(), &raw, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0) fail(jpeg_path);
    ImagePtr header(raw);
    const int shrink = shrink_factor(vips_image_get_width(raw), vips_image_get_height(raw));
    ImagePtr image;
    if (shrink == 1) {
        // No pixels have been read yet, so this sequential image can still be used.
        image = std::move(header);
    } else {
        header.reset();
        if (vips_jpegload(jpeg_path.c_str(), &raw, "access", VIPS_ACCESS_SEQUENTIAL, "shrink", shrink, nullptr) != 0) {
            fail(jpeg_path);
        }
        image.reset(raw);
    }

    VipsImage* out = nullptr;
    if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) fail(jpeg_path);
    // Dropping our reference is fine, as libvips keeps the input alive for as long as its output
    // needs it.
    image.reset(out);
    if (vips_image_get_bands(image.get()) > 3) {
        if (vips_extract_band(image.get(), &out, 0, "n", 3, nullptr) != 0) fail(jpeg_path);
        image.reset(out);
    }
    // Each axis has its own scale, so the picture is stretched to a square: 480x270 uses 64/480
    // and 64/270.
    const double hscale = static_cast<double>(THUMBNAIL_SIZE) / vips_image_get_width(image.get());
    const double vscale = static_cast<double>(THUMBNAIL_SIZE) / vips_image_get_height(image.get());
    if (vips_resize(image.get(), &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LINEAR, nullptr) != 0) {
        fail(jpeg_path);
    }
    image.reset(out);
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_cast(image.get(), &out, VIPS_FORMAT_UCHAR, nullptr) != 0) fail(jpeg_path);
        image.reset(out);
    }
    // Rounding in the resize can leave one row or column over or under 64.
    if (vips_image_get_width(image.get()) != THUMBNAIL_SIZE || vips_image_get_height(image.get()) != THUMBNAIL_SIZE) {
        // Placed at the top left, so a surplus row or column is cut off and a lacking one repeats
        // the edge.
        if (vips_embed(image.get(), &out, 0, 0, THUMBNAIL_SIZE, THUMBNAIL_SIZE, "extend", VIPS_EXTEND_COPY, nullptr) != 0) {
            fail(jpeg_path);
        }
        image.reset(out);
    }
    std::size_t size = 0;
    image_codecs::GMemoryPtr pixels(vips_image_write_to_memory(image.get(), &size));
    // Damaged pixel data can surface only here; a picture without exactly three bands misses the
    // 12288 bytes.
    if (!pixels || size != static_cast<std::size_t>(THUMBNAIL_SIZE * THUMBNAIL_SIZE * 3)) fail(jpeg_path);
    const auto* bytes = static_cast<const unsigned char*>(pixels.get());
    return std::vector<float>(bytes, bytes + size);
}

double thumbnail_brightness(const std::vector<float>& thumbnail) {
    double sum = 0.0;
    for (float v : thumbnail) sum += v;
    return thumbnail.empty() ? 0.0 : sum / static_cast<double>(thumbnail.size());
}

double thumbnail_mse(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    // Vectors from frame_thumbnail have equal lengths; a constant difference of 10 gives 100.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return a.empty() ? 0.0 : sum / static_cast<double>(a.size());
}

}  // namespace larkmoor::indexer
