/*
 * Looks up a row's values by column name and converts them to the type asked for. Every read goes
 * through index_of, whose -1 becomes an exception in at, true in is_null and an empty optional in
 * the typed reads.
 */
#include "db/value.h"

#include <stdexcept>

namespace larkmoor::db {

int Row::index_of(const std::string& column) const {
    if (!names_) return -1;
    for (std::size_t i = 0; i < names_->size(); ++i) {
        // With duplicate column names the first one wins.
        if ((*names_)[i] == column) return static_cast<int>(i);
    }
    return -1;
}

const Value& Row::at(const std::string& column) const {
    int i = index_of(column);
    if (i < 0) throw std::out_of_range("no column " + column);
    return values_[static_cast<std::size_t>(i)];
}

bool Row::is_null(const std::string& column) const {
    int i = index_of(column);
    return i < 0 || std::holds_alternative<std::nullptr_t>(values_[static_cast<std::size_t>(i)]);
}

std::optional<std::int64_t> Row::int_or_null(const std::string& column) const {
    int i = index_of(column);
    if (i < 0) return std::nullopt;
    const Value& v = values_[static_cast<std::size_t>(i)];
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (auto p = std::get_if<double>(&v)) return static_cast<std::int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
        try {
            // Leading digits are enough: "12abc" gives 12, while "abc" throws and gives nothing.
            return std::stoll(*p);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<double> Row::real_or_null(const std::string& column) const {
    int i = index_of(column);
    if (i < 0) return std::nullopt;
    const Value& v = values_[static_cast<std::size_t>(i)];
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
    // Text is not parsed here, unlike in int_or_null: "1.5" gives nothing.
    return std::nullopt;
}

std::optional<std::string> Row::text_or_null(const std::string& column) const {
    int i = index_of(column);
    if (i < 0) return std::nullopt;
    const Value& v = values_[static_cast<std::size_t>(i)];
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v)) return std::to_string(*p);
    // std::to_string writes six decimals, so 0.5 becomes "0.500000".
    if (auto p = std::get_if<double>(&v)) return std::to_string(*p);
    return std::nullopt;
}

}  // namespace larkmoor::db
