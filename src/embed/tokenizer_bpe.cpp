/*
 * Loads a vocabulary and ranked merges from JSON, then encodes one word at a time into ids. The
 * constructor reads the vocabulary, prefix and suffix before the merges, because add_merge looks
 * tokens up and strips the prefix. Encoding runs from tokenize through the word cache to
 * merge_word, which keeps the symbols as a linked list inside a vector and joins pairs in the
 * order a priority queue gives them. The cache is the only member that encoding changes.
 */
#include "embed/tokenizer_bpe.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <queue>

#include "embed/tokenizer_errors.h"
#include "embed/tokenizer_unicode.h"

namespace larkmoor::tokenizer {
namespace {

constexpr std::size_t kCacheCapacity = 10000;

// A missing key and an explicit null both give the empty string, which callers treat as "not set".
std::string optional_string(const nlohmann::json& definition, const char* key) {
    auto it = definition.find(key);
    return it == definition.end() || it->is_null() ? std::string() : it->get<std::string>();
}

bool optional_flag(const nlohmann::json& definition, const char* key) {
    auto it = definition.find(key);
    return it != definition.end() && !it->is_null() && it->get<bool>();
}

// Packs the two ids into one map key, left id in the upper half: (5, 7) becomes 5 * 2^32 + 7 =
// 21474836487. Order matters, so (7, 5) is a different key.
uint64_t pair_key(int64_t left, int64_t right) {
    return (static_cast<uint64_t>(left) << 32) | static_cast<uint32_t>(right);
}

// One symbol of a word being merged; merged-away symbols keep length 0.
struct Symbol {
    int64_t id;
    // Links are indexes into the symbol vector, with -1 for no neighbour.
    std::ptrdiff_t prev;
    std::ptrdiff_t next;
    // Counts bytes of the input word, without any added prefix or suffix.
    std::size_t length;
};

// A proposed merge of the symbol at `position` with the right neighbour it had when queued.
// `new_id` is kept so that a later pop can tell whether that pair is still there.
struct Candidate {
    uint32_t rank;
    std::size_t position;
    int64_t new_id;
    // The queue pops the lowest rank first, and the leftmost pair among equal ranks.
    bool operator<(const Candidate& other) const {
        // std::priority_queue pops its greatest element, so both comparisons are reversed: rank 3
        // counts as less than rank 1.
        return rank != other.rank ? rank > other.rank : position > other.position;
    }
};

}  // namespace

BpeModel::BpeModel(const nlohmann::json& definition) : cache_(std::make_unique<WordCache>(kCacheCapacity)) {
    // Null and 0.0 both mean that no merge is ever skipped, so they are accepted.
    if (auto it = definition.find("dropout"); it != definition.end() && !it->is_null() && it->get<double>() != 0.0) {
        throw TokenizerLoadError("Unsupported BPE option: dropout " + it->dump());
    }
    if (optional_flag(definition, "byte_fallback")) throw TokenizerLoadError("Unsupported BPE option: byte_fallback");

    const auto& vocab = definition.at("vocab");
    vocab_.reserve(vocab.size());
    for (const auto& [token, id] : vocab.items()) {
        const auto value = id.get<int64_t>();
        // pair_key keeps just 32 bits of each id; a larger or negative id could share a key with
        // another pair.
        if (value < 0 || value > UINT32_MAX) throw TokenizerLoadError("BPE token id out of range: " + token);
        vocab_.emplace(token, value);
    }

    continuing_subword_prefix_ = optional_string(definition, "continuing_subword_prefix");
    end_of_word_suffix_ = optional_string(definition, "end_of_word_suffix");
    fuse_unk_ = optional_flag(definition, "fuse_unk");
    ignore_merges_ = optional_flag(definition, "ignore_merges");
    // Without an unknown token unk_id_ stays empty, and merge_word relies on that to drop
    // characters it can't find.
    if (auto unk = optional_string(definition, "unk_token"); !unk.empty()) {
        unk_id_ = token_to_id(unk);
        if (!unk_id_) throw TokenizerLoadError("BPE unk_token is not in the vocabulary: " + unk);
    }
    load_merges(definition.at("merges"));
}

void BpeModel::load_merges(const nlohmann::json& merges) {
    if (!merges.is_array()) throw TokenizerLoadError("BPE merges must be a list");
    merges_.reserve(merges.size());
    // Counts merges, not list entries: a version line is skipped without using up a rank.
    uint32_t rank = 0;
    for (const auto& merge : merges) {
        if (merge.is_string()) {
            // The older "left right" form; exactly one space separates the two halves.
            const auto& line = merge.get_ref<const std::string&>();
            if (line.starts_with("#version")) continue;
            const auto space = line.find(' ');
            // With a second space the split point would be ambiguous. The array form below has no
            // such limit, so it can name tokens that contain spaces.
            if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
                throw TokenizerLoadError("Malformed BPE merge " + std::to_string(rank + 1) + ": '" + line + "'");
            }
            add_merge(line.substr(0, space), line.substr(space + 1), rank);
        } else if (merge.is_array() && merge.size() == 2) {
            add_merge(merge[0].get_ref<const std::string&>(), merge[1].get_ref<const std::string&>(), rank);
        } else {
            throw TokenizerLoadError("Malformed BPE merge " + std::to_string(rank + 1) + ": " + merge.dump());
        }
        ++rank;
    }
}

