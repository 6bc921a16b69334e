// Videos are indexed one frame per second; until that pipeline is in this build, a video fails
// with a clear reason instead of staying in "indexing".
#include "indexer/error_codes.h"
#include "indexer/indexing_error.h"
#include "indexer/pipelines.h"

namespace larkmoor::indexer {

void _index_video(std::int64_t /*media_id*/, const std::string& /*file_path*/) {
    throw IndexingError(error_codes::UNKNOWN, "Video indexing is not available in this build");
}

}  // namespace larkmoor::indexer
