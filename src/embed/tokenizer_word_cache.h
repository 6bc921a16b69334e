#pragma once
// Word → token ids, shared by every thread that encodes. Split into shards, each behind its own
// mutex, so concurrent encodes rarely wait on each other.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embed/tokenizer_string_hash.h"

namespace larkmoor::tokenizer {

class WordCache {
public:
    // Holds at most about `capacity` words; once full, new words are simply not remembered.
    explicit WordCache(std::size_t capacity);

    std::optional<std::vector<int64_t>> find(std::string_view word) const;
    void insert(std::string_view word, const std::vector<int64_t>& ids);

private:
    static constexpr std::size_t kShards = 16;
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, std::vector<int64_t>, StringHash, std::equal_to<>> entries;
    };
    const Shard& shard_for(std::string_view word) const;
    Shard& shard_for(std::string_view word);

    std::size_t shard_capacity_;
    std::array<Shard, kShards> shards_;
};

}  // namespace larkmoor::tokenizer
