#pragma once
// How much disk the program's own data take, as the settings page shows it.
#include <cstdint>

namespace larkmoor::library {

// The bytes of every regular file below the data directory (links are not followed): the
// database, the log, frames, playback copies, thumbnails and converted pictures. A model cache
// inside it is left out: it is the models' download, not data made from the library.
std::uint64_t data_directory_bytes();

}  // namespace larkmoor::library
