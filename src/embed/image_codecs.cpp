#include "embed/image_codecs.h"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "embed/decode_budget.h"
#include "embed/heif_decoder.h"
#include "embed/image_sniff.h"
#include "embed/jpeg_row_decoder.h"
#include "embed/photo_facts.h"
#include "embed/vips_failure.h"
#include "embed/vips_handles.h"
#include "embed/vips_loaders.h"
#include "embed/vips_source.h"
#include "core/os_error.h"
#include "platform/descriptor.h"
#include "platform/opened_file.h"
#include "platform/paths.h"

namespace larkmoor::image_codecs {
namespace {

// PIL refuses images above twice its decompression-bomb threshold; so do we, which also bounds
// the memory one decode can take.
constexpr std::int64_t kMaxPixels = 2LL * 89'478'485;

// Rows fetched from libvips per request: enough to amortise the call, small enough to stay in
// cache.
constexpr int kStripRows = 32;

std::atomic<bool> g_codecs_ready{false};
std::once_flag g_codecs_once;
bool g_heif_supported = false;

// Takes (and clears) libvips' accumulated error text, where no picture's format is at stake.
std::string take_vips_error() {
    std::string message = take_vips_complaints();
    return message.empty() ? std::string("libvips gave no reason") : message;
}

[[noreturn]] void throw_decode_error(const std::filesystem::path& path, const std::string& what) {
    throw ImageDecodeError("cannot decode image '" + paths::text(path) + "': " + what);
}

using Opened = std::shared_ptr<const OpenedFile>;

// Every picture is opened here: checked against the files nothing but SQLite may open, then read
// through the very descriptor that was checked.
Opened open_for_reading(const std::filesystem::path& path) {
    Opened file = OpenedFile::open(path);
    if (!file->is_regular()) throw_os_error(std::filesystem::is_directory(path) ? EISDIR : ENODEV, paths::text(path));
    return file;
}

const char* kind_name(ImageKind kind) {
    switch (kind) {
        case ImageKind::jpeg: return "JPEG";
        case ImageKind::png: return "PNG";
        case ImageKind::gif: return "GIF";
        case ImageKind::webp: return "WebP";
        case ImageKind::bmp: return "BMP";
        case ImageKind::heif: return "HEIF";
        case ImageKind::tiff: return "TIFF";
    }
    return "image";
}

// libvips failed on a file of `kind`: what that means, with libvips' and the decoder's words.
[[noreturn]] void throw_vips_failure(const std::filesystem::path& path, ImageKind kind) {
    throw_decode_error(path, vips_decode_failure(kind_name(kind)));
}

// The format the file's bytes are; refused when they are none of ours, whatever the name says.
ImageKind sniffed_kind(int fd, const std::filesystem::path& path) {
    const auto kind = sniff_image_file(fd);
    if (!kind) throw_decode_error(path, "its content is not a JPEG, PNG, GIF, WebP, BMP, HEIF or TIFF picture");
    return *kind;
}

// A source for `fd` whose loader is the one for `kind`.
SourcePtr checked_source(int fd, const std::filesystem::path& path, ImageKind kind) {
    SourcePtr source = source_for_descriptor(fd);
    if (!source) throw_vips_failure(path, kind);
    const char* loader = vips_foreign_find_load_source(source.get());
    if (!loader_decodes(loader, kind)) {
        vips_error_clear();
        throw_decode_error(path, std::string("its content does not decode as the ") + kind_name(kind) + " it starts as");
    }
    return source;
}

// BMP is read by ImageMagick, which libvips hands only a buffer or a name: the bytes come from
// our own descriptor, and live as long as the image.
ImagePtr load_bmp(int fd, const std::filesystem::path& path, bool sequential) {
    const std::int64_t size = descriptor::size(fd);
    if (size <= 0) throw_decode_error(path, "the file is empty");
    auto* bytes = static_cast<char*>(g_malloc(static_cast<gsize>(size)));
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(size)) {
        const std::int64_t got = descriptor::read_at(fd, have, bytes + have, static_cast<std::size_t>(size) - have);
        if (got < 0) {
            const int error = errno;
            g_free(bytes);
            throw_os_error(error, paths::text(path));
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    VipsImage* image = sequential ? vips_image_new_from_buffer(bytes, have, "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                               "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr)
                                  : vips_image_new_from_buffer(bytes, have, "", "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    if (image == nullptr) {
        g_free(bytes);
        throw_vips_failure(path, ImageKind::bmp);
    }
    g_object_set_data_full(G_OBJECT(image), "larkmoor-file-bytes", bytes, g_free);
    return ImagePtr(image);
}

// Holds the memory that `bytes` of pixels take while they are decoded, waiting for other decodes
// to give theirs back; refused when they could never fit.
DecodeBudget::Hold hold_pixels(const std::filesystem::path& path, int width, int height, std::uint64_t bytes) {
    DecodeBudget& budget = decode_budget();
    if (!budget.can_ever_hold(bytes)) {
        constexpr std::uint64_t kMb = 1024 * 1024;
        throw_decode_error(path, "its " + std::to_string(width) + "x" + std::to_string(height) + " pixels need " +
                                     std::to_string((bytes + kMb - 1) / kMb) + " MB to decode, more than the " +
                                     std::to_string(budget.total() / kMb) + " MB set aside for decoding pictures");
    }
    return budget.hold(bytes);
}

DecodeBudget::Hold hold_pixels_of(const std::filesystem::path& path, VipsImage* image) {
    const int width = vips_image_get_width(image), height = vips_image_get_height(image);
    return hold_pixels(path, width, height,
                       static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                           static_cast<std::uint64_t>(VIPS_IMAGE_SIZEOF_PEL(image)));
}

// Reads exactly `size` bytes at `offset`; false at end of file.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const std::int64_t got = descriptor::read_at(fd, offset, out, size);
        if (got <= 0) return false;
        out += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

using Rgb = std::array<std::uint8_t, 3>;

// libvips composites a GIF's first frame onto a transparent canvas, so transparent pixels come
// out as alpha 0 with no colour. PIL instead keeps the frame's palette indices and shows the
// colour of the transparent index there (index 0 where no transparency is declared). This walks
// the GIF blocks up to the first image and returns that colour.
std::optional<Rgb> gif_hidden_colour(int fd) {
    std::uint8_t header[13];
    if (!read_at(fd, 0, header, sizeof header) || std::memcmp(header, "GIF8", 4) != 0) return std::nullopt;
    std::uint64_t offset = sizeof header;
    std::vector<std::uint8_t> global_palette;
    if (header[10] & 0x80) {
        global_palette.resize(3u << ((header[10] & 7) + 1));
        if (!read_at(fd, offset, global_palette.data(), global_palette.size())) return std::nullopt;
        offset += global_palette.size();
    }
    int transparent_index = -1;
    for (;;) {
        std::uint8_t tag = 0;
        if (!read_at(fd, offset++, &tag, 1)) return std::nullopt;
        if (tag == 0x21) {  // extension: label, then data sub-blocks up to an empty one
            std::uint8_t label = 0;
            if (!read_at(fd, offset++, &label, 1)) return std::nullopt;
            for (;;) {
                std::uint8_t block[256];
                if (!read_at(fd, offset++, block, 1)) return std::nullopt;
                const std::size_t size = block[0];
                if (size == 0) break;
                if (!read_at(fd, offset, block + 1, size)) return std::nullopt;
                offset += size;
                if (label == 0xF9 && size >= 4) transparent_index = (block[1] & 1) ? block[4] : -1;
            }
        } else if (tag == 0x2C) {  // image descriptor
            std::uint8_t descriptor[9];
            if (!read_at(fd, offset, descriptor, sizeof descriptor)) return std::nullopt;
            offset += sizeof descriptor;
            std::vector<std::uint8_t> palette = global_palette;
            if (descriptor[8] & 0x80) {
                palette.resize(3u << ((descriptor[8] & 7) + 1));
                if (!read_at(fd, offset, palette.data(), palette.size())) return std::nullopt;
            }
            const int index = transparent_index >= 0 ? transparent_index : 0;
            const std::size_t at = static_cast<std::size_t>(index) * 3;
            if (at + 2 < palette.size()) return Rgb{palette[at], palette[at + 1], palette[at + 2]};
            // Beyond the palette (or none at all) PIL falls back to its grey ramp.
            const auto grey = static_cast<std::uint8_t>(index);
            return Rgb{grey, grey, grey};
        } else {
            return std::nullopt;  // trailer or junk before any image
        }
    }
}

// libjpeg's DCT scaling: the largest of 8, 4 and 2 that keeps the shorter side (whole pixels
// only, as decoded) at least `min_short_side`; 1 when none does.
int jpeg_shrink_for(int width, int height, int min_short_side) {
    const int short_side = std::min(width, height);
    for (int shrink : {8, 4, 2}) {
        if (short_side / shrink >= min_short_side) return shrink;
    }
    return 1;
}

ImagePtr open_sequential(VipsSource* source, int jpeg_shrink) {
    // Sequential access streams pixels straight from the decoder with no full-size copy.
    // "Truncated" is the level at which PIL fails too: it shrugs off libjpeg's warnings.
    VipsImage* image =
        jpeg_shrink > 1
            ? vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                         VIPS_FAIL_ON_TRUNCATED, "shrink", jpeg_shrink, nullptr)
            : vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                         VIPS_FAIL_ON_TRUNCATED, nullptr);
    return ImagePtr(image);
}

// The image of the file, and its full size before any reduction. `hold` is the memory of the
// pixels the decoder keeps; empty until load_checked holds it, except for a picture decoded at
// once (HEIF through libheif), which is then `in_memory`.
struct LoadedImage {
    ImagePtr image;
    ImageKind kind = ImageKind::jpeg;
    int full_width = 0;
    int full_height = 0;
    DecodeBudget::Hold hold;
    bool in_memory = false;
};

// The JPEG reduction (libjpeg's DCT scaling: 1, 2, 4 or 8) to decode a picture of the given full
// size at; other formats are decoded whole.
using JpegShrinkFor = std::function<int(int width, int height)>;

// Pictures beyond kMaxPixels are refused whatever they are decoded for.
void check_dimensions(const std::filesystem::path& path, int width, int height) {
    if (width <= 0 || height <= 0) throw_decode_error(path, "image has no pixels");
    if (static_cast<std::int64_t>(width) * height > kMaxPixels) {
        throw_decode_error(path, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                                     " pixels is too large");
    }
}

// A HEIF picture through libheif, which decodes all of it at once: its memory is held first.
LoadedImage decode_heif(int fd, const std::filesystem::path& path) {
    LoadedImage loaded;
    loaded.kind = ImageKind::heif;
    ImagePtr decoded = heif_decoder::decode(fd, [&](int width, int height, int bands) {
        check_dimensions(path, width, height);
        loaded.hold = hold_pixels(path, width, height,
                                  static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * bands);
    });
    if (!decoded) throw_vips_failure(path, ImageKind::heif);
    loaded.full_width = vips_image_get_width(decoded.get());
    loaded.full_height = vips_image_get_height(decoded.get());
    loaded.image = std::move(decoded);
    loaded.in_memory = true;
    return loaded;
}

// Reads the header (no pixel yet, except what libheif decodes at once).
LoadedImage load_image(int fd, const std::filesystem::path& path, const JpegShrinkFor& shrink_for) {
    forget_vips_complaints();
    const ImageKind kind = sniffed_kind(fd, path);
    if (kind == ImageKind::heif && heif_decoder::in_use()) return decode_heif(fd, path);
    LoadedImage loaded;
    loaded.kind = kind;
    if (kind == ImageKind::bmp) {
        loaded.image = load_bmp(fd, path, true);
    } else {
        SourcePtr source = checked_source(fd, path, kind);
        loaded.image = open_sequential(source.get(), 1);
        if (!loaded.image) throw_vips_failure(path, kind);
        loaded.full_width = vips_image_get_width(loaded.image.get());
        loaded.full_height = vips_image_get_height(loaded.image.get());
        const int shrink = kind == ImageKind::jpeg ? shrink_for(loaded.full_width, loaded.full_height) : 1;
        if (shrink > 1) {
            // Only the header has been read: open the file again, this time scaled.
            loaded.image.reset();
            source.reset();
            source = source_for_descriptor(fd);
            if (!source) throw_vips_failure(path, kind);
            loaded.image = open_sequential(source.get(), shrink);
            if (!loaded.image) throw_vips_failure(path, kind);
        }
        return loaded;
    }
    loaded.full_width = vips_image_get_width(loaded.image.get());
    loaded.full_height = vips_image_get_height(loaded.image.get());
    return loaded;
}

// The one decision whether a picture may be decoded, and the memory it holds meanwhile: every
// road that decodes pixels for the indexer or for a thumbnail comes this way.
LoadedImage load_checked(int fd, const std::filesystem::path& path, const JpegShrinkFor& shrink_for) {
    LoadedImage loaded = load_image(fd, path, shrink_for);
    check_dimensions(path, loaded.full_width, loaded.full_height);
    if (!loaded.hold) loaded.hold = hold_pixels_of(path, loaded.image.get());
    return loaded;
}

enum class Layout { grey, grey_alpha, rgb, rgba, cmyk };

Layout layout_of(const VipsImage* image) {
    const int bands = vips_image_get_bands(image);
    if (bands >= 4 && vips_image_get_interpretation(image) == VIPS_INTERPRETATION_CMYK) return Layout::cmyk;
    switch (bands) {
        case 1: return Layout::grey;
        case 2: return Layout::grey_alpha;
        case 3: return Layout::rgb;
        default: return Layout::rgba;
    }
}

// The 16-bit sample reduced to 8 bits the way PIL's reader and convert("RGB") end up doing it.
template <Layout L>
inline std::uint8_t narrow16(std::uint16_t v) {
    if constexpr (L == Layout::grey) return static_cast<std::uint8_t>(std::min<std::uint16_t>(v, 255));
    else return static_cast<std::uint8_t>(v >> 8);
}

// PIL's cmyk2rgb: no colour management, ink scaled by the key's complement.
inline std::uint8_t cmyk_channel(int ink, int key_complement) {
    const int t = ink * key_complement + 128;
    return static_cast<std::uint8_t>(key_complement - (((t >> 8) + t) >> 8));
}

template <Layout L, typename Sample>
void convert_row(const Sample* in, int width, int bands, std::uint8_t* out) {
    for (int x = 0; x < width; ++x, in += bands, out += 3) {
        std::uint8_t s[4];
        constexpr int used = (L == Layout::grey || L == Layout::grey_alpha) ? 1 : (L == Layout::cmyk ? 4 : 3);
        for (int b = 0; b < used; ++b) {
            if constexpr (sizeof(Sample) == 1) s[b] = in[b];
            else s[b] = narrow16<L>(in[b]);
        }
        if constexpr (used == 1) {
            out[0] = out[1] = out[2] = s[0];
        } else if constexpr (L == Layout::cmyk) {
            const int nk = 255 - s[3];
            out[0] = cmyk_channel(s[0], nk);
            out[1] = cmyk_channel(s[1], nk);
            out[2] = cmyk_channel(s[2], nk);
        } else {
            out[0] = s[0];
            out[1] = s[1];
            out[2] = s[2];
        }
    }
}

using RowConverter = void (*)(const void* in, int width, int bands, std::uint8_t* out);

template <Layout L, typename Sample>
void convert_row_erased(const void* in, int width, int bands, std::uint8_t* out) {
    convert_row<L, Sample>(static_cast<const Sample*>(in), width, bands, out);
}

template <typename Sample>
RowConverter converter_for(Layout layout) {
    switch (layout) {
        case Layout::grey: return &convert_row_erased<Layout::grey, Sample>;
        case Layout::grey_alpha: return &convert_row_erased<Layout::grey_alpha, Sample>;
        case Layout::rgb: return &convert_row_erased<Layout::rgb, Sample>;
        case Layout::rgba: return &convert_row_erased<Layout::rgba, Sample>;
        case Layout::cmyk: return &convert_row_erased<Layout::cmyk, Sample>;
    }
    return nullptr;
}

// Paints the colour PIL would show into the pixels libvips left fully transparent.
void paint_hidden_pixels(const std::uint8_t* rgba_row, int width, const Rgb& colour, std::uint8_t* out) {
    for (int x = 0; x < width; ++x) {
        if (rgba_row[x * 4 + 3] == 0) std::memcpy(out + x * 3, colour.data(), 3);
    }
}

}  // namespace

