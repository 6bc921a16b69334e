/*
 * Turns query text into numbers, with two ways of reporting bad input: whole numbers throw
 * std::invalid_argument, while seconds come back as nothing. Both parsers trim first and then
 * require the entire rest to be a number. An absent whole-number parameter is nothing, but one
 * present with an empty value reaches the parser and throws.
 */
#include "web/query_number.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace larkmoor::web {

std::int64_t parse_whole_number(const std::string& raw) {
    const std::string text = text::trim(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size()) throw std::invalid_argument("invalid literal for int(): '" + raw + "'");
    // The magnitude stops at the largest the sign allows: 2^63 - 1 above zero, 2^63 below it.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t limit = negative ? kMax + 1 : kMax;
    std::uint64_t value = 0;
    bool last_was_digit = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // An underscore needs a digit before it and a character after it. In "1__0" the second one
        // finds last_was_digit false, falls through to the digit test and throws, as the last one
        // in "5_" does.
        if (c == '_' && last_was_digit && i + 1 < text.size()) {
            last_was_digit = false;
            continue;
        }
        if (c < '0' || c > '9') throw std::invalid_argument("invalid literal for int(): '" + raw + "'");
        last_was_digit = true;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value cannot wrap. With a limit of 127, 12 then 7 gives
        // (127 - 7) / 10 = 12 and 127 is kept; 12 then 8 gives 11, so value becomes 127. The loop
        // goes on, as a later bad character must still throw.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    if (!last_was_digit) throw std::invalid_argument("invalid literal for int(): '" + raw + "'");
    if (!negative) return static_cast<std::int64_t>(value);
    // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
    return value > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
}

std::optional<double> parse_seconds(const std::string& raw) {
    const std::string text = text::trim(raw);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "1.5s" is caught by the end test;
    // it also accepts "inf" and "nan", which isfinite turns away.
    const bool valid = !text.empty() && error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
    return valid ? std::optional<double>(value) : std::nullopt;
}

std::optional<std::int64_t> int_query_param(const Request& request, const std::string& name) {
    auto value = request.query_param(name);
    if (!value) return std::nullopt;
    return parse_whole_number(*value);
}

}  // namespace larkmoor::web
