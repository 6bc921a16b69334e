#include "importer/own_data.h"

#include "core/config.h"
#include "platform/paths.h"

#include <filesystem>
#include <system_error>

namespace larkmoor::importer {
namespace {

// The path with every link resolved (what does not exist is kept as written); "" when it cannot be.
std::string resolved(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? std::string() : paths::normalise(paths::text(real));
}

bool related(const std::string& path, const std::string& data) {
    return path == data || paths::is_inside(path, data) || paths::is_inside(data, path);
}

}  // namespace

bool touches_own_data(const std::string& path) {
    // Without a configuration (a tool, a test of the import alone) there is no data directory.
    if (path.empty() || !config::installed()) return false;
    const std::filesystem::path& data_dir = config::get().data_dir;
    const std::string data_as_written = paths::absolute(paths::text(data_dir));
    // As written and as resolved: a link to the data directory, or a data directory reached
    // through a link, is the same directory.
    if (related(paths::absolute(path), data_as_written)) return true;
    const std::string real_path = resolved(path), real_data = resolved(data_dir);
    return !real_path.empty() && !real_data.empty() && related(real_path, real_data);
}

}  // namespace larkmoor::importer
