/*
 * Resolves a model slug to the snapshot directory whose files are to be loaded. A list of cache
 * roots is built first, from the home and base directories, and then walked in order. Within each
 * root the snapshot named by refs/main is tried before the greatest-named directory in snapshots/.
 * The base directory override is shared state under a mutex, while the file system is read afresh
 * on every lookup.
 */
#include "embed/model_files.h"

#include "core/config.h"
#include "core/logging.h"
#include "core/os_error.h"
#include "platform/user_dirs.h"
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace larkmoor::embedding_service {
namespace {

namespace fs = std::filesystem;

std::mutex g_override_mutex;
std::optional<fs::path> g_base_dir_override;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("utils.embedding_service");
    return logger;
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string read_text(const fs::path& file) {
    // fopen need not set errno in standard C, so it is cleared first; a failure that leaves it at
    // 0 is then reported as EIO and not as some older error.
    errno = 0;
    FilePtr in(std::fopen(paths::text(file).c_str(), "rb"));
    if (!in) throw_os_error(errno != 0 ? errno : EIO, paths::text(file));
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) text.append(buffer, n);
    // fread returns 0 both at the end of the file and on an error; without this check a half-read
    // file would pass for a complete one.
    if (std::ferror(in.get())) throw_os_error(errno != 0 ? errno : EIO, paths::text(file));
    return text;
}

std::string strip(const std::string& s) {
    const char* blanks = " \t\r\n\f\v";
    const auto start = s.find_first_not_of(blanks);
    if (start == std::string::npos) return {};
    return s.substr(start, s.find_last_not_of(blanks) - start + 1);
}

// A name that can only mean a directory inside snapshots/.
bool is_plain_name(const std::string& name) {
    // The name comes from a file's contents and is appended to a path. A slash could lead out of
    // snapshots/, and an absolute name would replace the whole path, since that is how fs::path's
    // / operator works.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A missing ref, an unusable name or a name without a directory gives nothing, so the caller goes
// on to its fallback. A ref that exists but cannot be read throws and ends the whole search.
std::optional<fs::path> snapshot_named_by_ref(const fs::path& model_dir) {
    const fs::path ref = model_dir / "refs" / "main";
    std::error_code ec;
    if (!fs::exists(ref, ec)) return std::nullopt;
    const std::string name = strip(read_text(ref));
    if (!is_plain_name(name)) return std::nullopt;
    fs::path snapshot = model_dir / "snapshots" / name;
    if (!is_dir(snapshot)) return std::nullopt;
    return snapshot;
}

std::optional<fs::path> greatest_snapshot(const fs::path& model_dir) {
    const fs::path snapshots = model_dir / "snapshots";
    if (!is_dir(snapshots)) return std::nullopt;
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (fs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_dir(it->path())) dirs.push_back(it->path());
    }
    // A failed open or increment stops the loop with ec set, so a partial listing is never used to
    // choose a snapshot. is_dir keeps its own error code and cannot end the loop.
    if (ec) throw OsError(ec.value(), os_error_text(ec.value(), paths::text(snapshots)));
    if (dirs.empty()) return std::nullopt;
    return *std::max_element(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
        // Names compare character by character, not as numbers or dates: "v9" beats "v10".
        return a.native() < b.native();
    });
}

}  // namespace

std::vector<fs::path> _candidate_cache_roots(const fs::path& home, const fs::path& base_dir, bool packaged) {
    std::vector<fs::path> roots;
    if (packaged) roots.push_back(base_dir / MODEL_CACHE_DIR_NAME);
    roots.push_back(home / (std::string(".") + config::APP_NAME) / MODEL_CACHE_DIR_NAME);
    roots.push_back(home / (std::string(".") + config::LEGACY_APP_NAME) / MODEL_CACHE_DIR_NAME);
    roots.push_back(base_dir / MODEL_CACHE_DIR_NAME);
    return roots;
}

std::vector<fs::path> _candidate_cache_roots() {
    bool packaged = false;
    fs::path base_dir = user_dirs::base_dir(&packaged);
    {
        std::lock_guard lock(g_override_mutex);
        if (g_base_dir_override) {
            base_dir = *g_base_dir_override;
            // With the flag cleared, an overriding directory is searched last, after both home
            // caches, and not first as in a packaged build.
            packaged = false;
        }
    }
    return _candidate_cache_roots(user_dirs::home_dir(), base_dir, packaged);
}

// Root order outranks the kind of match: if the first root has only an unnamed snapshot and the
// second has a valid refs/main, the first root's is returned, with fallback set.
std::optional<SnapshotLocation> _locate_snapshot_dir(const std::string& model_slug, const std::vector<fs::path>& roots) {
    for (const fs::path& root : roots) {
        const fs::path model_dir = root / model_slug;
        if (auto snapshot = snapshot_named_by_ref(model_dir)) return SnapshotLocation{*snapshot, false};
        if (auto snapshot = greatest_snapshot(model_dir)) return SnapshotLocation{*snapshot, true};
    }
    return std::nullopt;
}

fs::path _find_snapshot_dir(const std::string& model_slug, const std::vector<fs::path>& roots) {
    auto found = _locate_snapshot_dir(model_slug, roots);
    if (!found) throw OsError(std::nullopt, "Cannot find model snapshot for " + model_slug);
    log()->info("Found model {} at {}{}", model_slug, paths::text(found->path), found->fallback ? " (fallback)" : "");
    return found->path;
}

fs::path _find_snapshot_dir(const std::string& model_slug) {
    return _find_snapshot_dir(model_slug, _candidate_cache_roots());
}

// Must stay equal to the APP_NAME entry in _candidate_cache_roots, or models installed here would
// not be found.
fs::path user_model_cache_dir() {
    return user_dirs::home_dir() / (std::string(".") + config::APP_NAME) / MODEL_CACHE_DIR_NAME;
}

void _override_base_dir_for_tests(std::optional<fs::path> base_dir) {
    std::lock_guard lock(g_override_mutex);
    g_base_dir_override = std::move(base_dir);
}

}  // namespace larkmoor::embedding_service
