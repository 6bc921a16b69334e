#include "db/schema.h"

#include "core/config.h"
#include "core/logging.h"
#include "db/engine.h"
#include "db/integrity_check.h"
#include "db/page_layout.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/paths.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace larkmoor::db {

void run_schema(const std::filesystem::path& script) {
    std::ifstream in(script, std::ios::binary);
    if (!in) throw_os_error(errno ? errno : ENOENT, paths::text(script));
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();

    auto conn = connect();
    auto run = [&](const std::string& statement) {
        try {
            conn->execute(statement);
        } catch (const DatabaseError& e) {
            std::string why = text::ascii_lower(e.what());
            if (why.find("duplicate column") == std::string::npos && why.find("already exists") == std::string::npos) throw;
        }
    };
    // Statement by statement, so that a column or table that exists already stops nothing. A ';'
    // ends a statement only where SQLite says so: not inside a comment, a literal or a trigger.
    std::size_t begin = 0;
    for (std::size_t end = text.find(';'); end != std::string::npos; end = text.find(';', end + 1)) {
        const std::string piece = text.substr(begin, end + 1 - begin);
        if (!sqlite3_complete(piece.c_str())) continue;
        run(piece);
        begin = end + 1;
    }
    if (const std::string rest = text::trim(text.substr(begin)); !rest.empty()) run(rest);
    logging::get("app_core")->info("Schema applied from {}", paths::text(script));
}

namespace {

constexpr const char* kPlaybackUpgrade = "playback_states";

// The copy of a media as the worker names it, counted when not empty.
bool has_copy(const std::filesystem::path& proxy_dir, std::int64_t media_id) {
    std::error_code ec;
    const auto copy = proxy_dir / (std::to_string(media_id) + ".mp4");
    return std::filesystem::is_regular_file(copy, ec) && std::filesystem::file_size(copy, ec) > 0 && !ec;
}

}  // namespace

bool _upgrade_playback_states(const std::filesystem::path& proxy_dir) {
    auto conn = connect();
    conn->execute("BEGIN IMMEDIATE");
    try {
        if (conn->query_one("SELECT 1 AS done FROM data_upgrades WHERE name = :name", {{"name", kPlaybackUpgrade}})) {
            conn->execute("COMMIT");
            return false;
        }
        // The timestamp text every table writes, made by SQLite by the same rule.
        const std::string now =
            conn->query_one("SELECT strftime('%Y-%m-%d %H:%M:%S', 'now') AS now")->text("now");
        // Their frames were never taken because the copy came first; now it comes last.
        const int revived = conn->execute(
            "UPDATE media_files SET status = 'pending', error_code = NULL, error_message = '', frames_total = 0, "
            "frames_extracted = 0, frames_indexed = 0, transcode_progress = -1, updated_at = :now "
            "WHERE file_type = 'video' AND status = 'error' AND error_code = 'TRANSCODE_FAILED'",
            {{"now", now}});
        std::vector<std::int64_t> with_copy, without;
        conn->for_each("SELECT id FROM media_files WHERE file_type = 'video' AND status = 'indexed' "
                       "AND playback_status IS NULL",
                       {}, [&](const Cursor& c) {
                           const std::int64_t id = c.integer(0);
                           (has_copy(proxy_dir, id) ? with_copy : without).push_back(id);
                       });
        // Before, an indexed video had its copy whenever it needed one.
        for (const auto& [ids, state] : {std::pair{&with_copy, "copy"}, std::pair{&without, "original"}}) {
            for (const std::int64_t id : *ids) {
                conn->execute("UPDATE media_files SET playback_status = :state WHERE id = :id",
                              {{"state", std::string(state)}, {"id", id}});
            }
        }
        conn->execute("INSERT INTO data_upgrades (name, applied_at) VALUES (:name, :now)",
                      {{"name", kPlaybackUpgrade}, {"now", now}});
        conn->execute("COMMIT");
        logging::get("app_core")->info(
            "Playback states recorded for {} indexed video(s); {} video(s) that failed only for their playback "
            "copy are indexed again",
            with_copy.size() + without.size(), revived);
        return true;
    } catch (...) {
        try {
            conn->execute("ROLLBACK");
        } catch (...) {
            // The failure below says what went wrong; an open transaction ends with the connection.
        }
        throw;
    }
}

void _run_schema() {
    // A damaged file is kept as it is: no conversion, no schema, nothing that writes.
    if (!check_file_at_start(engine())) return;
    convert_page_size(engine());
    run_schema(config::get().base_dir / "sql" / "schema.sql");
    _upgrade_playback_states(config::get().proxy_dir);
}

}  // namespace larkmoor::db
