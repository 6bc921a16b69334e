/*
 * Splits a path text and collapses it in one pass, using the result vector as a stack that ".."
 * pops.
 */
#include "platform/path_components.h"

namespace larkmoor::paths {

std::vector<std::string> collapsed_components(const std::string& path, std::size_t start, bool rooted,
                                              bool (*separator)(char)) {
    std::vector<std::string> parts;
    // At start == path.size() this still reads one empty last component, which is dropped; the
    // step past it then ends the loop.
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !separator(path[end])) ++end;
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // From "a/../../b" a relative path keeps "..", "b", while a rooted one keeps just "b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);  // a relative path may climb; a rooted one stops at its root
            }
            continue;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace larkmoor::paths
