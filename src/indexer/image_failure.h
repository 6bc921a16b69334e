#pragma once
// How a picture that cannot be decoded is refused: the code and detail the indexer records on its
// media row, and the same wherever else that picture is refused (its thumbnail), so that the one
// decision on a file reads the same everywhere.
#include "indexer/indexing_error.h"

#include <exception>

namespace larkmoor::indexer {

// IMAGE_DECODE_FAILED with "Could not read image: {what the decoder said}".
IndexingError image_decode_failure(const std::exception& e);

}  // namespace larkmoor::indexer
