#pragma once
// Media whose indexing met a full disk go back on the queue by themselves once space is back
// (see space_watch.h), also when the full disk kept their failure from being recorded.
#include <cstdint>

namespace larkmoor::indexer {

// Remembers `media_id` until space is back; then puts it back to `pending` and on the queue.
void requeue_when_space_returns(std::int64_t media_id);

}  // namespace larkmoor::indexer
