/*
 * Handles paths with '/' as the one separator. absolute() puts the working directory in front
 * where needed and passes the text to normalise(), which has collapsed_components() split it and
 * then joins the parts again.
 */
#include "platform/paths.h"

#include "core/os_error.h"
#include "platform/path_components.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace larkmoor::paths {

std::string normalise(const std::string& path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    const auto parts = collapsed_components(path, 0, rooted, [](char c) { return c == '/'; });
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return normalise(path);
    std::vector<char> buffer(4096);
    // ERANGE means the directory's name did not fit, so the buffer doubles (4096, 8192, ...) until
    // it does; other errors are thrown.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) throw_os_error(errno);
        buffer.resize(buffer.size() * 2);
    }
    return normalise(std::string(buffer.data()) + "/" + path);
}

bool is_inside(const std::string& path, const std::string& root) {
    // The added slash keeps "/data2" from counting as inside "/data"; "/" already ends in one.
    const std::string prefix = root == "/" ? root : root + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string text(const std::filesystem::path& path) { return path.string(); }

}  // namespace larkmoor::paths
