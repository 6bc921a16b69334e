#pragma once
// The stored form of one vector: its float32 values, 4 bytes each, little-endian, in order,
// with no header (512 values make 2048 bytes).
#include "db/value.h"

#include <cstddef>
#include <span>
#include <vector>

namespace larkmoor::vector_store {

// Every whole 4-byte value in the blob; trailing bytes that make no whole value are ignored.
std::vector<float> _blob_to_vector(std::span<const std::uint8_t> blob);

// The values narrowed to float32 and written as the blob.
db::Blob _vector_to_blob(std::span<const float> vector);

// Decodes `count` values from `bytes` (which must hold 4 * count of them) into `out`.
void _decode_floats(const void* bytes, std::size_t count, float* out) noexcept;

}  // namespace larkmoor::vector_store
