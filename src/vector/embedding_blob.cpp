/*
 * Converts vectors between floats in memory and their little-endian bytes, giving the same bytes
 * on any host byte order.
 */
#include "vector/embedding_blob.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace larkmoor::vector_store {

// The byte layout relies on floats being 32-bit IEEE 754 values.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

void _decode_floats(const void* bytes, std::size_t count, float* out) noexcept {
    // An empty vector or blob may have a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (count == 0) return;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, bytes, count * sizeof(float));
    } else {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        for (std::size_t i = 0; i < count; ++i, p += 4) {
            // The bytes 00 00 80 3F become 0x3F800000, which is 1.0.
            std::uint32_t u = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                              std::uint32_t(p[3]) << 24;
            out[i] = std::bit_cast<float>(u);
        }
    }
}

std::vector<float> _blob_to_vector(std::span<const std::uint8_t> blob) {
    // The division rounds down: 10 bytes give 2 values.
    std::vector<float> values(blob.size() / sizeof(float));
    _decode_floats(blob.data(), values.size(), values.data());
    return values;
}

db::Blob _vector_to_blob(std::span<const float> vector) {
    db::Blob blob(vector.size() * sizeof(float));
    auto* p = blob.data();
    for (float value : vector) {
        // Shifting the bit pattern writes the lowest byte first whatever the host's order.
        const auto u = std::bit_cast<std::uint32_t>(value);
        *p++ = static_cast<std::uint8_t>(u);
        *p++ = static_cast<std::uint8_t>(u >> 8);
        *p++ = static_cast<std::uint8_t>(u >> 16);
        *p++ = static_cast<std::uint8_t>(u >> 24);
    }
    return blob;
}

}  // namespace larkmoor::vector_store