struct RgbRowReader::State {
    std::filesystem::path path;
    Opened file;
    int min_short_side = 0;
    DecodeBudget::Hold hold;  // the memory of the pixels libvips keeps while they are read
    std::unique_ptr<JpegRowDecoder> jpeg;  // the direct road for common JPEGs; else libvips
    ImagePtr image;
    ImageKind kind = ImageKind::jpeg;
    RegionPtr region;
    int width = 0;
    int height = 0;
    int bands = 0;
    int next_row = 0;
    bool copy_rows = false;  // 8-bit RGB already: rows are copied as they are
    RowConverter convert = nullptr;
    std::optional<Rgb> hidden_colour;  // painted where a GIF is transparent
    std::vector<std::uint8_t> scratch;  // rows that need converting, or that are skipped

    State(const std::filesystem::path& name, int min_short) :
        path(name), file(open_for_reading(name)), min_short_side(min_short) {}
};

namespace {

// Opens the file through libvips; every format goes this way except what the direct JPEG road
// takes, and that road falls back here when it meets data it cannot decode.
void open_with_vips(RgbRowReader::State& state) {
    const std::filesystem::path& path = state.path;
    const int fd = state.file->descriptor();
    const std::optional<Rgb> hidden_colour = gif_hidden_colour(fd);
    const int min_short_side = state.min_short_side;
    LoadedImage loaded = load_checked(fd, path, [&](int width, int height) {
        return min_short_side > 0 ? jpeg_shrink_for(width, height, min_short_side) : 1;
    });
    state.image = std::move(loaded.image);
    state.kind = loaded.kind;
    state.hold = std::move(loaded.hold);
    VipsImage* image = state.image.get();
    state.width = vips_image_get_width(image);
    state.height = vips_image_get_height(image);
    if (state.width <= 0 || state.height <= 0) throw_decode_error(path, "image has no pixels");

    const Layout layout = layout_of(image);
    VipsBandFormat format = vips_image_get_format(image);
    if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT) {
        // Rare sample types (float, 32-bit, signed): clip to 8 bits as libvips casts.
        VipsImage* cast = nullptr;
        if (vips_cast(image, &cast, VIPS_FORMAT_UCHAR, nullptr) != 0) throw_vips_failure(path, state.kind);
        state.image.reset(cast);
        format = VIPS_FORMAT_UCHAR;
    }
    state.bands = vips_image_get_bands(state.image.get());
    state.copy_rows = layout == Layout::rgb && state.bands == 3 && format == VIPS_FORMAT_UCHAR;
    state.convert =
        format == VIPS_FORMAT_UCHAR ? converter_for<std::uint8_t>(layout) : converter_for<std::uint16_t>(layout);
    if (hidden_colour && format == VIPS_FORMAT_UCHAR && state.bands == 4 && layout == Layout::rgba) {
        state.hidden_colour = hidden_colour;
    }
    state.region.reset(vips_region_new(state.image.get()));
    if (!state.region) throw_vips_failure(path, state.kind);
}

