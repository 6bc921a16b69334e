#include "embed/jpeg_row_decoder.h"

#include "platform/descriptor.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace larkmoor::image_codecs {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Rows asked of libjpeg per call.
constexpr int kRowsPerCall = 4;

// libjpeg reports failure by calling error_exit, which must not return: it jumps back to the
// guarded call. Only trivially destructible frames lie between the jump and its target.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

extern "C" void jump_on_error(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Warnings pass silently, as with the general path, except running out of data: a truncated
// file is an error there.
extern "C" void jump_on_truncation(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) jump_on_error(info);
}

// Reads the file with pread from offset 0 in chunks, leaving the descriptor's offset alone.
struct FileSource {
    jpeg_source_mgr pub;
    int fd;
    std::uint64_t offset;
    JOCTET* buffer;
};

extern "C" void source_init(j_decompress_ptr) {}
extern "C" void source_term(j_decompress_ptr) {}

extern "C" boolean source_fill(j_decompress_ptr info) {
    auto* src = reinterpret_cast<FileSource*>(info->src);
    const std::int64_t got = descriptor::read_at(src->fd, src->offset, src->buffer, kReadChunk);
    if (got <= 0) {
        // libjpeg's own sources end a short file with a fake end-of-image marker and a warning.
        WARNMS(info, JWRN_JPEG_EOF);
        static const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
        src->pub.next_input_byte = kEndOfImage;
        src->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    src->offset += static_cast<std::uint64_t>(got);
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = static_cast<std::size_t>(got);
    return TRUE;
}

extern "C" void source_skip(j_decompress_ptr info, long count) {
    auto* src = reinterpret_cast<FileSource*>(info->src);
    if (count <= 0) return;
    auto remaining = static_cast<std::size_t>(count);
    if (remaining <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += remaining;
        src->pub.bytes_in_buffer -= remaining;
        return;
    }
    remaining -= src->pub.bytes_in_buffer;
    src->offset += remaining;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
}

}  // namespace

struct JpegRowDecoder::State {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    FileSource source{};
    std::vector<JOCTET> buffer = std::vector<JOCTET>(kReadChunk);
    bool created = false;
    bool finished = false;
    int rows_done = 0;
    std::vector<JOCTET> wide_rows;  // rows as libjpeg writes them, when they differ from ours

    ~State() {
        if (created) jpeg_destroy_decompress(&info);
    }

    // Runs one libjpeg step; false when libjpeg failed inside it.
    template <typename Step>
    bool guarded(Step step) {
        if (setjmp(errors.jump) != 0) return false;
        step();
        return true;
    }
};

namespace {

bool looks_like_jpeg(int fd) {
    unsigned char magic[3];
    const std::int64_t got = descriptor::read_at(fd, 0, magic, sizeof magic);
    return got == static_cast<std::int64_t>(sizeof magic) && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
}

std::unique_ptr<JpegRowDecoder::State> open_header(int fd) {
    if (!looks_like_jpeg(fd)) return nullptr;
    auto state = std::make_unique<JpegRowDecoder::State>();
    JpegRowDecoder::State& s = *state;
    s.info.err = jpeg_std_error(&s.errors.pub);
    s.errors.pub.error_exit = jump_on_error;
    s.errors.pub.emit_message = jump_on_truncation;
    if (!s.guarded([&] { jpeg_create_decompress(&s.info); })) return nullptr;
    s.created = true;
    s.source.pub.init_source = source_init;
    s.source.pub.fill_input_buffer = source_fill;
    s.source.pub.skip_input_data = source_skip;
    s.source.pub.resync_to_restart = jpeg_resync_to_restart;
    s.source.pub.term_source = source_term;
    s.source.fd = fd;
    s.source.buffer = s.buffer.data();
    s.info.src = &s.source.pub;
    if (!s.guarded([&] { jpeg_read_header(&s.info, TRUE); })) return nullptr;
    const bool grey = s.info.jpeg_color_space == JCS_GRAYSCALE && s.info.num_components == 1;
    const bool colour = (s.info.jpeg_color_space == JCS_YCbCr || s.info.jpeg_color_space == JCS_RGB) &&
                        s.info.num_components == 3;
    if (!grey && !colour) return nullptr;
    return state;
}

}  // namespace

