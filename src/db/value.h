#pragma once
// Values bound to and read from statements.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace larkmoor::db {

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// An expanding parameter: written as ":name" after IN, it stands for the set of its values (bound
// as one JSON array, so any length works). Blobs cannot be list values.
struct List {
    std::vector<Value> values;
};

using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob, List>;
using Params = std::vector<std::pair<std::string, Param>>;

// Parameters whose value is optional: absent means SQL NULL.
inline Param opt(const std::optional<std::string>& v) { return v ? Param(*v) : Param(nullptr); }
inline Param opt(const std::optional<std::int64_t>& v) { return v ? Param(*v) : Param(nullptr); }
inline Param opt(const std::optional<double>& v) { return v ? Param(*v) : Param(nullptr); }

// One result row, columns by name.
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    bool has(const std::string& column) const { return index_of(column) >= 0; }
    const Value& at(const std::string& column) const;
    const Value& at(std::size_t i) const { return values_.at(i); }
    std::size_t size() const { return values_.size(); }

    bool is_null(const std::string& column) const;
    // Typed reads; a NULL or missing column gives nothing.
    std::optional<std::int64_t> int_or_null(const std::string& column) const;
    std::optional<double> real_or_null(const std::string& column) const;
    std::optional<std::string> text_or_null(const std::string& column) const;
    std::int64_t integer(const std::string& column, std::int64_t fallback = 0) const {
        return int_or_null(column).value_or(fallback);
    }
    std::string text(const std::string& column, const std::string& fallback = {}) const {
        return text_or_null(column).value_or(fallback);
    }

private:
    int index_of(const std::string& column) const;

    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

}  // namespace larkmoor::db
