#pragma once
// libvips sources over descriptors of ours.
#include "embed/vips_handles.h"

namespace larkmoor::image_codecs {

// A source that reads `fd` (left open; it must outlive the source) from its start. Where libvips
// can use the descriptor itself it does; elsewhere (another C runtime) it reads through us.
// Null with the libvips error set on failure.
SourcePtr source_for_descriptor(int fd);

}  // namespace larkmoor::image_codecs