std::unique_ptr<JpegRowDecoder> JpegRowDecoder::open(int fd, const std::function<int(int, int)>& shrink_for) {
    auto state = open_header(fd);
    if (!state) return nullptr;
    std::unique_ptr<JpegRowDecoder> decoder(new JpegRowDecoder(std::move(state)));
    if (!decoder->start(shrink_for(decoder->full_width_, decoder->full_height_))) return nullptr;
    return decoder;
}

JpegRowDecoder::JpegRowDecoder(std::unique_ptr<State> state)
    : state_(std::move(state)),
      full_width_(static_cast<int>(state_->info.image_width)),
      full_height_(static_cast<int>(state_->info.image_height)) {}

JpegRowDecoder::~JpegRowDecoder() = default;

bool JpegRowDecoder::start(int shrink) {
    State& s = *state_;
    s.info.scale_num = 1;
    s.info.scale_denom = static_cast<unsigned>(shrink);
    s.info.out_color_space = s.info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    if (!s.guarded([&] { jpeg_start_decompress(&s.info); })) return false;
    bands_ = s.info.output_components;
    // libjpeg rounds a scaled size up and makes a pixel of the part-block at the edge; libvips
    // keeps whole ones only, and so do we.
    width_ = shrink > 1 ? std::max(1, full_width_ / shrink) : static_cast<int>(s.info.output_width);
    height_ = shrink > 1 ? std::max(1, full_height_ / shrink) : static_cast<int>(s.info.output_height);
    if (width_ <= 0 || height_ <= 0 || (bands_ != 1 && bands_ != 3)) return false;
    if (width_ > static_cast<int>(s.info.output_width) || height_ > static_cast<int>(s.info.output_height)) return false;
    narrowed_ = width_ != static_cast<int>(s.info.output_width);
    if (narrowed_ || height_ != static_cast<int>(s.info.output_height)) {
        s.wide_rows.resize(static_cast<std::size_t>(s.info.output_width) * bands_ * kRowsPerCall);
    }
    return true;
}

int JpegRowDecoder::read(std::uint8_t* out, int max_rows) {
    State& s = *state_;
    const int rows = std::min(max_rows, height_ - next_row_);
    if (rows <= 0) return 0;
    const std::size_t stride = static_cast<std::size_t>(width_) * bands_;
    const std::size_t wide_stride = static_cast<std::size_t>(s.info.output_width) * bands_;
    // The count lives in the state, not in a local, so that it is sound after a jump.
    s.rows_done = 0;
    const bool ok = s.guarded([&] {
        while (s.rows_done < rows) {
            JSAMPROW row[kRowsPerCall];
            const int ask = std::min(rows - s.rows_done, kRowsPerCall);
            for (int i = 0; i < ask; ++i) {
                row[i] = narrowed_ ? s.wide_rows.data() + i * wide_stride
                                  : out + static_cast<std::size_t>(s.rows_done + i) * stride;
            }
            const auto got = static_cast<int>(jpeg_read_scanlines(&s.info, row, static_cast<JDIMENSION>(ask)));
            if (got == 0) return;  // cannot happen with a source that never suspends; never spin
            if (narrowed_) {
                for (int i = 0; i < got; ++i) {
                    std::memcpy(out + static_cast<std::size_t>(s.rows_done + i) * stride, row[i], stride);
                }
            }
            s.rows_done += got;
        }
        if (next_row_ + rows < height_) return;
        // The rest is read too (a part-block row, the end marker), so that a file cut short after
        // its last row still fails.
        while (s.info.output_scanline < s.info.output_height) {
            JSAMPROW row = s.wide_rows.data();
            if (jpeg_read_scanlines(&s.info, &row, 1) == 0) return;
        }
        jpeg_finish_decompress(&s.info);
        s.finished = true;
    });
    const bool complete = s.rows_done == rows && (next_row_ + rows < height_ || s.finished);
    if (!ok || !complete) throw JpegDecoderGaveUp("JPEG data could not be decoded here");
    next_row_ += rows;
    return rows;
}

}  // namespace larkmoor::image_codecs
