#include "embed/vips_loaders.h"

#include <vips/vips.h>

#include <initializer_list>

namespace larkmoor::image_codecs {

void allow_only_our_loaders() {
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    // Each name covers its file, buffer and source variants; names a build lacks change nothing.
    for (const char* loader : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif", "VipsForeignLoadGif",
                               "VipsForeignLoadWebp", "VipsForeignLoadHeif", "VipsForeignLoadTiff", "VipsForeignLoadMagickBuffer"}) {
        vips_operation_block_set(loader, FALSE);
    }
}

}  // namespace larkmoor::image_codecs
