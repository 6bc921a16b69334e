/*
 * Recognises HEIF files by the path's last suffix alone, lower-cased first so that .HEIC matches;
 * content is never read.
 */
#include "embed/heif_decoder.h"

#include "core/text.h"
#include "platform/paths.h"

namespace larkmoor::image_codecs::heif_decoder {

bool is_heif_name(const std::filesystem::path& path) {
    const std::string suffix = text::ascii_lower(paths::text(path.extension()));
    return suffix == ".heic" || suffix == ".heif" || suffix == ".hif";
}

}  // namespace larkmoor::image_codecs::heif_decoder
