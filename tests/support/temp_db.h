#pragma once
// A real SQLite database in a temporary directory with the project's schema applied; the
// process-wide engine points at it for the fixture's lifetime.
#include "db/engine.h"
#include "db/schema.h"
#include "support/temp_dir.h"

#include <filesystem>

#ifndef LARKMOOR_SOURCE_DIR
#error "LARKMOOR_SOURCE_DIR must be defined"
#endif

namespace larkmoor::test_support {

inline std::filesystem::path schema_path() {
    return std::filesystem::path(LARKMOOR_SOURCE_DIR) / "sql" / "schema.sql";
}

class TempDb {
public:
    explicit TempDb(db::PoolOptions options = {}) {
        db::configure_engine_file(dir_ / "data.db", options);
        db::run_schema(schema_path());
    }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path file() const { return dir_ / "data.db"; }

private:
    TempDir dir_;
};

}  // namespace larkmoor::test_support