// Rows from libvips, `rows` of them from the state's next row on.
void read_with_vips(RgbRowReader::State& s, std::uint8_t* out, int rows) {
    const std::size_t stride = static_cast<std::size_t>(s.width) * 3;
    // Regions are asked for modest strips: libvips decodes straight into them, and a strip fits in cache.
    for (int done = 0; done < rows;) {
        const VipsRect strip{0, s.next_row, s.width, std::min(kStripRows, rows - done)};
        if (vips_region_prepare(s.region.get(), &strip) != 0) throw_vips_failure(s.path, s.kind);
        for (int y = strip.top; y < strip.top + strip.height; ++y, ++done) {
            const auto* in = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(s.region.get(), 0, y));
            std::uint8_t* dst = out + static_cast<std::size_t>(done) * stride;
            if (s.copy_rows) {
                std::memcpy(dst, in, stride);
            } else {
                s.convert(in, s.width, s.bands, dst);
                if (s.hidden_colour) paint_hidden_pixels(in, s.width, *s.hidden_colour, dst);
            }
        }
        s.next_row += strip.height;
    }
}

// The direct JPEG road gave up: libvips takes over at the same row, decoding and dropping the rows
// already handed out (they are the same pixels), and reports the damage if it finds it too.
void switch_to_vips(RgbRowReader::State& s) {
    s.jpeg.reset();
    const int resume_at = s.next_row;
    const int width = s.width, height = s.height;
    open_with_vips(s);
    if (s.width != width || s.height != height) throw_decode_error(s.path, "image size changed while decoding");
    s.next_row = 0;
    s.scratch.resize(static_cast<std::size_t>(s.width) * 3 * kStripRows);
    while (s.next_row < resume_at) read_with_vips(s, s.scratch.data(), std::min(kStripRows, resume_at - s.next_row));
}

}  // namespace

