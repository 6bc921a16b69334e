#include "vector/top_k_scan.h"

#include "vector/dot_kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace larkmoor::vector_store {
namespace {

// Scores are made a block at a time into a buffer that stays in L1.
constexpr std::size_t kBlockRows = 256;
// Unit of work handed to a thread: 8 MB of matrix.
constexpr std::size_t kChunkRows = 4096;

struct Entry {
    float key;  // the score, with NaN ranked below everything
    float score;
    std::uint32_t position;  // index into the scanned sequence
};

float rank_key(float score) {
    return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

bool better(const Entry& a, const Entry& b) {
    return a.key > b.key;
}

// The scanned sequence: either all rows in order or a list of rows.
struct RowSource {
    const float* matrix;
    const std::uint32_t* candidates;  // null: position == row
    std::size_t count;

    void score(std::size_t begin, std::size_t n, const float* query, float* out) const noexcept {
        if (candidates) {
            dot_indexed_rows(matrix, candidates + begin, n, query, out);
        } else {
            dot_rows(matrix + begin * EMBEDDING_DIM, n, query, out);
        }
    }
    std::uint32_t row(std::uint32_t position) const { return candidates ? candidates[position] : position; }
};

std::size_t worker_count(std::size_t count) {
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(count / kMinRowsPerWorker, 1, cores);
}

// Runs work(worker, begin, end) over `count` positions on `workers` threads, the calling thread
// being worker 0. The positions are dealt out in chunks on demand, not in fixed halves: when
// the cores are shared and one thread is held up, the others take over its part.
template <typename Work>
void run_chunked(std::size_t count, std::size_t workers, const Work& work) {
    const std::size_t chunks = (count + kChunkRows - 1) / kChunkRows;
    std::atomic<std::size_t> next{0};
    auto drain = [&](std::size_t w) {
        for (std::size_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
             c = next.fetch_add(1, std::memory_order_relaxed)) {
            work(w, c * kChunkRows, std::min(count, (c + 1) * kChunkRows));
        }
    };
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(drain, w);
    drain(0);
}

// Keeps the k best seen so far in a heap whose top is the worst of them, so most scores are
// turned away with one comparison. `heap` has room for k entries already.
void scan_into_heap(const RowSource& source, std::size_t begin, std::size_t end, const float* query,
                    std::size_t k, std::vector<Entry>& heap) noexcept {
    float scores[kBlockRows];
    for (std::size_t block = begin; block < end; block += kBlockRows) {
        const std::size_t n = std::min(kBlockRows, end - block);
        source.score(block, n, query, scores);
        for (std::size_t i = 0; i < n; ++i) {
            const float s = scores[i];
            const auto position = static_cast<std::uint32_t>(block + i);
            if (heap.size() < k) {
                heap.push_back({rank_key(s), s, position});
                std::push_heap(heap.begin(), heap.end(), better);
            } else if (s > heap.front().key) {
                std::pop_heap(heap.begin(), heap.end(), better);
                heap.back() = {s, s, position};
                std::push_heap(heap.begin(), heap.end(), better);
            }
        }
    }
}

std::vector<Entry> select_by_heap(const RowSource& source, const float* query, std::size_t k) {
    const std::size_t workers = worker_count(source.count);
    std::vector<std::vector<Entry>> heaps(workers);
    for (auto& heap : heaps) heap.reserve(k);
    run_chunked(source.count, workers, [&](std::size_t w, std::size_t begin, std::size_t end) {
        scan_into_heap(source, begin, end, query, k, heaps[w]);
    });
    std::vector<Entry> merged = std::move(heaps[0]);
    for (std::size_t w = 1; w < workers; ++w) merged.insert(merged.end(), heaps[w].begin(), heaps[w].end());
    if (merged.size() > k) {
        std::nth_element(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(k), merged.end(), better);
        merged.resize(k);
    }
    return merged;
}

// For a k that is a large part of the candidates a heap only adds work: score everything, then
// pick the k best with one partial selection.
std::vector<Entry> select_by_partition(const RowSource& source, const float* query, std::size_t k) {
    std::vector<float> scores(source.count);
    run_chunked(source.count, worker_count(source.count), [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t block = begin; block < end; block += kBlockRows) {
            source.score(block, std::min(kBlockRows, end - block), query, scores.data() + block);
        }
    });
    std::vector<Entry> entries(source.count);
    for (std::size_t i = 0; i < source.count; ++i) {
        entries[i] = {rank_key(scores[i]), scores[i], static_cast<std::uint32_t>(i)};
    }
    if (k < entries.size()) {
        std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k), entries.end(), better);
        entries.resize(k);
    }
    return entries;
}

std::vector<ScoredRow> top_k(const RowSource& source, const float* query, std::size_t k) {
    k = std::min(k, source.count);
    if (k == 0) return {};
    std::vector<Entry> best =
        k * 8 >= source.count ? select_by_partition(source, query, k) : select_by_heap(source, query, k);
    std::sort(best.begin(), best.end(), better);
    std::vector<ScoredRow> out;
    out.reserve(best.size());
    for (const auto& e : best) out.push_back({e.score, source.row(e.position)});
    return out;
}

}  // namespace

std::vector<ScoredRow> top_k_all_rows(const float* matrix, std::size_t rows, const float* query, std::size_t k) {
    return top_k({matrix, nullptr, rows}, query, k);
}

std::vector<ScoredRow> top_k_of_rows(const float* matrix, std::span<const std::uint32_t> candidates,
                                     const float* query, std::size_t k) {
    return top_k({matrix, candidates.data(), candidates.size()}, query, k);
}

}  // namespace larkmoor::vector_store
