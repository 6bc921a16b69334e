#pragma once
// The database's page size. A stored vector takes a little over 2 KB, so with SQLite's default
// 4 KB pages only one fits a page and half the file is empty; 32 KB pages hold fifteen.
#include "db/engine.h"

namespace larkmoor::db {

inline constexpr int PAGE_SIZE = 32768;

// Rewrites a database made with smaller pages to PAGE_SIZE, once, logging the start and the
// end. Needs the database to itself (start-up, before anything else opens it); when that or
// the rewrite fails the database stays as it was, a warning is logged and nothing else changes.
void convert_page_size(Pool& pool);

}  // namespace larkmoor::db
