/*
 * Builds a model's cache folder out of steps that each end in a rename. Text and copied files are
 * written under a temporary name beside their target, and install_snapshot fills a staging folder
 * before moving it into snapshots/. Errors reported as a std::error_code pass through fail(),
 * which turns them into an errno number for throw_write_failure.
 */
#include "models/cache_layout.h"

#include "models/download_failure.h"
#include "platform/paths.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace larkmoor::models::cache_layout {
namespace fs = std::filesystem;

namespace {

// Only these two categories map to errno values; a number from another category could match an
// unrelated errno, so it is reported as EIO.
[[noreturn]] void fail(const std::error_code& error, const std::string& what) {
    const int number = error.category() == std::generic_category() || error.category() == std::system_category()
                           ? error.default_error_condition().value()
                           : EIO;
    throw_write_failure(number, what);
}

void make_directories(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) fail(error, "Cannot create " + paths::text(dir));
}

void write_text_file(const fs::path& file, const std::string& content) {
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        out.flush();
        if (!out) throw_write_failure(errno ? errno : EIO, "Cannot write " + paths::text(temporary));
    }
    std::error_code error;
    fs::rename(temporary, file, error);
    if (error) fail(error, "Cannot write " + paths::text(file));
}

}  // namespace

fs::path model_dir(const fs::path& cache_root, const std::string& slug) { return cache_root / slug; }
fs::path blob_path(const fs::path& model_dir, const std::string& hash) { return model_dir / "blobs" / hash; }
fs::path incomplete_path(const fs::path& model_dir, const std::string& hash) {
    return model_dir / "blobs" / (hash + ".incomplete");
}

void copy_file_whole(const fs::path& source, const fs::path& target) {
    // The same folder as the target, because a rename cannot cross file systems: blobs/ab is
    // copied as blobs/.ab.copying.
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".copying");
    std::error_code error;
    fs::remove(temporary, error);
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, error);
    if (!error) fs::rename(temporary, target, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        fail(error, "Cannot copy " + paths::text(source) + " to " + paths::text(target));
    }
}

void install_snapshot(const fs::path& model_dir, const std::string& commit,
                      const std::vector<std::pair<std::string, fs::path>>& files) {
    // Staged outside snapshots/: the loader would take any folder there, even a half-filled one.
    const fs::path staging = model_dir / ".incoming" / commit;
    std::error_code error;
    fs::remove_all(staging, error);
    make_directories(staging);
    for (const auto& [name, blob] : files) {
        // A link shares the blob's data and needs no space for a second copy. Whatever the reason
        // a link fails, the copy is tried next.
        fs::create_hard_link(blob, staging / name, error);
        if (error) copy_file_whole(blob, staging / name);  // a file system without hard links
    }
    const fs::path snapshot = model_dir / "snapshots" / commit;
    make_directories(snapshot.parent_path());
    // A rename cannot replace a folder that has files in it, so the former snapshot must go first.
    fs::remove_all(snapshot, error);
    fs::rename(staging, snapshot, error);
    if (error) fail(error, "Cannot create " + paths::text(snapshot));
    // Not recursive: if another commit's staging is still inside, the folder stays and the error
    // is not looked at.
    fs::remove(model_dir / ".incoming", error);
    make_directories(model_dir / "refs");
    write_text_file(model_dir / "refs" / "main", commit);
}

}  // namespace larkmoor::models::cache_layout
