/*
 * Gives libvips a source over a descriptor in one of two ways: libvips reads the descriptor
 * itself, or a custom source calls back into `on_read` and `on_seek`, which share a `Reader`
 * holding the current position.
 */
#include "embed/vips_source.h"

#include "platform/descriptor.h"

#include <cerrno>
#include <cstdio>

namespace larkmoor::image_codecs {
namespace {

struct Reader {
    int fd;
    std::int64_t position = 0;
};

gint64 on_read(VipsSourceCustom*, void* buffer, gint64 length, gpointer data) {
    auto* reader = static_cast<Reader*>(data);
    const std::int64_t got =
        descriptor::read_at(reader->fd, static_cast<std::uint64_t>(reader->position), buffer, static_cast<std::size_t>(length));
    // Zero and negative results go back to libvips as they are and leave the position unchanged.
    if (got > 0) reader->position += got;
    return got;
}

gint64 on_seek(VipsSourceCustom*, gint64 offset, int whence, gpointer data) {
    auto* reader = static_cast<Reader*>(data);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = reader->position;
    if (whence == SEEK_END) {
        base = descriptor::size(reader->fd);
        if (base < 0) return -1;
    }
    // Refused before the position changes. With 100 bytes, an offset of -8 from the end gives 92.
    if (base + offset < 0) return -1;
    reader->position = base + offset;
    return reader->position;
}

}  // namespace

SourcePtr source_for_descriptor(int fd) {
    if (descriptor::shared_with_libraries()) {
        if (!descriptor::rewind(fd)) {
            vips_error("source", "cannot rewind: %s", g_strerror(errno));
            return nullptr;
        }
        return SourcePtr(vips_source_new_from_descriptor(fd));
    }
    VipsSourceCustom* custom = vips_source_custom_new();
    if (!custom) return nullptr;
    auto* reader = new Reader{fd};
    // The "read" connection owns the reader and deletes it when its closure goes away. The "seek"
    // connection only borrows it; a second deleter would free it twice.
    g_signal_connect_data(custom, "read", G_CALLBACK(on_read), reader,
                          [](gpointer data, GClosure*) { delete static_cast<Reader*>(data); }, GConnectFlags(0));
    g_signal_connect(custom, "seek", G_CALLBACK(on_seek), reader);
    return SourcePtr(VIPS_SOURCE(custom));
}

}  // namespace larkmoor::image_codecs
