#pragma once
// How often the indexing of a media started without ending: counted in the database before the
// work starts and cleared when it ends, so that a media whose indexing ends the whole process
// (out of memory, a crash in a library) is known as such at the next start.
#include <cstdint>
#include <string>

namespace larkmoor::dao {

// One more start of the media's indexing.
void count_indexing_attempt(std::int64_t media_id);
// The indexing ended (well or with a recorded failure), or the program closes in order.
void clear_indexing_attempts(std::int64_t media_id);
// The attempts counted for a media (0 for an unknown id).
int indexing_attempts(std::int64_t media_id);
// Media still "indexing" whose indexing started `attempts` times or more without ending become
// "error" with `code` and `detail`, their counter cleared; returns how many.
int fail_media_with_attempts(int attempts, const std::string& code, const std::string& detail);

}  // namespace larkmoor::dao
