/*
 * Fills a buffer from the system's preferred random generator.
 */
#include "platform/secure_random.h"

#include "core/os_error.h"

#include <windows.h>
#include <bcrypt.h>

namespace larkmoor::secure_random {

void fill(unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // The length parameter is a 32-bit ULONG, so a larger size_t request is split into chunks
        // of at most 256 MiB.
        const ULONG chunk = size - filled > 0x10000000u ? 0x10000000u : static_cast<ULONG>(size - filled);
        const NTSTATUS status = ::BCryptGenRandom(nullptr, buffer + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) throw OsError(std::nullopt, "BCryptGenRandom failed");
        filled += chunk;
    }
}

}  // namespace larkmoor::secure_random
