#pragma once
// One SQLite connection with named parameters and expanding list parameters.
#include "db/sqlite_handle.h"
#include "db/value.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace larkmoor::db {

// A prepared statement being stepped; column accessors are valid for the current row.
class Cursor {
public:
    explicit Cursor(sqlite3_stmt* stmt) : stmt_(stmt) {}
    int column_count() const { return sqlite3_column_count(stmt_); }
    std::string name(int i) const { return sqlite3_column_name(stmt_, i); }
    bool is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }
    double real(int i) const { return sqlite3_column_double(stmt_, i); }
    std::string text(int i) const;
    // The column's text without a copy; valid until the next step.
    std::string_view text_view(int i) const;
    // The column's bytes; valid until the next step.
    std::pair<const void*, std::size_t> blob(int i) const;
    Value value(int i) const;

private:
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    explicit Connection(const std::filesystem::path& file);

    // Runs one statement; returns the number of rows it changed.
    int execute(const std::string& sql, const Params& params = {});
    // Runs one statement and collects its rows.
    std::vector<Row> query(const std::string& sql, const Params& params = {});
    // Runs one statement and hands every row to `on_row` without copying it.
    void for_each(const std::string& sql, const Params& params, const std::function<void(const Cursor&)>& on_row);
    // The first row, or nothing.
    std::optional<Row> query_one(const std::string& sql, const Params& params = {});

    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
    // A cheap round trip that fails when the connection is no longer usable.
    bool is_alive() noexcept;
    sqlite3* raw() const { return db_.get(); }

private:
    StatementHandle prepare(const std::string& sql, const Params& params);

    SqliteHandle db_;
};

// Rewrites ":name" of every List parameter into a subquery over one JSON array parameter
// "(SELECT value FROM json_each(:name))" and flattens the parameters accordingly, so that a list
// of any length costs one bound parameter. Exposed for tests.
std::pair<std::string, std::vector<std::pair<std::string, Value>>> expand_list_params(const std::string& sql,
                                                                                      const Params& params);

}  // namespace larkmoor::db
