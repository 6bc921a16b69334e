// Builds that link libheif (with libde265 for HEVC) next to a libvips without HEIF decoding.
#include "embed/heif_decoder.h"

#include "platform/descriptor.h"

#include <libheif/heif.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace larkmoor::image_codecs::heif_decoder {
namespace {

// With these deleters every early return in decode, and a throw from before_pixels, releases what
// libheif has handed out so far.
struct ContextFree {
    void operator()(heif_context* c) const noexcept { heif_context_free(c); }
};
struct HandleRelease {
    void operator()(heif_image_handle* h) const noexcept { heif_image_handle_release(h); }
};
struct ImageRelease {
    void operator()(heif_image* i) const noexcept { heif_image_release(i); }
};

// Copies `what` into libvips' error buffer, where throw_vips_failure finds it; the "%s" keeps a
// percent sign in the message from being taken as a format.
ImagePtr fail(const std::string& what) {
    vips_error("heif", "%s", what.c_str());
    return nullptr;
}

// Reads by offset until a read gives 0 bytes, so short reads are fine and an empty file yields
// true with no bytes. On false, errno is left for decode to report.
bool read_whole(int fd, std::string& bytes) {
    char buffer[64 * 1024];
    for (;;) {
        const std::int64_t got = descriptor::read_at(fd, bytes.size(), buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) return true;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

bool in_use() { return true; }

ImagePtr decode(int fd, const BeforePixels& before_pixels) {
    std::string bytes;
    if (!read_whole(fd, bytes)) return fail(std::string("cannot read: ") + std::strerror(errno));
    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    // libheif keeps pointing into `bytes`, so the string must stay unchanged and outlive the
    // context; being declared first, it is destroyed last.
    heif_error error = heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr);
    if (error.code != heif_error_Ok) return fail(error.message);
    heif_image_handle* raw_handle = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
    if (error.code != heif_error_Ok) return fail(error.message);
    std::unique_ptr<heif_image_handle, HandleRelease> handle(raw_handle);
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    // decode_heif checks the size and holds the memory here, so this must come before
    // heif_decode_image.
    if (before_pixels) {
        before_pixels(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()), alpha ? 4 : 3);
    }
    heif_image* raw_image = nullptr;
    // Decoding applies the file's rotation and mirroring.
    error = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    if (error.code != heif_error_Ok) return fail(error.message);
    std::unique_ptr<heif_image, ImageRelease> image(raw_image);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || width <= 0 || height <= 0) return fail("the picture has no pixels");
    const int bands = alpha ? 4 : 3;
    const std::size_t row = static_cast<std::size_t>(width) * bands;
    std::string pixels(row * height, '\0');
    // Rows are copied singly because libheif may pad them: 101 RGB pixels take 303 bytes, and with
    // a stride of 304, row 2 moves from offset 608 to 606.
    for (int y = 0; y < height; ++y) std::memcpy(pixels.data() + row * y, plane + static_cast<std::size_t>(stride) * y, row);
    // libvips takes its own copy, so `pixels` and the libheif objects can go on return.
    VipsImage* out = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands, VIPS_FORMAT_UCHAR);
    if (!out) return nullptr;
    // encode_for_display skips its colour conversion for this tag, and layout_of takes four bands
    // as RGBA, not CMYK.
    out->Type = VIPS_INTERPRETATION_sRGB;
    return ImagePtr(out);
}

}  // namespace larkmoor::image_codecs::heif_decoder
