/*
 * Reads and writes settings as text rows through a connection taken anew from db::connect() in
 * each call. Both writes are upserts that rely on the key being unique, so a key is created or
 * overwritten in one statement, without a lookup first.
 */
#include "dao/settings_dao.h"

#include "db/engine.h"

namespace larkmoor::dao {

std::optional<std::string> get_setting(const std::string& key, const std::optional<std::string>& fallback) {
    auto row = db::connect()->query_one("SELECT value FROM settings WHERE key = :key", {{"key", key}});
    if (!row) return fallback;
    return row->text_or_null("value");
}

void set_setting(const std::string& key, const std::string& value) {
    db::connect()->execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (:key, :value, :now) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        {{"key", key}, {"value", value}, {"now", now_text()}});
}

OrderedJson get_all_settings() {
    OrderedJson all = OrderedJson::object();
    db::connect()->for_each("SELECT key, value FROM settings", {}, [&](const db::Cursor& c) {
        all[c.text(0)] = c.is_null(1) ? OrderedJson(nullptr) : OrderedJson(c.text(1));
    });
    return all;
}

std::int64_t increment_launch_count() {
    const std::string now = now_text();
    auto conn = db::connect();
    // The count is raised inside SQL: no row gives '1', '41' becomes '42', and text that is no
    // number casts to 0 and becomes '1'. A NULL stays NULL and is answered as 1 below.
    conn->execute(
        "INSERT INTO settings (key, value, updated_at) VALUES ('launch_count', '1', :now) "
        "ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(settings.value AS INTEGER) + 1 AS TEXT), "
        "updated_at = :now",
        {{"now", now}});
    auto row = conn->query_one("SELECT value FROM settings WHERE key = 'launch_count'");
    if (!row) return 1;
    auto text = row->text_or_null("value");
    if (!text) return 1;
    try {
        std::size_t used = 0;
        auto value = std::stoll(*text, &used);
        // stoll stops at the first character that is no digit, so the whole text must have been
        // used for the number to count.
        return used == text->size() ? value : 1;
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace larkmoor::dao