RgbRowReader::RgbRowReader(const std::filesystem::path& path) : RgbRowReader(path, 0) {}

RgbRowReader::RgbRowReader(const std::filesystem::path& path, int min_short_side) {
    ensure_codecs();
    auto state = std::make_unique<State>(path, min_short_side);
    state->jpeg = JpegRowDecoder::open(state->file->descriptor(), [&](int width, int height) {
        check_dimensions(path, width, height);
        return min_short_side > 0 ? jpeg_shrink_for(width, height, min_short_side) : 1;
    });
    if (state->jpeg) {
        state->width = state->jpeg->width();
        state->height = state->jpeg->height();
        state->bands = state->jpeg->bands();
        state->copy_rows = state->bands == 3;
        state->convert = converter_for<std::uint8_t>(Layout::grey);
    } else {
        open_with_vips(*state);
    }
    state_ = std::move(state);
}

RgbRowReader::~RgbRowReader() = default;
RgbRowReader::RgbRowReader(RgbRowReader&&) noexcept = default;
RgbRowReader& RgbRowReader::operator=(RgbRowReader&&) noexcept = default;

int RgbRowReader::width() const noexcept { return state_->width; }
int RgbRowReader::height() const noexcept { return state_->height; }
int RgbRowReader::next_row() const noexcept { return state_->next_row; }

