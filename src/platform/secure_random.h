#pragma once
// Random bytes from the operating system's cryptographic source, for secrets.
#include <cstddef>
#include <string>

namespace larkmoor::secure_random {

// `bytes` random bytes written as lower-case hexadecimal (twice as many characters). Throws
// OsError when the system cannot provide them.
std::string hex(std::size_t bytes);

// Fills `buffer` with `size` random bytes. Throws OsError when the system cannot provide them.
void fill(unsigned char* buffer, std::size_t size);

}  // namespace larkmoor::secure_random
