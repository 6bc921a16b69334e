#pragma once
// The frame_embeddings table, outside the vector cache. Deleting through here leaves the cache
// untouched; code that must keep search in step uses vector_store's deletions instead.
#include <cstdint>

namespace larkmoor::dao {

// Removes every vector of one media; returns the number of rows removed.
int delete_embeddings_for_media(std::int64_t media_file_id);

}  // namespace larkmoor::dao
