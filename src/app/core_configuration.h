#pragma once
// The core configuration of the start-up: .env files, the data directory, logging, the derived
// directories and the database engine, in that order.

namespace larkmoor::config {

// Runs the core configuration the first time it is called; later calls return at once.
// Throws on a configuration that cannot be used (data directory, log file, a number).
void core_configure();

}  // namespace larkmoor::config