int RgbRowReader::read(std::uint8_t* out, int max_rows) {
    State& s = *state_;
    const int rows = std::min(max_rows, s.height - s.next_row);
    if (rows <= 0) return 0;
    if (s.jpeg) {
        try {
            if (s.copy_rows) {
                s.jpeg->read(out, rows);
            } else {
                s.scratch.resize(static_cast<std::size_t>(s.width) * rows);
                s.jpeg->read(s.scratch.data(), rows);
                const std::size_t stride = static_cast<std::size_t>(s.width) * 3;
                for (int y = 0; y < rows; ++y) {
                    s.convert(s.scratch.data() + static_cast<std::size_t>(y) * s.width, s.width, 1, out + y * stride);
                }
            }
            s.next_row += rows;
            return rows;
        } catch (const JpegDecoderGaveUp&) {
            switch_to_vips(s);
        }
    }
    read_with_vips(s, out, rows);
    return rows;
}

namespace {

std::string save_jpeg(VipsImage* image, int quality, const std::string& what) {
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_jpegsave_buffer(image, &buffer, &size, "Q", std::clamp(quality, 1, 100), nullptr) != 0) {
        throw ImageDecodeError("cannot encode " + what + " as JPEG: " + take_vips_error());
    }
    GMemoryPtr owned(buffer);
    return std::string(static_cast<const char*>(buffer), size);
}

