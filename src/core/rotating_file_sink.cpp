/*
 * Appends formatted log lines to a file and starts a new one before a line would bring it to the
 * size limit. The size is read once at opening and then counted along, so writing needs no
 * file-system query.
 */
#include "core/rotating_file_sink.h"

#include "core/os_error.h"

#include <cerrno>
#include <system_error>

namespace larkmoor::logging {

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    open();
}

RotatingFileSink::~RotatingFileSink() {
    if (file_) std::fclose(file_);
}

void RotatingFileSink::open() {
    file_ = std::fopen(path_.string().c_str(), "ab");
    if (!file_) throw_os_error(errno, path_.string());
    std::error_code ec;
    auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
}

void RotatingFileSink::rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    auto numbered = [this](int n) { return std::filesystem::path(path_.string() + "." + std::to_string(n)); };
    std::filesystem::remove(numbered(backups_), ec);
    // Goes from the oldest down so that no backup is overwritten: with two backups, ".2" is
    // removed, ".1" becomes ".2", and the current file becomes ".1".
    for (int n = backups_ - 1; n >= 1; --n) {
        if (std::filesystem::exists(numbered(n), ec)) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    }
    if (backups_ > 0) std::filesystem::rename(path_, numbered(1), ec);
    open();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // An empty file is not rotated, so a single line longer than the limit is still written whole.
    if (size_ > 0 && size_ + formatted.size() >= max_bytes_) rotate();
    if (!file_) return;
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
    std::fflush(file_);
    size_ += formatted.size();
}

void RotatingFileSink::flush_() {
    if (file_) std::fflush(file_);
}

}  // namespace larkmoor::logging
