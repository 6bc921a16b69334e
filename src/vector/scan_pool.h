#pragma once
// The threads that score the cache for searches: started once, on first use, and kept, so a
// search starts no thread of its own. A search hands over a number of equal pieces of work;
// the calling thread and idle pool threads take pieces on demand until none is left, so when
// the cores are shared and one thread is held up the others take over its part.
#include <cstddef>
#include <functional>

namespace larkmoor::vector_store {

// Threads that may work on one call at once, the caller included: by default one per CPU this
// process may use.
std::size_t scan_participants();

// Below this many rows per thread a scan stays on the calling thread.
inline constexpr std::size_t kMinRowsPerWorker = 25000;
std::size_t scan_min_rows_per_participant();

// Sets how many threads work on one call, and from how many rows per thread a scan is split,
// from the next call on; (0, kMinRowsPerWorker) restores the defaults. For tests and benchmarks
// that compare splits of the same work.
void set_scan_split(std::size_t participants, std::size_t min_rows_per_participant = kMinRowsPerWorker);

// Runs work(participant, piece) for every piece in [0, pieces) and returns when all have run.
// participant is 0 for the calling thread and below `participants` for the others, so each
// can keep its own partial result. At most `participants` threads take part.
void run_in_pool(std::size_t pieces, std::size_t participants,
                 const std::function<void(std::size_t participant, std::size_t piece)>& work);

}  // namespace larkmoor::vector_store
