/*
 * Runs SQL on one SQLite handle, from named parameters to typed rows. The public calls all go
 * through for_each, which has prepare expand the lists, compile and bind, then steps the statement
 * and shows each row to a callback through a Cursor. SQLite failures leave by throw_sqlite, which
 * also notices a damaged file. The handle is opened without SQLite's own mutex, so only one thread
 * at a time may use a Connection and its statements.
 */
#include "db/connection.h"

#include "db/damage.h"
#include "db/page_layout.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <stdexcept>

namespace larkmoor::db {
namespace {

// How long a statement may wait for another connection's lock before it fails as busy.
constexpr int kBusyTimeoutMs = 30000;

// Characters that can continue a parameter name. The cast is needed because isalnum is undefined
// for negative char values, which bytes of UTF-8 text can be.
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Text and bytes are bound as SQLITE_TRANSIENT, so SQLite copies them: the values belong to a
// local of prepare and are gone before the statement is first stepped.
void bind_value(sqlite3* db, sqlite3_stmt* stmt, int index, const Value& v) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
        rc = sqlite3_bind_null(stmt, index);
    } else if (auto i = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, index, *i);
    } else if (auto d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, index, *d);
    } else if (auto s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto b = std::get_if<Blob>(&v)) {
        rc = sqlite3_bind_blob64(stmt, index, b->data(), b->size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw_sqlite(db, rc);
}

}  // namespace

namespace {

// Gives for example [1,"a",null]. An empty list becomes [], from which json_each yields no rows.
// Bytes have no JSON form and are refused; text must be valid UTF-8, or dump throws.
std::string list_as_json(const List& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& v : list.values) {
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Blob>) {
                    throw std::invalid_argument("a list parameter cannot hold bytes");
                } else {
                    array.push_back(x);
                }
            },
            v);
    }
    return array.dump();
}

}  // namespace

// With a list named ids, "id IN :ids" becomes "id IN (SELECT value FROM json_each(:ids))", so the
// SQL writes the parameter without parentheses of its own. Other parameters leave the text as it
// is.
std::pair<std::string, std::vector<std::pair<std::string, Value>>> expand_list_params(const std::string& sql,
                                                                                      const Params& params) {
    std::vector<std::pair<std::string, Value>> flat;
    std::string out = sql;
    for (const auto& [name, param] : params) {
        if (auto list = std::get_if<List>(&param)) {
            // One JSON array bound as one parameter: the statement's cost grows with the list, and
            // a list may be longer than SQLite allows parameters in one statement.
            const std::string replacement = "(SELECT value FROM json_each(:" + name + "))";
            const std::string token = ":" + name;
            std::string rewritten;
            std::size_t pos = 0;
            while (true) {
                auto hit = out.find(token, pos);
                if (hit == std::string::npos) break;
                std::size_t end = hit + token.size();
                // The token may be just the start of a longer name. Looking for ":id" in "a=:ids"
                // hits at 2 and ends at 5, where 's' follows, so "a=:id" is copied unchanged and
                // the search goes on from 5.
                if (end < out.size() && is_name_char(out[end])) {
                    rewritten.append(out, pos, end - pos);
                    pos = end;
                    continue;
                }
                rewritten.append(out, pos, hit - pos);
                rewritten += replacement;
                // The search continues in the old text, behind the hit. The replacement contains
                // the token itself and would be found again without end if it were searched too.
                pos = end;
            }
            rewritten.append(out, pos, std::string::npos);
            out = std::move(rewritten);
            flat.emplace_back(name, list_as_json(*list));
        } else {
            flat.emplace_back(name, std::visit(
                                        [](const auto& v) -> Value {
                                            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, List>) {
                                                // Never reached, as lists took the branch above; the
                                                // visitor must still compile for that alternative.
                                                return nullptr;
                                            } else {
                                                return v;
                                            }
                                        },
                                        param));
        }
    }
    return {out, flat};
}

