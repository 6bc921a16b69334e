/*
 * Deletes a path and, depth first, whatever lies beneath it. TreeRemover does the walk: remove()
 * and remove_entries() call each other until a directory is empty, and both send errors to fail().
 * The public functions differ in the flag they pass, which makes fail() either throw or record,
 * and in what they check about the top path first.
 */
#include "platform/remove_tree.h"

#include "core/os_error.h"
#include "platform/paths.h"

#include <system_error>

namespace larkmoor {
namespace {

namespace fs = std::filesystem;

class TreeRemover {
public:
    explicit TreeRemover(bool stop_at_failure) : stop_at_failure_(stop_at_failure) {}

    // Removes `path` and, for a real directory, everything below it first.
    void remove(const fs::path& path) {
        std::error_code ec;
        const auto st = fs::symlink_status(path, ec);
        if (ec) {
            if (ec != std::errc::no_such_file_or_directory) fail(ec, path);
            return;
        }
        // A missing path can show in the type as well as in the error code; either way it counts
        // as already removed.
        if (st.type() == fs::file_type::not_found) return;
        if (st.type() == fs::file_type::directory) remove_entries(path);
        // False with a clear `ec` means the entry had already gone, which is no failure.
        if (!fs::remove(path, ec) && ec) fail(ec, path);
    }

    const std::optional<std::string>& first_failure() const { return first_failure_; }

private:
    void remove_entries(const fs::path& dir) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        // `ec` holds only this directory's iteration errors. A child that cannot be removed is
        // reported inside remove(), so its siblings are still visited.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) remove(it->path());
        if (ec) fail(ec, dir);
    }

    void fail(const std::error_code& ec, const fs::path& path) {
        std::string text = os_error_text(ec.value(), paths::text(path));
        if (stop_at_failure_) throw OsError(ec.value(), text);
        // The first text is kept because later ones are often consequences: a file that stays
        // makes its parent fail as not empty.
        if (!first_failure_) first_failure_ = std::move(text);
    }

    bool stop_at_failure_;
    std::optional<std::string> first_failure_;
};

}  // namespace

std::optional<std::string> remove_tree_best_effort(const std::filesystem::path& dir) {
    TreeRemover remover(false);
    remover.remove(dir);
    return remover.first_failure();
}

std::optional<std::string> remove_real_directory_best_effort(const std::filesystem::path& dir) {
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return std::nullopt;
    return remove_tree_best_effort(dir);
}

void remove_tree(const std::filesystem::path& dir) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dir, ec))) {
        throw OsError(std::nullopt, "Refusing to remove a symbolic link as a directory: '" + paths::text(dir) + "'");
    }
    TreeRemover(true).remove(dir);
}

}  // namespace larkmoor
