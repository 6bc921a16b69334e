#include "platform/opened_file.h"

namespace larkmoor {

std::string OpenedFile::read_all() const {
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const std::size_t got = read_at(bytes.size(), buffer, sizeof buffer);
        if (got == 0) return bytes;
        bytes.append(buffer, got);
    }
}

}  // namespace larkmoor
