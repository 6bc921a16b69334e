#pragma once
// The "model" section of tokenizer.json when its type is BPE: a vocabulary plus ranked merges
// that join neighbouring symbols of a word until no ranked pair is left.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embed/tokenizer_string_hash.h"
#include "embed/tokenizer_word_cache.h"

namespace larkmoor::tokenizer {

class BpeModel {
public:
    // Throws TokenizerLoadError for a malformed model, options this layer does not implement
    // (dropout, byte_fallback) or merges naming tokens outside the vocabulary.
    explicit BpeModel(const nlohmann::json& definition);

    // Appends the ids of `word` to `out`. Safe to call from many threads at once.
    void tokenize(std::string_view word, std::vector<int64_t>& out) const;

    std::optional<int64_t> token_to_id(std::string_view token) const;

private:
    struct MergeTarget {
        uint32_t rank;
        int64_t id;
    };
    using Vocab = std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>>;

    void load_merges(const nlohmann::json& merges);
    void add_merge(const std::string& left, const std::string& right, uint32_t rank);
    const MergeTarget* find_merge(int64_t left, int64_t right) const;
    std::vector<int64_t> merge_word(std::string_view word) const;

    Vocab vocab_;
    std::unordered_map<uint64_t, MergeTarget> merges_;
    std::string continuing_subword_prefix_;
    std::string end_of_word_suffix_;
    std::optional<int64_t> unk_id_;
    bool fuse_unk_ = false;
    bool ignore_merges_ = false;
    std::unique_ptr<WordCache> cache_;
};

}  // namespace larkmoor::tokenizer
