#pragma once
// The lexical collapse both systems' path texts share: "." and empty components dropped, ".."
// removing the component before it, never climbing above a root.
#include <string>
#include <vector>

namespace larkmoor::paths {

// The components of `path` from `start` on, split where `separator` says, collapsed. A rooted
// path keeps no leading "..".
std::vector<std::string> collapsed_components(const std::string& path, std::size_t start, bool rooted,
                                              bool (*separator)(char));

}  // namespace larkmoor::paths
