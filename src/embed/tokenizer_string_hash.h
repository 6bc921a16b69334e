#pragma once
// Hashing that lets string-keyed maps be searched with a string_view, without a copy.
#include <cstddef>
#include <functional>
#include <string_view>

namespace larkmoor::tokenizer {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace larkmoor::tokenizer
