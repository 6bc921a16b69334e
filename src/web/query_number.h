#pragma once
// Numbers read from query parameters.
#include "web/request.h"

#include <cstdint>
#include <optional>
#include <string>

namespace larkmoor::web {

// Parses a whole number written in decimal: surrounding blanks, a sign and "_" between digits
// are allowed. Values beyond the 64-bit range saturate. Throws std::invalid_argument otherwise.
std::int64_t parse_whole_number(const std::string& text);

// A number of seconds (a finite decimal number, blanks around allowed); nothing otherwise.
std::optional<double> parse_seconds(const std::string& text);

// The parameter as a whole number, nothing when absent; an unparsable value throws.
std::optional<std::int64_t> int_query_param(const Request& request, const std::string& name);

}  // namespace larkmoor::web
