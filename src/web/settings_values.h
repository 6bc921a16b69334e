#pragma once
// How the settings endpoints turn JSON values into stored text, and paths into what the settings
// page may show.
#include <nlohmann/json.hpp>

#include <string>

namespace larkmoor::web::settings {

// The text a setting's JSON value is stored as: a string unchanged; a whole number as its
// decimal digits (7 -> "7"); any other number as real_number_text; true and false as "True" and
// "False"; a list or an object as its compact JSON text ([1,"a"] -> "[1,\"a\"]"). A whole
// number too large for 64 bits arrives as a real number. Null has no text (std::invalid_argument).
std::string setting_text(const nlohmann::ordered_json& value);

// The shortest decimal text that reads back as the same double, a whole value keeping ".0"
// (5.0 -> "5.0", 0.15 -> "0.15"); below 1e-4 and from 1e16 on, in exponent form with at least
// two exponent digits (1e-05, 1e+16).
std::string real_number_text(double value);

// The path with the user's home directory at its beginning written as "~" (a plain text
// prefix test), so that the user's name never shows; any other path unchanged.
std::string _display_path(const std::string& path);
std::string _display_path(const std::string& path, const std::string& home);

}  // namespace larkmoor::web::settings
