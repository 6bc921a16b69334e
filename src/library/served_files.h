#pragma once
// Which files a client may have served (or saved) by naming their path. In the data directory only
// the folders derived from media: frames/, proxies/ and thumbs/, never the database, the logs
// or the model cache. Elsewhere only a path the database records as a media file or a frame.
#include "platform/opened_file.h"

#include <memory>
#include <optional>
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

enum class ServeRefusal {
    forbidden,  // a link out of the folder, a way out of it, or a database file
    missing,    // nothing there, or no regular file
};

// A file opened for serving, or why it may not be served. Size, validators and bytes of the
// answer all come from `file`: a name swapped after the checks leads nowhere.
struct ServedFile {
    std::shared_ptr<const OpenedFile> file;
    std::optional<ServeRefusal> refused;
};

// Opens a normalised path that lies in a servable folder (the caller made sure it does, as
// written), following no symbolic link below the data directory.
ServedFile open_in_servable_folder(const std::string& normalised_path);

// Opens a file the user chose (a media file or a frame the database records), links followed.
ServedFile open_user_file(const std::string& path);

// A normalised path inside the data directory goes through open_in_servable_folder (refused when
// it lies in no servable folder), any other through open_user_file.
ServedFile open_served_path(const std::string& normalised_path);

}  // namespace larkmoor::library
