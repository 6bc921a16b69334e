#pragma once
// The files the system derives from one media in the data directory. Everything that belongs to
// one media is listed here, so that deletion, reset and re-indexing treat all of it alike.
#include <cstdint>

namespace larkmoor::library {

// Removes the frames directory, the playback proxy, the cached thumbnails and the converted
// full-size pictures of one media; never fails (a failure is logged as a warning). The paths are
// made from the id alone, inside the data directory; a link in their place is never followed.
void remove_derived_artifacts(std::int64_t media_id);

}  // namespace larkmoor::library
