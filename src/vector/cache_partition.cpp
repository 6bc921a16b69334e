/*
 * Stores cached rows in large fixed-size blocks and their frame paths in an arena of chunks, with
 * each row keeping a 64-bit reference to its path. Both pointer tables reserve their full capacity
 * at construction and refuse to grow past it, so table pointers handed to readers stay valid
 * during appends. Rows arrive singly or as whole blocks taken from another partition, are marked
 * when removed, and are closed up by compaction. A count of leading rows in id order is kept
 * through all this, because the id lookup bisects only that part.
 */
#include "vector/cache_partition.h"

#include "platform/large_memory.h"
#include "vector/embedding_blob.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace larkmoor::vector_store {
namespace {

constexpr std::size_t kChunkBytes = std::size_t(1) << 20;
// Reserved table sizes: address space only, never touched beyond what is used. Enough for
// 2^32 rows and 2^40 bytes of paths.
constexpr std::size_t kMaxBlocks = (std::size_t(1) << 32) / kBlockRows;
constexpr std::size_t kMaxChunks = std::size_t(1) << 20;
constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);

// Blocks live in huge pages where the system has them; the matrix is not zeroed, so untouched
// rows cost no memory.
static_assert(sizeof(CacheBlock) <= (std::size_t(10) << 20), "a block fills whole 2 MB pages");

CacheBlock* new_block() {
    void* memory = platform::allocate_large(sizeof(CacheBlock));
    // Without parentheses the matrix stays unset; CacheBlock() would write zeros over it and so
    // touch all its pages.
    return new (memory) CacheBlock;
}

// The block was built in place in memory from allocate_large, so its destructor is called by hand
// and the memory goes back with the same size.
void delete_block(CacheBlock* block) noexcept {
    block->~CacheBlock();
    platform::free_large(block, sizeof(CacheBlock));
}

}  // namespace

PathArena::PathArena() { chunks_.reserve(kMaxChunks); }

PathArena::~PathArena() {
    for (char* chunk : chunks_) delete[] chunk;
}

// The reference holds the chunk index in its upper 32 bits and the offset of the length field in
// the lower 32: offset 100 in the third chunk is (2 << 32) | 100. The index stays below
// kMaxChunks, so no reference equals kNoPath.
std::uint64_t PathArena::add(std::string_view path) {
    if (path.size() > UINT32_MAX) throw std::length_error("frame path too long");
    const std::size_t need = kLengthBytes + path.size();
    // A path is never split over chunks. One that needs more than kChunkBytes gets a chunk of
    // exactly its size, which is then full, so the next path starts another and offsets stay below
    // 1 MB.
    if (chunks_.empty() || used_ + need > last_size_) {
        if (chunks_.size() == kMaxChunks) throw std::length_error("vector cache paths full");
        last_size_ = std::max(kChunkBytes, need);
        // Not zeroed: pages nobody writes cost no memory.
        chunks_.push_back(new char[last_size_]);
        used_ = 0;
    }
    char* at = chunks_.back() + used_;
    const auto length = static_cast<std::uint32_t>(path.size());
    std::memcpy(at, &length, kLengthBytes);
    std::memcpy(at + kLengthBytes, path.data(), path.size());
    const std::uint64_t ref = (std::uint64_t(chunks_.size() - 1) << 32) | used_;
    used_ += need;
    return ref;
}

// Needs only the chunk table, not the arena. The reference must come from add() and must not be
// kNoPath, whose upper half would index far outside the table.
std::string PathArena::read(const char* const* chunks, std::uint64_t ref) {
    const char* at = chunks[ref >> 32] + (ref & UINT32_MAX);
    std::uint32_t length = 0;
    // Paths of any length lie back to back, so the length may be unaligned and is copied out
    // rather than read through a pointer.
    std::memcpy(&length, at, kLengthBytes);
    return std::string(at + kLengthBytes, length);
}

std::uint64_t PathArena::take_chunks(PathArena& other) {
    if (chunks_.size() + other.chunks_.size() > kMaxChunks) throw std::length_error("vector cache paths full");
    const std::uint64_t shift = chunks_.size();
    chunks_.insert(chunks_.end(), other.chunks_.begin(), other.chunks_.end());
    // New paths go into the last chunk, which is now the other's, so its fill level is taken over
    // too. If the other has no chunks, our own last chunk stays in use.
    if (!other.chunks_.empty()) {
        used_ = other.used_;
        last_size_ = other.last_size_;
    }
    // Clearing the table gives up ownership; otherwise both destructors would free the same
    // chunks.
    other.chunks_.clear();
    other.used_ = other.last_size_ = 0;
    return shift;
}

CachePartition::CachePartition(bool frames) : frames_(frames) { blocks_.reserve(kMaxBlocks); }

CachePartition::~CachePartition() {
    for (CacheBlock* b : blocks_) delete_block(b);
}

void CachePartition::append(std::int64_t id, std::int64_t media_id, std::optional<double> timestamp,
                            std::optional<std::string_view> frame_path, const void* vector_bytes) {
    const std::size_t i = rows_ % kBlockRows;
    // True when all blocks are full, and also for the very first row.
    if (rows_ == blocks_.size() * kBlockRows) {
        if (blocks_.size() == kMaxBlocks) throw std::length_error("vector cache full");
        blocks_.push_back(new_block());
    }
    // Steps that can throw come before the row is counted. If storing the path fails, rows_ is
    // unchanged and the next append writes to the same position.
    const std::uint64_t path = frame_path ? paths_.add(*frame_path) : kNoPath;
    CacheBlock& b = *blocks_.back();
    _decode_floats(vector_bytes, EMBEDDING_DIM, b.matrix + i * EMBEDDING_DIM);
    b.ids[i] = id;
    b.media_ids[i] = media_id;
    b.timestamps[i] = timestamp.value_or(0.0);
    b.paths[i] = path;
    b.removed_at[i].store(kAlive, std::memory_order_relaxed);
    ++rows_;
}

