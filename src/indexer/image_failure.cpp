/*
 * Wraps a decoder's exception in the indexer's own error type, keeping its message as the detail.
 */
#include "indexer/image_failure.h"

#include "indexer/error_codes.h"

#include <string>

namespace larkmoor::indexer {

IndexingError image_decode_failure(const std::exception& e) {
    return IndexingError(error_codes::IMAGE_DECODE_FAILED, std::string("Could not read image: ") + e.what());
}

}  // namespace larkmoor::indexer
