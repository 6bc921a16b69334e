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

}  // namespace larkmoor::db