void CachePartition::append_partition(CachePartition& other) {
    if (other.rows_ == 0) return;
    if (blocks_.size() + other.blocks_.size() > kMaxBlocks) throw std::length_error("vector cache full");
    // Must be worked out before padding, which raises rows_ but not sorted_rows_.
    const bool all_sorted = sorted_rows_ == rows_ && other.sorted_rows_ == other.rows_;
    // The rest of the last block is padded, so that the other's blocks are taken as they are.
    // Padding repeats the last id, which keeps the ids in order for find_id.
    if (const std::size_t used = rows_ % kBlockRows; used != 0) {
        CacheBlock& last = *blocks_.back();
        const std::int64_t last_id = last.ids[used - 1];
        for (std::size_t i = used; i < kBlockRows; ++i) {
            last.ids[i] = last_id;
            last.media_ids[i] = 0;
            last.timestamps[i] = 0.0;
            last.paths[i] = kNoPath;
            // A snapshot sees a row only if removed_at is greater than its version, so 0 hides the
            // padding from every version.
            last.removed_at[i].store(0, std::memory_order_relaxed);
        }
        padding_ += kBlockRows - used;
        rows_ += kBlockRows - used;
    }
    // If this arena had 3 chunks, the other's chunk 0 becomes chunk 3, so 3 << 32 is added to each
    // of its references. kNoPath must stay as it is.
    const std::uint64_t shift = paths_.take_chunks(other.paths_) << 32;
    for (std::size_t r = 0; r < other.rows_; ++r) {
        std::uint64_t& path = other.block(r).paths[r % kBlockRows];
        if (path != kNoPath) path += shift;
    }
    blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
    rows_ += other.rows_;
    removed_ += other.removed_;
    padding_ += other.padding_;
    if (all_sorted) sorted_rows_ = rows_;
    other.blocks_.clear();
    other.rows_ = other.removed_ = other.padding_ = other.sorted_rows_ = 0;
}

// Expects a live row, since removed_ goes up on each call, and a version below kAlive.
void CachePartition::remove(std::size_t row, std::uint32_t version) {
    block(row).removed_at[row % kBlockRows].store(version, std::memory_order_relaxed);
    ++removed_;
}

void CachePartition::move_row(std::size_t from, std::size_t to) {
    const CacheBlock& f = block(from);
    CacheBlock& t = block(to);
    const std::size_t a = from % kBlockRows, b = to % kBlockRows;
    std::memcpy(t.matrix + b * EMBEDDING_DIM, f.matrix + a * EMBEDDING_DIM, EMBEDDING_DIM * sizeof(float));
    t.ids[b] = f.ids[a];
    t.media_ids[b] = f.media_ids[a];
    t.timestamps[b] = f.timestamps[a];
    t.paths[b] = f.paths[a];
    t.removed_at[b].store(kAlive, std::memory_order_relaxed);
}

// Fills each gap with the last live row. With A, x, B, x, C, where x is removed, C moves to the
// second place, the trailing x is cut off, and A, C, B remain. Row numbers obtained earlier no
// longer hold.
void CachePartition::compact() {
    if (removed_ == 0) return;  // padding alone stays: filling it would put ids out of order
    std::size_t end = rows_;
    for (std::size_t r = 0; r < end; ++r) {
        if (alive(r)) continue;
        // The row moved in from the end may break the id order, so the sorted part ends at the
        // first gap.
        sorted_rows_ = std::min(sorted_rows_, r);
        while (end > r + 1 && !alive(end - 1)) --end;
        // Nothing live is left behind this gap, so the partition ends here.
        if (end == r + 1) {
            end = r;
            break;
        }
        move_row(end - 1, r);
        --end;
    }
    rows_ = end;
    sorted_rows_ = std::min(sorted_rows_, rows_);
    removed_ = 0;
    padding_ = 0;  // filled or cut off with the removed rows
    // Rounded up, so a partly filled block stays. Spare blocks must go because append() writes to
    // the last block of the table.
    const std::size_t needed = (rows_ + kBlockRows - 1) / kBlockRows;
    while (blocks_.size() > needed) {
        delete_block(blocks_.back());
        blocks_.pop_back();
    }
}

std::ptrdiff_t CachePartition::find_id(std::int64_t id) const {
    // Bisection over the sorted rows, block by block.
    std::size_t lo = 0, hi = sorted_rows_;
    // Finds the first id not below the wanted one: for 5 in 3, 5, 5, 9 it stops at the second row.
    // If that row is removed, the loop below goes on to the third.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (block(mid).ids[mid % kBlockRows] < id) lo = mid + 1;
        else hi = mid;
    }
    // Equal ids of removed rows may precede the live one.
    for (std::size_t r = lo; r < sorted_rows_ && block(r).ids[r % kBlockRows] == id; ++r) {
        if (alive(r)) return static_cast<std::ptrdiff_t>(r);
    }
    for (std::size_t r = sorted_rows_; r < rows_; ++r) {
        if (block(r).ids[r % kBlockRows] == id && alive(r)) return static_cast<std::ptrdiff_t>(r);
    }
    return -1;
}

}  // namespace larkmoor::vector_store
