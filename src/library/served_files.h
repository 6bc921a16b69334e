#pragma once
// Which files a client may have served (or saved) by naming their path. In the data directory only
// the folders derived from media: frames/, proxies/ and thumbs/, never the database, the logs
// or the model cache. Elsewhere only a path the database records as a media file or a frame.
#include <string>
#include <vector>

namespace larkmoor::library {

// The servable folders of the data directory, as normalised path texts.
std::vector<std::string> servable_folders();

// Whether a normalised path is one of the servable folders or lies below one, both as written
// and once symbolic links are resolved (a link out of them does not count).
bool is_in_servable_folder(const std::string& normalised_path);

// The rule for client-supplied paths: normalised, then inside the data directory it must be in a
// servable folder; outside it, it must equal (letter case included) a recorded frame path or
// media file path. The database files are refused under any name.
bool is_authorised_frame(const std::string& path);

}  // namespace larkmoor::library