// libvips reports per-tile failures and decoder chatter as GLib warnings on stderr; the
// exception that follows carries what matters (the decoder's complaint included, noted here), so
// the rest goes to the debug log.
void route_vips_messages(const gchar* /*domain*/, GLogLevelFlags level, const gchar* message, gpointer /*data*/) {
    const auto severity = (level & G_LOG_LEVEL_CRITICAL) != 0 || (level & G_LOG_LEVEL_ERROR) != 0
                              ? spdlog::level::warn
                              : spdlog::level::debug;
    if ((level & G_LOG_LEVEL_WARNING) != 0 && message != nullptr) note_vips_warning(message);
    logging::get("utils.image_codecs")->log(severity, "libvips: {}", message != nullptr ? message : "");
}

}  // namespace

void ensure_codecs() {
    if (g_codecs_ready.load(std::memory_order_acquire)) return;
    std::call_once(g_codecs_once, [] {
        // A no-op when something else in the process has started libvips already.
        if (vips_init("larkmoor") != 0) throw std::runtime_error("cannot start libvips: " + take_vips_error());
        // The operation cache would keep decoded files (and their descriptors) alive and could
        // hand back stale pixels for a file rewritten in place; an indexer never repeats a load.
        vips_cache_set_max(0);
        allow_only_our_loaders();
        g_log_set_handler("VIPS",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                                      G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_CRITICAL),
                          route_vips_messages, nullptr);
        g_heif_supported = heif_decoder::in_use() || vips_type_find("VipsOperation", "heifload") != 0;
        auto logger = logging::get("utils.image_codecs");
        if (g_heif_supported) {
            logger->info("HEIF/HEIC decoding enabled");
        } else {
            logger->warn("HEIF decoder not installed: HEIC/HEIF files cannot be indexed");
        }
        g_codecs_ready.store(true, std::memory_order_release);
    });
}

bool heif_supported() {
    ensure_codecs();
    return g_heif_supported;
}

