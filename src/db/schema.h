#pragma once
#include <filesystem>

namespace larkmoor::db {

// Applies the schema script (sql/schema.sql in the resource directory) statement by statement;
// "duplicate column" and "already exists" failures are expected on a current database.
void run_schema(const std::filesystem::path& script);

// The script of this installation: <base dir>/sql/schema.sql, after converting a database
// made with smaller pages (see page_layout.h). Neither runs on a file found damaged at start
// (see integrity_check.h): that is left as it is.
void _run_schema();

// Once per database (remembered in data_upgrades): videos indexed before their playback was a
// state of its own get one (a copy when theirs is in `proxy_dir`, else the original), and
// videos that failed only because their copy could not be built go back to pending, to be
// indexed first and get their copy afterwards. `proxy_dir` holds the copies, named
// <id>.mp4. True when it ran now.
bool _upgrade_playback_states(const std::filesystem::path& proxy_dir);

}  // namespace larkmoor::db
