/*
 * Brings one remote file to disk and checks it on the way. fetch_verified settles what is already
 * there, then gives each received piece to both the part file and a BackgroundDigest, so the check
 * at the end reads nothing back. The part file, the digest and the count `have` must cover the
 * same bytes; starting over therefore resets all three. A dropped connection loops back to resume
 * at `have`, and the blob gets its name only once the hashes match.
 */
#include "models/file_fetch.h"

#include "core/logging.h"
#include "models/background_digest.h"
#include "models/cache_layout.h"
#include "models/download_failure.h"
#include "platform/content_digest.h"
#include "platform/paths.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace larkmoor::models {
namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return logging::lasting("utils.model_download"); }

// Transient failures are retried from where the data stopped, as long as each try brings bytes.
constexpr int kMaxAttempts = 5;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The .incomplete file. Unbuffered: what was received is on disk at once, so that the next
// start after a crash resumes from there (pieces arrive in tens of kilobytes).
class AppendFile {
public:
    AppendFile(const fs::path& path, bool truncate) : path_(path) {
        // Cleared because the C library need not set errno on each failure; an old value would be
        // reported as the cause. If it stays zero, EIO stands in.
        errno = 0;
        file_.reset(std::fopen(paths::text(path).c_str(), truncate ? "wb" : "ab"));
        if (!file_) throw_write_failure(errno ? errno : EIO, "Cannot open " + paths::text(path));
        // setvbuf must come before any other operation on the stream.
        std::setvbuf(file_.get(), nullptr, _IONBF, 0);
    }
    void write(const char* data, std::size_t size) {
        errno = 0;
        if (std::fwrite(data, 1, size, file_.get()) != size) fail();
    }
    // Leaves the object without a stream, so nothing may be written through it afterwards; a retry
    // builds a new AppendFile.
    void close() {
        errno = 0;
        if (std::fflush(file_.get()) != 0) fail();
        file_.reset();
    }

private:
    [[noreturn]] void fail() { throw_write_failure(errno ? errno : EIO, "Cannot write " + paths::text(path_)); }
    fs::path path_;
    std::unique_ptr<std::FILE, FileCloser> file_;
};

// The other hash kind is git's blob id: SHA-1 over a header and then the content. For a size of 11
// the header is "blob 11" and a zero byte, 8 bytes in all.
content_digest::Digest start_digest(const RemoteFile& remote) {
    if (remote.hash_kind == HashKind::sha256) return content_digest::Digest(content_digest::Algorithm::sha256);
    content_digest::Digest digest(content_digest::Algorithm::sha1);
    const std::string header = "blob " + std::to_string(remote.size);
    digest.update(header.c_str(), header.size() + 1);  // with its terminating zero byte
    return digest;
}

// Feeds what an earlier attempt left to the digest.
void digest_existing(const fs::path& file, std::int64_t size, BackgroundDigest& digest) {
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(paths::text(file).c_str(), "rb"));
    if (!in) throw_write_failure(errno ? errno : EIO, "Cannot read " + paths::text(file));
    std::vector<char> buffer(1 << 20);
    std::int64_t left = size;
    while (left > 0) {
        const auto got = std::fread(buffer.data(), 1, std::min<std::int64_t>(left, buffer.size()), in.get());
        // The file ended before `size` bytes or could not be read. Going on would leave the digest
        // with fewer bytes than the caller counts.
        if (got == 0) throw_write_failure(EIO, "Cannot read " + paths::text(file));
        digest.update(std::string_view(buffer.data(), got));
        left -= static_cast<std::int64_t>(got);
    }
}

// A missing file counts as 0, so callers can compare sizes without asking first whether it exists.
std::int64_t file_size_or_zero(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

std::string label(const RemoteFile& remote) { return remote.url; }

}  // namespace

std::int64_t bytes_on_disk(const fs::path& model_dir, const RemoteFile& remote) {
    if (file_size_or_zero(cache_layout::blob_path(model_dir, remote.hash)) == remote.size) return remote.size;
    return std::min(file_size_or_zero(cache_layout::incomplete_path(model_dir, remote.hash)), remote.size);
}

