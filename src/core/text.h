#pragma once
// Small text helpers for ASCII-level parsing (configuration, headers, SQL error texts).
#include <algorithm>
#include <string>
#include <string_view>

namespace larkmoor::text {

// `s` without the blanks (space, tab, CR, LF, FF, VT) at either end.
inline std::string trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto start = s.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    return std::string(s.substr(start, s.find_last_not_of(blanks) - start + 1));
}

// `s` with A-Z lowered; other bytes unchanged.
inline std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The first `limit` characters of a UTF-8 text, never splitting one.
inline std::string first_chars(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == limit) return text.substr(0, i);
    }
    return text;
}

}  // namespace larkmoor::text
