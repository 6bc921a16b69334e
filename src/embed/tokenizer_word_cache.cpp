/*
 * Hashes each word to one shard and locks only that shard while its map is read or changed.
 * Entries are never evicted or replaced.
 */
#include "embed/tokenizer_word_cache.h"

namespace larkmoor::tokenizer {

// Rounded up per shard: a capacity of 100 gives 7 each, 112 in all, and 0 stores nothing.
WordCache::WordCache(std::size_t capacity) : shard_capacity_((capacity + kShards - 1) / kShards) {}

const WordCache::Shard& WordCache::shard_for(std::string_view word) const {
    return shards_[StringHash{}(word) % kShards];
}

WordCache::Shard& WordCache::shard_for(std::string_view word) { return shards_[StringHash{}(word) % kShards]; }

std::optional<std::vector<int64_t>> WordCache::find(std::string_view word) const {
    const Shard& shard = shard_for(word);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(word);
    if (it == shard.entries.end()) return std::nullopt;
    // Copied while the lock is held, so the caller needs no lock afterwards.
    return it->second;
}

void WordCache::insert(std::string_view word, const std::vector<int64_t>& ids) {
    Shard& shard = shard_for(word);
    std::lock_guard lock(shard.mutex);
    // A full shard refuses new words even while others have room.
    if (shard.entries.size() >= shard_capacity_) return;
    shard.entries.try_emplace(std::string(word), ids);
}

}  // namespace larkmoor::tokenizer
