#pragma once
// A log file sink that rotates before a line would bring the file to the size limit or
// beyond: the file becomes "<name>.1", the previous ".1" becomes ".2", and the oldest goes.
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace larkmoor::logging {

inline constexpr std::size_t kLogRotateBytes = 1048576;

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups);
    ~RotatingFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open();
    void rotate();

    std::filesystem::path path_;
    std::size_t max_bytes_;
    int backups_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace larkmoor::logging
