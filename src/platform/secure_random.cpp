/*
 * Turns bytes from fill() into hexadecimal text.
 */
#include "platform/secure_random.h"

#include <vector>

namespace larkmoor::secure_random {

std::string hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    fill(buffer.data(), buffer.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : buffer) {
        // High half first: byte 0x3C is written as "3c", and the leading zero of 0x05 is kept.
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

}  // namespace larkmoor::secure_random
