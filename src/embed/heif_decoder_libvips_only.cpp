// Builds whose libvips decodes HEIF itself.
#include "embed/heif_decoder.h"

namespace larkmoor::image_codecs::heif_decoder {

bool in_use() { return false; }

ImagePtr decode(int, const BeforePixels&) {
    vips_error("heif", "%s", "HEIF is decoded by libvips in this build");
    return nullptr;
}

}  // namespace larkmoor::image_codecs::heif_decoder
