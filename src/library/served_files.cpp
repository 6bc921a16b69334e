/*
 * Decides whether a path may be served and opens it, answering with the open file or the reason
 * for refusal. Paths inside the data directory are held to three folders there; paths elsewhere
 * are matched against the database by is_authorised_frame. The opening functions do not ask the
 * database, so whether an outside path is recorded has to be settled before them.
 */
#include "library/served_files.h"

#include "core/config.h"
#include "db/engine.h"
#include "platform/paths.h"

#include <filesystem>
#include <system_error>

namespace larkmoor::library {
namespace {

namespace fs = std::filesystem;

bool at_or_below(const std::string& path, const std::string& folder) {
    return path == folder || paths::is_inside(path, folder);
}

// The path with every link resolved (a missing tail is kept as written).
std::string resolved(const std::string& path) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    // An empty text means the path could not be resolved; is_in_servable_folder answers no to it.
    return ec ? std::string() : paths::normalise(paths::text(real));
}

// The outer WHERE gives one row when either table has exactly this text and none otherwise, so the
// presence of a row is the answer.
bool is_recorded(const std::string& normalised) {
    auto conn = db::connect();
    return conn
        ->query_one("SELECT 1 AS hit WHERE EXISTS (SELECT 1 FROM frame_embeddings WHERE frame_path = :path) "
                    "OR EXISTS (SELECT 1 FROM media_files WHERE file_path = :path)",
                    {{"path", normalised}})
        .has_value();
}

bool is_database(std::uint64_t device, std::uint64_t inode) { return db::is_database_identity(device, inode); }

// Runs `open` and turns its two expected exceptions into refusals; others pass to the caller. The
// test for a regular file is made on the opened file, not on its name.
template <class Open>
ServedFile opened_or_refused(Open open) {
    try {
        auto file = open();
        if (!file->is_regular()) return {nullptr, ServeRefusal::missing};
        return {std::move(file), std::nullopt};
    } catch (const UntouchableFile&) {
        return {nullptr, ServeRefusal::forbidden};
    } catch (const OsError& e) {
        const int error = e.error_number().value_or(0);
        return {nullptr, is_refused_link_error(error) ? ServeRefusal::forbidden : ServeRefusal::missing};
    }
}

}  // namespace

std::vector<std::string> servable_folders() {
    const fs::path& root = config::get().data_dir;
    return {paths::normalise(paths::text(root / "frames")), paths::normalise(paths::text(root / "proxies")),
            paths::normalise(paths::text(root / "thumbs"))};
}

bool is_in_servable_folder(const std::string& normalised_path) {
    for (const std::string& folder : servable_folders()) {
        if (!at_or_below(normalised_path, folder)) continue;
        const std::string real = resolved(normalised_path);
        // The folder is resolved as well, since the data directory may itself lie behind a link.
        // With "/data" linked to "/vol/d", "/data/frames/1.jpg" becomes "/vol/d/frames/1.jpg" and
        // must be compared with "/vol/d/frames".
        const std::string real_folder = resolved(folder);
        return !real.empty() && !real_folder.empty() && at_or_below(real, real_folder);
    }
    return false;
}

ServedFile open_in_servable_folder(const std::string& normalised_path) {
    for (const std::string& folder : servable_folders()) {
        if (!paths::is_inside(normalised_path, folder)) continue;
        // One more than the folder's length skips the separator: "/d/frames/7/a.jpg" below
        // "/d/frames" gives "7/a.jpg".
        const std::string relative = normalised_path.substr(folder.size() + 1);
        return opened_or_refused([&] { return OpenedFile::open_beneath(folder, relative, is_database); });
    }
    // The folder itself, or nothing servable at all.
    for (const std::string& folder : servable_folders()) {
        if (normalised_path == folder) return {nullptr, ServeRefusal::missing};
    }
    return {nullptr, ServeRefusal::forbidden};
}

ServedFile open_user_file(const std::string& path) {
    return opened_or_refused([&] { return OpenedFile::open(path, is_database); });
}

ServedFile open_served_path(const std::string& normalised_path) {
    if (paths::is_inside(normalised_path, paths::normalise(paths::text(config::get().data_dir)))) {
        return open_in_servable_folder(normalised_path);
    }
    return open_user_file(normalised_path);
}

bool is_authorised_frame(const std::string& path) {
    const std::string normalised = paths::normalise(path);
    // Inside the data directory a database record does not help: a recorded path outside the three
    // folders is still refused. The database test below applies to both branches.
    const bool admitted = paths::is_inside(normalised, paths::normalise(paths::text(config::get().data_dir)))
                              ? is_in_servable_folder(normalised)
                              : is_recorded(normalised);
    return admitted && !db::is_database_file(normalised);
}

}  // namespace larkmoor::library
