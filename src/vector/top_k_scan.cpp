#include "vector/top_k_scan.h"

#include "vector/scan_pool.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace larkmoor::vector_store {
namespace {

// Scores are made a block at a time into a buffer that stays in L1.
constexpr std::size_t kScoreBlock = 256;
// Rows of a plain matrix per piece of work: 8 MB.
constexpr std::size_t kPieceRows = 4096;

struct Entry {
    float key;  // the score, with NaN ranked below everything
    float score;
    std::int64_t id;  // ranks equal keys: the smaller first
    std::uint64_t row;
};

float rank_key(float score) {
    return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

bool better(const Entry& a, const Entry& b) {
    return a.key > b.key || (a.key == b.key && a.id < b.id);
}

// Keeps the k best seen so far in a heap whose top is the worst of them, so most scores are
// turned away with one comparison. `heap` has room for k entries already.
class Selection {
public:
    Selection(std::vector<Entry>& heap, std::size_t k) : heap_(heap), k_(k) {}

    // Whether a row with this score may be among the best; a tie with the worst kept is settled
    // by add(), which sees the id.
    bool wanted(float score) const { return heap_.size() < k_ || !(score < heap_.front().key); }
    void add(float score, std::int64_t id, std::uint64_t row) {
        const Entry entry{rank_key(score), score, id, row};
        if (heap_.size() < k_) {
            heap_.push_back(entry);
            std::push_heap(heap_.begin(), heap_.end(), better);
        } else if (better(entry, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), better);
            heap_.back() = entry;
            std::push_heap(heap_.begin(), heap_.end(), better);
        }
    }

private:
    std::vector<Entry>& heap_;
    std::size_t k_;
};

std::int64_t id_of(const ScanSegment& s, std::size_t i) {
    return s.ids ? s.ids[i] : static_cast<std::int64_t>(s.first_row + i);
}

bool counts(const ScanSegment& s, std::size_t i, const ScanFilter& filter) {
    if (filter.excluded_media_id && s.media_ids[i] == *filter.excluded_media_id) return false;
    return !s.removed_at || s.removed_at[i].load(std::memory_order_relaxed) > filter.version;
}

void scan_segment(const ScanSegment& s, const float* query, const ScanFilter& filter, Selection& best) {
    float scores[kScoreBlock];
    if (filter.media_file_id) {
        // One pass over the media ids picks the candidates; only those are scored.
        std::uint32_t rows[kScoreBlock];
        for (std::size_t begin = 0; begin < s.rows; begin += kScoreBlock) {
            const std::size_t end = std::min(s.rows, begin + kScoreBlock);
            std::size_t n = 0;
            for (std::size_t i = begin; i < end; ++i) {
                if (s.media_ids[i] == *filter.media_file_id && counts(s, i, filter)) {
                    rows[n++] = static_cast<std::uint32_t>(i);
                }
            }
            dot_indexed_rows(s.matrix, rows, n, query, scores);
            for (std::size_t j = 0; j < n; ++j) {
                if (best.wanted(scores[j])) best.add(scores[j], id_of(s, rows[j]), s.first_row + rows[j]);
            }
        }
        return;
    }
    for (std::size_t begin = 0; begin < s.rows; begin += kScoreBlock) {
        const std::size_t n = std::min(kScoreBlock, s.rows - begin);
        dot_rows(s.matrix + begin * EMBEDDING_DIM, n, query, scores);
        for (std::size_t j = 0; j < n; ++j) {
            // Removed and excluded rows are rare: they are looked at only when they would be kept.
            if (best.wanted(scores[j]) && counts(s, begin + j, filter)) {
                best.add(scores[j], id_of(s, begin + j), s.first_row + begin + j);
            }
        }
    }
}

}  // namespace

std::vector<std::vector<ScoredRow>> top_k_of_groups(std::span<const ScanSegment> segments, const float* query,
                                                    std::span<const std::size_t> ks, const ScanFilter& filter) {
    const std::size_t groups = ks.size();
    std::vector<std::vector<ScoredRow>> out(groups);
    if (groups == 0 || segments.empty()) return out;
    std::size_t total = 0;
    std::vector<std::size_t> group_rows(groups, 0);
    for (const auto& s : segments) {
        total += s.rows;
        group_rows.at(s.group) += s.rows;
    }
    const std::size_t participants = std::clamp<std::size_t>(total / scan_min_rows_per_participant(), 1, scan_participants());
    // heaps[participant * groups + group]
    std::vector<std::vector<Entry>> heaps(participants * groups);
    for (std::size_t p = 0; p < participants; ++p) {
        for (std::size_t g = 0; g < groups; ++g) heaps[p * groups + g].reserve(std::min(ks[g], group_rows[g]));
    }
    run_in_pool(segments.size(), participants, [&](std::size_t participant, std::size_t piece) {
        const ScanSegment& segment = segments[piece];
        const std::size_t k = ks[segment.group];
        if (k == 0) return;
        Selection best(heaps[participant * groups + segment.group], k);
        scan_segment(segment, query, filter, best);
    });
    for (std::size_t g = 0; g < groups; ++g) {
        std::vector<Entry> merged = std::move(heaps[g]);
        for (std::size_t p = 1; p < participants; ++p) {
            const auto& heap = heaps[p * groups + g];
            merged.insert(merged.end(), heap.begin(), heap.end());
        }
        if (merged.size() > ks[g]) {
            std::nth_element(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(ks[g]), merged.end(), better);
            merged.resize(ks[g]);
        }
        std::sort(merged.begin(), merged.end(), better);
        out[g].reserve(merged.size());
        for (const auto& e : merged) out[g].push_back({e.score, e.row});
    }
    return out;
}

std::vector<ScoredRow> top_k_of_segments(std::span<const ScanSegment> segments, const float* query, std::size_t k,
                                         const ScanFilter& filter) {
    if (k == 0 || segments.empty()) return {};
    const std::size_t ks[] = {k};
    return std::move(top_k_of_groups(segments, query, ks, filter)[0]);
}

std::vector<ScoredRow> top_k_all_rows(const float* matrix, std::size_t rows, const float* query, std::size_t k) {
    std::vector<ScanSegment> segments;
    for (std::size_t begin = 0; begin < rows; begin += kPieceRows) {
        segments.push_back({matrix + begin * EMBEDDING_DIM, std::min(kPieceRows, rows - begin), begin});
    }
    return top_k_of_segments(segments, query, k);
}

}  // namespace larkmoor::vector_store
