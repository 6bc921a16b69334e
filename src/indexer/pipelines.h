#pragma once
// The per-type indexing pipelines the worker dispatches to. Each sets the row to "indexed" when
// it succeeds and raises IndexingError with a failure code when it knows what went wrong.
#include <cstdint>
#include <string>

namespace larkmoor::indexer {

void _index_image(std::int64_t media_id, const std::string& file_path);
void _index_video(std::int64_t media_id, const std::string& file_path);

}  // namespace larkmoor::indexer