RgbImage decode_rgb(const std::filesystem::path& path) {
    RgbRowReader reader(path);
    RgbImage result;
    result.width = reader.width();
    result.height = reader.height();
    result.pixels.resize(static_cast<std::size_t>(result.width) * result.height * 3);
    reader.read(result.pixels.data(), result.height);
    return result;
}

std::string encode_jpeg(const RgbImage& image, int quality) {
    ensure_codecs();
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
        throw std::invalid_argument("encode_jpeg: pixel buffer does not match the image size");
    }
    // libvips only reads the wrapped buffer, which outlives the image below.
    ImagePtr wrapped(vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), image.width,
                                                image.height, 3, VIPS_FORMAT_UCHAR));
    if (!wrapped) throw std::runtime_error("cannot wrap pixels for libvips: " + take_vips_error());
    return save_jpeg(wrapped.get(), quality, "pixels");
}

namespace {

// Upright pixels already; makes them 8-bit sRGB without transparency and encodes them.
std::string encode_for_display(ImagePtr image, const std::filesystem::path& path, int quality) {
    auto step = [&](auto&& operation) {
        VipsImage* next = nullptr;
        if (operation(image.get(), &next) != 0) throw_decode_error(path, take_vips_error());
        image.reset(next);
    };
    const VipsInterpretation interpretation = vips_image_get_interpretation(image.get());
    if (interpretation != VIPS_INTERPRETATION_sRGB && interpretation != VIPS_INTERPRETATION_B_W) {
        // CMYK through its ICC profile, 16-bit scaled properly: this copy is for people to look at.
        VipsImage* converted = nullptr;
        if (vips_colourspace(image.get(), &converted, VIPS_INTERPRETATION_sRGB, nullptr) == 0) {
            image.reset(converted);
        } else {
            vips_error_clear();  // no known route (multiband data): the cast below still makes it savable
        }
    }
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        step([](VipsImage* in, VipsImage** out) { return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr); });
    }
    if (vips_image_hasalpha(image.get())) {
        step([](VipsImage* in, VipsImage** out) {
            VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
            const int status = vips_flatten(in, out, "background", white, nullptr);
            vips_area_unref(VIPS_AREA(white));
            return status;
        });
    }
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string at -O3.
    std::string quoted = "'";
    quoted.append(paths::text(path)).append("'");
    return save_jpeg(image.get(), quality, quoted);
}

}  // namespace

std::string transcode_to_jpeg(const std::filesystem::path& path, int quality) {
    ensure_codecs();
    const Opened file = open_for_reading(path);
    return transcode_to_jpeg(file->descriptor(), path, quality);
}