// SQL NULL comes back as empty text, so ask is_null where the two differ. The length is asked for
// after the text, because fetching the text may convert the column and change its size; using it
// keeps embedded zero bytes.
std::string Cursor::text(int i) const {
    const auto* p = sqlite3_column_text(stmt_, i);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::string_view Cursor::text_view(int i) const {
    const auto* p = sqlite3_column_text(stmt_, i);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

std::pair<const void*, std::size_t> Cursor::blob(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

// The type is read first, since SQLite leaves it undefined once an accessor has converted the
// column. A blob of length zero arrives as a null pointer with size 0 and becomes an empty Blob,
// not a null.
Value Cursor::value(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER: return integer(i);
        case SQLITE_FLOAT: return real(i);
        case SQLITE_TEXT: return text(i);
        case SQLITE_BLOB: {
            auto [p, n] = blob(i);
            const auto* bytes = static_cast<const std::uint8_t*>(p);
            return Blob(bytes, bytes + n);
        }
        default: return nullptr;
    }
}

Connection::Connection(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(paths::text(file).c_str(), &raw, flags, nullptr);
    // SQLite usually hands out a handle even when opening fails. Owning it before the check closes
    // it on the throw, and keeps it open while its error message is read.
    db_.reset(raw);
    if (rc != SQLITE_OK) throw_sqlite(raw, rc);
    guard_connection(raw);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // From here on result codes carry detail in their upper bits; comparing one with a primary
    // code needs the low byte.
    sqlite3_extended_result_codes(raw, 1);
    // A new database gets pages that pack the stored vectors; the size is fixed by the first
    // write, so this comes first. On an existing database it changes nothing.
    execute("PRAGMA page_size=" + std::to_string(PAGE_SIZE));
    // Readers must not block the writer; foreign-key rules hold on every connection.
    query("PRAGMA journal_mode=WAL");
    execute("PRAGMA foreign_keys=ON");
}

// Compiles only the first statement in the text; anything after it is ignored. A parameter the SQL
// names but `params` does not stays unbound and reads as NULL, without an error.
StatementHandle Connection::prepare(const std::string& sql, const Params& params) {
    auto [text, flat] = expand_list_params(sql, params);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), text.c_str(), static_cast<int>(text.size()), &raw, nullptr);
    StatementHandle stmt(raw);
    if (rc != SQLITE_OK) throw_sqlite(db_.get(), rc);
    if (!raw) return stmt;
    for (const auto& [name, value] : flat) {
        int index = sqlite3_bind_parameter_index(raw, (":" + name).c_str());
        if (index == 0) continue;  // a parameter the statement does not use
        bind_value(db_.get(), raw, index, value);
    }
    return stmt;
}

// An error can come after some rows have already been handed over, so `on_row` must not take a row
// as proof that the statement will finish. If `on_row` throws, the handle finalizes the statement
// on the way out.
void Connection::for_each(const std::string& sql, const Params& params,
                          const std::function<void(const Cursor&)>& on_row) {
    auto stmt = prepare(sql, params);
    if (!stmt) return;  // only blanks or comments
    Cursor cursor(stmt.get());
    while (true) {
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            if (on_row) on_row(cursor);
            continue;
        }
        if (rc == SQLITE_DONE) break;
        throw_sqlite(db_.get(), rc);
    }
}

int Connection::execute(const std::string& sql, const Params& params) {
    for_each(sql, params, nullptr);
    // SQLite keeps this count from the last INSERT, UPDATE or DELETE, so it says nothing after a
    // statement such as BEGIN.
    return sqlite3_changes(db_.get());
}

std::vector<Row> Connection::query(const std::string& sql, const Params& params) {
    std::vector<Row> rows;
    std::shared_ptr<std::vector<std::string>> names;
    for_each(sql, params, [&](const Cursor& c) {
        int n = c.column_count();
        // The column names are built at the first row and shared by all rows of the result.
        if (!names) {
            names = std::make_shared<std::vector<std::string>>();
            for (int i = 0; i < n; ++i) names->push_back(c.name(i));
        }
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) values.push_back(c.value(i));
        rows.emplace_back(names, std::move(values));
    });
    return rows;
}

std::optional<Row> Connection::query_one(const std::string& sql, const Params& params) {
    // Reads every matching row before keeping the first, so a broad statement should carry its own
    // LIMIT.
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

bool Connection::is_alive() noexcept {
    try {
        query("SELECT 1");
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace larkmoor::db
