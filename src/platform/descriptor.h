#pragma once
// Plain file descriptors for code that hands them to C libraries (libjpeg, libvips): opened for
// reading and never inherited by child processes, read at an offset. Failures set errno, as the
// C library's own calls do, so that callers keep classifying them by number.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace larkmoor::descriptor {

// A descriptor open for reading only, or -1 with errno set.
int open_read_only(const std::filesystem::path& path);
// Reads up to `size` bytes at `offset`: the count read (0 at the end), or -1 with errno set.
// Interrupted reads are retried.
std::int64_t read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size);
// Whether the descriptor names a directory (false when it cannot be asked).
bool is_directory(int fd);
void close(int fd);
// The size of what the descriptor names, or -1 with errno set.
std::int64_t size(int fd);
// Moves the descriptor's own position back to the start; false with errno set on failure.
bool rewind(int fd);

// Whether a library linked against another C runtime can use our descriptors: true where
// descriptors belong to the system; on Windows each C runtime numbers its own.
bool shared_with_libraries();

}  // namespace larkmoor::descriptor
