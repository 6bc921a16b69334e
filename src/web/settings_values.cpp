/*
 * Turns JSON setting values into the text that is stored, and shortens paths below the home
 * directory for display. setting_text chooses a form by JSON type and passes real numbers to
 * real_number_text, which lays out the digits itself. Null and non-finite numbers end in
 * std::invalid_argument. The functions share no state.
 */
#include "web/settings_values.h"

#include "core/config.h"
#include "platform/user_dirs.h"
#include "platform/paths.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace larkmoor::web::settings {

std::string real_number_text(double value) {
    // The shortest round-trip digits, then laid out by the decimal exponent.
    char buffer[64];
    // Without a precision argument to_chars writes the fewest digits that read back as the same
    // double: 150.0 gives "1.5e+02".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) throw std::invalid_argument("number cannot be written");
    const std::string sci(buffer, end);
    // "inf" and "nan" both contain an n, which no finite number in this form does.
    if (sci.find_first_of("ni") != std::string::npos) throw std::invalid_argument("not a finite number: " + sci);

    const bool negative = sci.front() == '-';
    const auto e_pos = sci.find('e');
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        const int point = exponent + 1;  // digits before the decimal point
        const int count = static_cast<int>(digits.size());
        if (point <= 0) {
            // 0.0015 has digits "15" and exponent -3, so point is -2 and two zeros follow "0.".
            out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
        } else if (point < count) {
            out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
        } else {
            // 1500.0 has digits "15" and point 4, so two zeros are added: "1500.0".
            out.append(digits).append(static_cast<std::size_t>(point - count), '0').append(".0");
        }
        return out;
    }
    out.append(digits, 0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    const int magnitude = exponent < 0 ? -exponent : exponent;
    out.append(exponent < 0 ? "e-" : "e+").append(magnitude < 10 ? "0" : "").append(std::to_string(magnitude));
    return out;
}

std::string setting_text(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return value.get<std::string>();
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case nlohmann::json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        // The parser keeps non-negative whole numbers as unsigned, so values above the signed
        // 64-bit maximum keep their exact digits.
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return real_number_text(value.get<double>());
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            // The replace handler puts U+FFFD in place of invalid UTF-8, where dump would
            // otherwise throw.
            return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        default:
            throw std::invalid_argument("a setting needs a value");
    }
}

std::string _display_path(const std::string& path, const std::string& home) {
    std::string prefix = home;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // With "/" as home every absolute path would match, so the path is left as it is.
    if (prefix.empty() || prefix == "/") return path;
    if (path.compare(0, prefix.size(), prefix) != 0) return path;
    return std::string("~").append(path, prefix.size());
}

std::string _display_path(const std::string& path) { return _display_path(path, paths::text(user_dirs::home_dir())); }

}  // namespace larkmoor::web::settings