std::string transcode_to_jpeg(int descriptor, const std::filesystem::path& path, int quality) {
    ensure_codecs();
    forget_vips_complaints();
    const ImageKind kind = sniffed_kind(descriptor, path);
    if (kind == ImageKind::heif && heif_decoder::in_use()) {
        LoadedImage loaded = decode_heif(descriptor, path);
        return encode_for_display(std::move(loaded.image), path, quality);
    }
    ImagePtr image;
    if (kind == ImageKind::bmp) {
        image = load_bmp(descriptor, path, false);
    } else {
        SourcePtr source = checked_source(descriptor, path, kind);
        image.reset(vips_image_new_from_source(source.get(), "", "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
        if (!image) throw_vips_failure(path, kind);
    }
    // Checked from the header, before any pixel is decoded.
    check_dimensions(path, vips_image_get_width(image.get()), vips_image_get_height(image.get()));
    const DecodeBudget::Hold hold = hold_pixels_of(path, image.get());
    VipsImage* upright = nullptr;
    if (vips_autorot(image.get(), &upright, nullptr) != 0) throw_decode_error(path, take_vips_error());
    image.reset();
    return encode_for_display(ImagePtr(upright), path, quality);
}

namespace {

// The JPEG reduction for a thumbnail: the largest of 2, 4 and 8 that keeps the picture at least
// the size of the box it is to fit.
int thumbnail_shrink(int width, int height, int max_width, int max_height) {
    const double scale = std::max(static_cast<double>(width) / std::max(max_width, 1),
                                  static_cast<double>(height) / std::max(max_height, 1));
    int shrink = 1;
    while (shrink < 8 && shrink * 2 <= scale) shrink *= 2;
    return shrink;
}

// The whole picture decoded into memory on this thread, every row in order to the last, as the
// indexer reads it. libvips' own threads may stop short of a loader's late complaint (a JPEG
// without its end marker) and would make a picture of what the indexer refuses; this memory is
// what load_checked holds.
ImagePtr decoded_here(const LoadedImage& loaded, const std::filesystem::path& path) {
    VipsImage* image = loaded.image.get();
    ImagePtr memory(vips_image_new_memory());
    if (!memory || vips_image_pipelinev(memory.get(), VIPS_DEMAND_STYLE_THINSTRIP, image, nullptr) != 0 ||
        vips_image_write_prepare(memory.get()) != 0) {
        throw_vips_failure(path, loaded.kind);
    }
    RegionPtr region(vips_region_new(image));
    if (!region) throw_vips_failure(path, loaded.kind);
    const int width = vips_image_get_width(image), height = vips_image_get_height(image);
    const std::size_t line = VIPS_IMAGE_SIZEOF_LINE(image);
    for (int top = 0; top < height; top += kStripRows) {
        const VipsRect strip{0, top, width, std::min(kStripRows, height - top)};
        if (vips_region_prepare(region.get(), &strip) != 0) throw_vips_failure(path, loaded.kind);
        for (int y = strip.top; y < strip.top + strip.height; ++y) {
            std::memcpy(VIPS_IMAGE_ADDR(memory.get(), 0, y), VIPS_REGION_ADDR(region.get(), 0, y), line);
        }
    }
    return memory;
}

std::string reduced_for_display(ImagePtr whole, const std::filesystem::path& path, int max_width, int max_height,
                                int quality) {
    VipsImage* reduced = nullptr;
    if (vips_thumbnail_image(whole.get(), &reduced, max_width, "height", max_height, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
        throw_decode_error(path, take_vips_error());
    }
    whole.reset();
    return encode_for_display(ImagePtr(reduced), path, quality);
}

}  // namespace

std::string thumbnail_jpeg(const std::filesystem::path& path, int max_width, int max_height, int quality) {
    ensure_codecs();
    const Opened file = open_for_reading(path);
    // Decoded as the indexer decodes (the same checks, the same loader, every row), so that what
    // the indexer refuses gets no thumbnail either, and for the same reason. A JPEG shrinks while
    // it loads, as far as the thumbnail's size allows.
    LoadedImage loaded = load_checked(file->descriptor(), path, [&](int width, int height) {
        return thumbnail_shrink(width, height, max_width, max_height);
    });
    ImagePtr whole = loaded.in_memory ? std::move(loaded.image) : decoded_here(loaded, path);
    loaded.image.reset();
    // The orientation tag is applied as the picture is reduced.
    return reduced_for_display(std::move(whole), path, max_width, max_height, quality);
}

namespace {

// A text field libvips made of an EXIF tag: the tag's value, before the " (value, type, ...)"
// description libvips appends; "" when the image has no such field.
std::string exif_field(VipsImage* image, const char* name) {
    if (vips_image_get_typeof(image, name) == 0) return "";
    const char* value = nullptr;
    if (vips_image_get_string(image, name, &value) != 0 || value == nullptr) {
        vips_error_clear();
        return "";
    }
    std::string text = value;
    if (const auto cut = text.find(" ("); cut != std::string::npos) text.resize(cut);
    return text;
}

}  // namespace

PhotoFacts read_photo_facts(const std::filesystem::path& path) {
    ensure_codecs();
    const Opened file = open_for_reading(path);
    // Opened for sequential reading: libvips reads the header, no pixel is decoded.
    const LoadedImage loaded = load_image(file->descriptor(), path, [](int, int) { return 1; });
    VipsImage* image = loaded.image.get();
    PhotoFacts facts;
    facts.width = loaded.full_width;
    facts.height = loaded.full_height;
    int orientation = 1;
    if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) != 0 &&
        vips_image_get_int(image, VIPS_META_ORIENTATION, &orientation) != 0) {
        vips_error_clear();
        orientation = 1;
    }
    // 5 to 8 turn the picture a quarter (with or without a mirror): shown upright, it is the other way round.
    if (orientation >= 5 && orientation <= 8) std::swap(facts.width, facts.height);
    facts.date_time_original = exif_field(image, "exif-ifd2-DateTimeOriginal");
    facts.offset_time_original = exif_field(image, "exif-ifd2-OffsetTimeOriginal");
    return facts;
}

}  // namespace larkmoor::image_codecs
