/*
 * Fills a buffer from the kernel's random source through getrandom.
 */
#include "platform/secure_random.h"

#include "core/os_error.h"

#include <sys/random.h>

#include <cerrno>

namespace larkmoor::secure_random {

void fill(unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // Large requests may return fewer bytes or be interrupted, so the loop continues from
        // `filled`.
        const ssize_t got = ::getrandom(buffer + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace larkmoor::secure_random