void BpeModel::add_merge(const std::string& left, const std::string& right, uint32_t rank) {
    auto id_of = [this](std::string_view token) {
        auto id = token_to_id(token);
        if (!id) throw TokenizerLoadError("BPE merge token is not in the vocabulary: " + std::string(token));
        return *id;
    };
    // The right half carries the continuing prefix, which the merged token has only once.
    const std::size_t strip = std::min(continuing_subword_prefix_.size(), right.size());
    std::string merged;
    merged.reserve(left.size() + right.size());
    // With the prefix "##", "un" and "##able" give "unable". The cap on `strip` matters because
    // append throws when the offset lies past the end of `right`.
    merged.append(left).append(right, strip);
    // A repeated pair takes its last rank, as the reference loader does.
    const int64_t left_id = id_of(left);
    const int64_t right_id = id_of(right);
    merges_.insert_or_assign(pair_key(left_id, right_id), MergeTarget{rank, id_of(merged)});
}

std::optional<int64_t> BpeModel::token_to_id(std::string_view token) const {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

// The pointer leads into merges_, which doesn't change after loading, so it stays valid during
// encoding.
const BpeModel::MergeTarget* BpeModel::find_merge(int64_t left, int64_t right) const {
    auto it = merges_.find(pair_key(left, right));
    return it == merges_.end() ? nullptr : &it->second;
}

void BpeModel::tokenize(std::string_view word, std::vector<int64_t>& out) const {
    if (word.empty()) return;
    // The whole word is looked up as it stands, without prefix or suffix; if it isn't a token, the
    // normal merging below still runs.
    if (ignore_merges_) {
        if (auto id = token_to_id(word)) {
            out.push_back(*id);
            return;
        }
    }
    auto ids = cache_->find(word);
    if (!ids) {
        // Threads that miss on the same word at once may each merge it. They get equal results,
        // since merge_word depends only on the word and the loaded tables.
        ids = merge_word(word);
        cache_->insert(word, *ids);
    }
    out.insert(out.end(), ids->begin(), ids->end());
}

// Works in two phases: characters become symbols, then queued pairs are joined. Each merge removes
// one symbol and queues at most two new pairs, so the work grows roughly as n log n instead of
// rescanning the word after each merge.
std::vector<int64_t> BpeModel::merge_word(std::string_view word) const {
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    auto add_symbol = [&symbols](int64_t id, std::size_t length) {
        const auto index = static_cast<std::ptrdiff_t>(symbols.size());
        if (!symbols.empty()) symbols.back().next = index;
        symbols.push_back({id, index - 1, -1, length});
    };

    // One symbol per character; characters outside the vocabulary become the unknown token
    // (one per character, or one per run when fuse_unk is set) or vanish when there is none.
    std::optional<std::pair<int64_t, std::size_t>> pending_unk;
    std::string piece;
    for (std::size_t pos = 0; pos < word.size();) {
        // The cap keeps a multi-byte character cut off at the end of the word from reading past
        // it.
        const std::size_t length =
            std::min(unicode::char_length(static_cast<unsigned char>(word[pos])), word.size() - pos);
        piece.clear();
        // With prefix "##" and suffix "</w>", "abc" is looked up as "a", "##b" and "##c</w>". A
        // one-character word gets the suffix but no prefix.
        if (pos != 0) piece += continuing_subword_prefix_;
        piece.append(word.substr(pos, length));
        if (pos + length == word.size()) piece += end_of_word_suffix_;
        pos += length;

        if (auto id = token_to_id(piece)) {
            // The held-back unknown symbol has to go in first, or the ids would leave text order.
            if (pending_unk) {
                add_symbol(pending_unk->first, pending_unk->second);
                pending_unk.reset();
            }
            add_symbol(*id, length);
        } else if (unk_id_) {
            // Two unknown characters of three bytes each become one symbol of length 6 when fused,
            // otherwise two of length 3.
            if (pending_unk && fuse_unk_) {
                pending_unk->second += length;
            } else {
                if (pending_unk) add_symbol(pending_unk->first, pending_unk->second);
                pending_unk.emplace(*unk_id_, length);
            }
        }
    }
    if (pending_unk) add_symbol(pending_unk->first, pending_unk->second);

    std::priority_queue<Candidate> queue;
    // Written as i + 1 < size because size() - 1 would wrap around when there are no symbols.
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        if (const auto* m = find_merge(symbols[i].id, symbols[i + 1].id)) queue.push({m->rank, i, m->id});
    }
    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        Symbol& current = symbols[top.position];
        if (current.length == 0 || current.next == -1) continue;
        const auto next_index = static_cast<std::size_t>(current.next);
        const Symbol right = symbols[next_index];
        // Entries go stale once either side has merged with something else.
        const auto* still = find_merge(current.id, right.id);
        // Dropping a stale entry loses nothing, because the merge that changed the pair queued its
        // own candidates.
        if (still == nullptr || still->id != top.new_id) continue;

        // The left slot takes over the merged symbol. For a, b, c in slots 0 to 2, joining a and b
        // leaves slot 0 with length 2 and next 2, slot 1 with length 0, and slot 2 with prev 0.
        current.id = top.new_id;
        current.length += right.length;
        current.next = right.next;
        symbols[next_index].length = 0;
        if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::ptrdiff_t>(top.position);

        // Only the pairs touching the merged symbol have changed, so looking left and right is
        // enough.
        if (current.prev >= 0) {
            const auto prev_index = static_cast<std::size_t>(current.prev);
            if (const auto* m = find_merge(symbols[prev_index].id, current.id)) queue.push({m->rank, prev_index, m->id});
        }
        if (current.next >= 0) {
            if (const auto* m = find_merge(current.id, symbols[static_cast<std::size_t>(current.next)].id)) {
                queue.push({m->rank, top.position, m->id});
            }
        }
    }

    std::vector<int64_t> ids;
    // Merges keep the left slot, so vector order is still text order.
    for (const auto& s : symbols) {
        if (s.length != 0) ids.push_back(s.id);
    }
    return ids;
}

}  // namespace larkmoor::tokenizer
