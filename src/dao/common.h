#pragma once
// Helpers every table-access module shares.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace larkmoor::dao {

using OrderedJson = nlohmann::ordered_json;

// The current UTC time as "%Y-%m-%d %H:%M:%S"; created_at/updated_at hold this text.
std::string now_text();

// A random UUID version 4 as 32 lower-case hexadecimal digits, no dashes.
std::string new_uuid_hex();

// The bounds of the texts that begin with `prefix`, for a range of an index: from the prefix up
// to the prefix with its last byte raised by one (paths' separators are never the byte 0xFF).
std::pair<std::string, std::string> prefix_bounds(const std::string& prefix);

template <typename T>
OrderedJson json_or_null(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace larkmoor::dao
