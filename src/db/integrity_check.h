#pragma once
// The check of the database file at start, before anything writes to it.
#include "db/engine.h"

#include <cstdint>

namespace larkmoor::db {

// Up to this size the whole file is checked at every start; a bigger one is left to SQLite's own
// checks as the run reads it, which report damage just the same.
inline constexpr std::uintmax_t QUICK_CHECK_LIMIT_BYTES = 512ull << 20;

// Runs SQLite's quick check over the engine's file when there is one and it is small enough, and
// reports damage when the check finds any. True when the file may be written to.
bool check_file_at_start(Pool& pool, std::uintmax_t limit_bytes = QUICK_CHECK_LIMIT_BYTES);

}  // namespace larkmoor::db