fs::path fetch_verified(const RemoteFile& remote, const fs::path& model_dir, const http_transfer::Options& options,
                        const FetchCallbacks& callbacks) {
    const fs::path blob = cache_layout::blob_path(model_dir, remote.hash);
    // A blob gets its name only after its check, so one of the right size is the right one.
    if (file_size_or_zero(blob) == remote.size) {
        // Progress jumps to the full size here, and verifying() is not called.
        callbacks.progress(remote.size);
        return blob;
    }
    const fs::path part = cache_layout::incomplete_path(model_dir, remote.hash);
    std::error_code error;
    fs::create_directories(part.parent_path(), error);
    if (error) throw_write_failure(error.default_error_condition().value(), "Cannot create " + paths::text(part.parent_path()));

    std::int64_t have = file_size_or_zero(part);
    // A part longer than the file cannot be its beginning. Zero makes the open below truncate it.
    if (have > remote.size) have = 0;
    auto digest = std::make_unique<BackgroundDigest>(start_digest(remote));
    if (have > 0) {
        log().info("Resuming {} at {} of {} bytes", label(remote), have, remote.size);
        // The old bytes must enter the digest before any new ones, since a hash depends on their
        // order.
        digest_existing(part, have, *digest);
    }
    auto out = std::make_unique<AppendFile>(part, have == 0);
    callbacks.progress(have);

    // A part that already has its full size skips the loop and goes straight to the check.
    for (int attempt = 1; have < remote.size; ++attempt) {
        std::int64_t brought = 0;
        try {
            http_transfer::fetch(
                remote.url, have, remote.size - have, options,
                [&](const http_transfer::FetchStart& start) {
                    if (start.total_size && *start.total_size != remote.size) {
                        throw DownloadFailure(failure_codes::HUB_ANSWER_INVALID,
                                              "The storage's size " + std::to_string(*start.total_size) +
                                                  " differs from the hub's " + std::to_string(remote.size) + " (" +
                                                  remote.url + ")");
                    }
                    if (start.offset == 0 && have > 0) {  // the range was not honoured: start over
                        out = std::make_unique<AppendFile>(part, true);
                        // With 300 of 1000 bytes present and an answer from offset 0, the file is
                        // emptied, the digest holds only its starting state and counting begins
                        // again. Keeping any of the three would mix old bytes with new.
                        digest = std::make_unique<BackgroundDigest>(start_digest(remote));
                        have = 0;
                    }
                },
                [&](std::string_view data) {
                    out->write(data.data(), data.size());
                    digest->update(data);
                    // Counted only after the write succeeded, so `have` never includes bytes the
                    // file refused.
                    have += static_cast<std::int64_t>(data.size());
                    brought += static_cast<std::int64_t>(data.size());
                    callbacks.progress(have);
                },
                callbacks.cancelled);
            if (have < remote.size) {
                // A transfer that ends early without an error is thrown as a network failure, so
                // that the handler below retries it like any other.
                throw http_transfer::TransferError(http_transfer::FailureKind::network,
                                                   "The connection closed before the end (" + remote.url + ")");
            }
        } catch (const http_transfer::TransferError& e) {
            // Closed before any way out, so the part stays in place for the next try or a later
            // start.
            out->close();
            if (e.kind() == http_transfer::FailureKind::cancelled) throw FetchCancelled{};
            const bool transient = e.kind() == http_transfer::FailureKind::network ||
                                   e.kind() == http_transfer::FailureKind::timeout;
            // The attempts are counted over the whole call: a fifth failure is final even if it
            // brought bytes, and a try that brought none is final at once.
            if (!transient || brought == 0 || attempt >= kMaxAttempts) throw_as_download_failure(e);
            log().warn("Download of {} broke off at {} of {} bytes ({}); resuming", label(remote), have, remote.size,
                       e.what());
            for (int i = 0; i < 10; ++i) {  // a second's pause that a cancel cuts short
                if (callbacks.cancelled()) throw FetchCancelled{};
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // Append mode keeps the bytes so far; `have` and the digest carry on unchanged.
            out = std::make_unique<AppendFile>(part, false);
        } catch (...) {
            // Closes the file without reporting a flush error, so the first exception is the one
            // that leaves.
            out.reset();
            throw;
        }
    }
    out->close();
    callbacks.verifying();
    // Waits until the digest's thread has hashed every queued piece.
    const std::string got = digest->hex();
    if (got != remote.hash) {
        // Left in place, a full-size part with wrong content would skip the download on the next
        // start and fail the same check again.
        fs::remove(part, error);
        throw DownloadFailure(failure_codes::CHECKSUM_MISMATCH, "The content of " + remote.url + " does not match its hash: expected " +
                                                                    remote.hash + ", got " + got);
    }
    fs::rename(part, blob, error);
    if (error) throw_write_failure(error.default_error_condition().value(), "Cannot rename " + paths::text(part));
    return blob;
}

}  // namespace larkmoor::models
