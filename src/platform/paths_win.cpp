/*
 * Handles drive, share and root-relative paths, accepting both slashes and writing backslashes.
 * root_of() first cuts off the part that ".." must not remove and reports where the rest begins;
 * normalise() collapses that rest and puts the root back in front. absolute() uses the same root
 * to decide how much of the working directory a path still needs before it is normalised.
 */
#include "platform/paths.h"

#include "core/os_error.h"
#include "platform/path_components.h"
#include "platform/wide_text.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace larkmoor::paths {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The part of a path that ".." never climbs above: "C:\", "\\server\share\", "\" or "C:".
std::string root_of(const std::string& path, std::size_t& rest) {
    rest = 0;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // \\server\share
        std::size_t i = 2;
        // Two rounds, for the server and then the share; only the separator between them is
        // stepped over. For "\\srv\pub\x" this leaves i at the separator before "x", and the root
        // becomes "\\srv\pub\".
        for (int part = 0; part < 2 && i <= path.size(); ++part) {
            while (i < path.size() && !is_separator(path[i])) ++i;
            if (part == 0 && i < path.size()) ++i;
        }
        rest = i;
        std::string root = path.substr(0, i);
        for (char& c : root) c = c == '/' ? '\\' : c;
        return root + "\\";
    }
    if (path.size() >= 2 && path[1] == ':') {
        rest = 2;
        if (path.size() >= 3 && is_separator(path[2])) {
            rest = 3;
            return path.substr(0, 2) + "\\";
        }
        // "C:" without a separator is relative to that drive's own directory, so the root has no
        // trailing backslash, which callers read as "not rooted".
        return path.substr(0, 2);
    }
    if (!path.empty() && is_separator(path[0])) {
        rest = 1;
        return "\\";
    }
    return "";
}

}  // namespace

std::string normalise(const std::string& path) {
    if (path.empty()) return ".";
    std::size_t start = 0;
    const std::string root = root_of(path, start);
    // "C:\..\a" becomes "C:\a", but "C:..\a" keeps its "..", because only a root ending in a
    // backslash stops the climb.
    const bool rooted = !root.empty() && root.back() == '\\';
    const auto parts = collapsed_components(path, start, rooted, is_separator);
    std::string out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\\';
        out += parts[i];
    }
    // "\\server\share\" keeps no trailing separator beyond the drive's own "C:\".
    if (out.size() > 3 && out.back() == '\\' && parts.empty() && root.size() > 3) out.pop_back();
    return out.empty() ? "." : out;
}

std::string absolute(const std::string& path) {
    std::size_t rest = 0;
    const std::string root = root_of(path, rest);
    // Only a drive or share root names a complete location; a lone "\" still lacks its drive.
    if (!root.empty() && root.back() == '\\' && root != "\\") return normalise(path);
    std::error_code ec;
    const std::string cwd = text(std::filesystem::current_path(ec));
    if (ec) throw_os_error(ec.value());
    if (root == "\\") return normalise(cwd.substr(0, 2) + path);  // rooted on the current drive
    return normalise(cwd + "\\" + path.substr(rest));
}

bool is_inside(const std::string& path, const std::string& root) {
    // A drive root such as "C:\" already ends in the separator, whereas a normalised share does
    // not. The comparison is by exact bytes, so paths differing in letter case do not match.
    const std::string prefix = !root.empty() && root.back() == '\\' ? root : root + "\\";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string text(const std::filesystem::path& path) { return wide_text::to_utf8(wide_text::from_path(path)); }

}  // namespace larkmoor::paths
