#pragma once
// One kind of cached vectors (image vectors, or video-frame vectors) as blocks of rows. A
// block's rows form one contiguous float32 matrix; blocks are added as rows arrive and never
// move, so a search can read the rows that existed when it started while writers append
// behind them. Removing a row only marks it with the cache version that removed it; the row's
// storage is reused by compact(), which runs only while no search holds the partition.
#include "vector/dot_kernel.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkmoor::vector_store {

// Per row: the vector and 36 bytes beside it. A block fills five 2 MB pages, the unit the
// system backs it with (see platform/large_memory.h), so no page is half used.
inline constexpr std::size_t kRowBytes = EMBEDDING_DIM * sizeof(float) + 36;
inline constexpr std::size_t kBlockRows = (std::size_t(10) << 20) / kRowBytes - 1;
// removed_at of a row that has not been removed.
inline constexpr std::uint32_t kAlive = UINT32_MAX;
// The path reference of a row without a frame path.
inline constexpr std::uint64_t kNoPath = UINT64_MAX;

struct CacheBlock {
    alignas(64) float matrix[kBlockRows * EMBEDDING_DIM];
    std::int64_t ids[kBlockRows];
    std::int64_t media_ids[kBlockRows];
    double timestamps[kBlockRows];     // video frames only
    std::uint64_t paths[kBlockRows];   // PathArena reference, or kNoPath
    std::atomic<std::uint32_t> removed_at[kBlockRows];

    const float* row(std::size_t i) const { return matrix + i * EMBEDDING_DIM; }
    // Whether the row existed for a reader that took its snapshot at `version`.
    bool visible(std::size_t i, std::uint32_t version) const {
        return removed_at[i].load(std::memory_order_relaxed) > version;
    }
};

// Frame paths, each stored once as a 4-byte length and its bytes in chunks that are never
// moved or freed while the partition lives.
class PathArena {
public:
    PathArena();
    ~PathArena();
    PathArena(const PathArena&) = delete;
    PathArena& operator=(const PathArena&) = delete;

    std::uint64_t add(std::string_view path);
    // The chunk table; the chunks a reference points into stay where they are.
    const char* const* chunks() const { return chunks_.data(); }
    static std::string read(const char* const* chunks, std::uint64_t ref);
    // Takes over every chunk of `other`, which is left empty; returns the number to add to the
    // chunk index of `other`'s references.
    std::uint64_t take_chunks(PathArena& other);

private:
    std::vector<char*> chunks_;  // capacity reserved once: never reallocated
    std::size_t used_ = 0;                         // bytes used in the last chunk
    std::size_t last_size_ = 0;                    // size of the last chunk
};

class CachePartition {
public:
    explicit CachePartition(bool frames);
    ~CachePartition();
    CachePartition(const CachePartition&) = delete;
    CachePartition& operator=(const CachePartition&) = delete;

    bool holds_frames() const { return frames_; }
    std::size_t rows() const { return rows_; }
    std::size_t removed_rows() const { return removed_; }
    // Rows that fill up a block before rows taken over from another partition: never alive,
    // never seen by any snapshot.
    std::size_t padding_rows() const { return padding_; }

    // Appends one row; `vector_bytes` holds EMBEDDING_DIM little-endian float32 values.
    void append(std::int64_t id, std::int64_t media_id, std::optional<double> timestamp,
                std::optional<std::string_view> frame_path, const void* vector_bytes);
    void remove(std::size_t row, std::uint32_t version);
    bool alive(std::size_t row) const { return block(row).removed_at[row % kBlockRows] == kAlive; }
    std::int64_t media_id(std::size_t row) const { return block(row).media_ids[row % kBlockRows]; }

    // Moves live rows from the end over removed ones and frees blocks no longer needed. Only
    // while no reader holds the partition.
    void compact();

    // Row of a live row with this id, or -1. Rows that a load added are in id order and found by
    // bisection; later ones are searched one by one.
    std::ptrdiff_t find_id(std::int64_t id) const;
    // Marks the rows added so far as being in id order (right after a load).
    void mark_sorted() { sorted_rows_ = rows_; }
    // Appends every row of `other` (of the same kind, with larger ids), taking over its blocks
    // rather than copying them; `other` is left empty. Only on partitions no reader holds.
    void append_partition(CachePartition& other);

    const CacheBlock& block(std::size_t row) const { return *blocks_[row / kBlockRows]; }
    // The block table; valid for as long as the partition, whatever is appended.
    const CacheBlock* const* blocks() const { return blocks_.data(); }
    const char* const* path_chunks() const { return paths_.chunks(); }

    // Searches holding this partition; compaction waits until there are none.
    std::atomic<int> readers{0};

private:
    CacheBlock& block(std::size_t row) { return *blocks_[row / kBlockRows]; }
    void move_row(std::size_t from, std::size_t to);

    bool frames_;
    std::vector<CacheBlock*> blocks_;  // owned; capacity reserved once: never reallocated
    PathArena paths_;
    std::size_t rows_ = 0;
    std::size_t removed_ = 0;
    std::size_t padding_ = 0;
    std::size_t sorted_rows_ = 0;
};

}  // namespace larkmoor::vector_store
