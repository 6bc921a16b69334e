#pragma once
// Helpers every table-access module shares.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace larkmoor::dao {

using OrderedJson = nlohmann::ordered_json;

// The current UTC time as "%Y-%m-%d %H:%M:%S"; created_at/updated_at hold this text.
std::string now_text();

// A random UUID version 4 as 32 lower-case hexadecimal digits, no dashes.
std::string new_uuid_hex();

template <typename T>
OrderedJson json_or_null(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace larkmoor::dao
