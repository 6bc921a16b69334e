// Desktop services for the user interface under /api/media: the window's folder and file pickers,
// showing a media file's source in the file manager, the default save folder, and saving a copy
// of a served file into that folder or one the user chose in a dialog.
#include "core/logging.h"
#include "core/text.h"
#include "dao/media_file_dao.h"
#include "importer/helpers.h"
#include "platform/chosen_folders.h"
#include "platform/desktop_open.h"
#include "platform/file_status.h"
#include "platform/native_dialogs.h"
#include "platform/paths.h"
#include "library/served_files.h"
#include "platform/saved_copy.h"
#include "web/files_routes.h"
#include "web/http_error.h"
#include "web/media_routes_internal.h"

#include <set>

namespace larkmoor::web::media {
namespace {

// Handlers here link the web page to the desktop: they run native dialogs, reveal a source file
// and copy a served file to disk. Saving is the guarded path: the source is normalised, authorised
// and opened, and then that open file is copied under a cleaned name. The destination must pass
// may_save_into, which accepts the default folder and those recorded in chosen_folders. Failures
// of the desktop calls are logged and answered as a 500 envelope, while a forbidden source is
// raised as HttpError.
spdlog::logger& log() { return logging::lasting("web.media"); }

// "Media Files (*.avi;*.bmp;...)": every supported extension, in text order.
std::string supported_files_filter() {
    // The set merges both lists, sorts them and drops an extension that occurs in both. Only the
    // first pattern goes without a leading semicolon, so there is no empty pattern at either end.
    std::set<std::string> all(helpers::ALLOWED_VIDEO_EXTENSIONS.begin(), helpers::ALLOWED_VIDEO_EXTENSIONS.end());
    all.insert(helpers::ALLOWED_IMAGE_EXTENSIONS.begin(), helpers::ALLOWED_IMAGE_EXTENSIONS.end());
    std::string patterns;
    for (const auto& extension : all) patterns += (patterns.empty() ? "*" : ";*") + extension;
    return "Media Files (" + patterns + ")";
}

Response browse_folder(Request&) {
    try {
        // No choice is a normal outcome, answered as success with a null path; only an exception
        // becomes a 500.
        auto chosen = native_dialogs::choose_folder();
        return _ok({{"path", chosen ? Json(*chosen) : Json(nullptr)}});
    } catch (const std::exception& e) {
        log().warn("browse_folder error: {}", e.what());
        return _err(e.what(), 500);
    }
}

Response browse_files(Request&) {
    try {
        return _ok({{"paths", native_dialogs::choose_files(supported_files_filter())}});
    } catch (const std::exception& e) {
        log().warn("browse_files error: {}", e.what());
        return _err(e.what(), 500);
    }
}

Response open_source_dir(Request& request) {
    auto media_id = path_media_id(request);
    auto row = media_id ? dao::get_media_file_by_id(*media_id) : std::nullopt;
    if (!row) return _err("Media file not found", 404);
    // An absent source_path and an empty one are treated alike: both fall back to file_path. The
    // existence test below then applies to whichever was picked, before the file manager is
    // called.
    const std::string source = row->source_path.value_or("").empty() ? row->file_path : *row->source_path;
    if (source.empty()) return _err("No original source path recorded for this file");
    if (!path_exists(source)) return _err("The original file has been moved or deleted", 404);
    try {
        reveal_in_file_manager(source);
    } catch (const std::exception& e) {
        log().warn("Failed to open source dir for media_id={}: {}", *media_id, e.what());
        return _err(std::string("Failed to open directory: ") + e.what(), 500);
    }
    return _ok(nullptr, "Opened");
}

Response default_download_dir(Request&) {
    return _ok({{"path", paths::text(saved_copy::default_save_folder())}});
}

// A member that is missing or not text comes back empty, so save_file needs only one test for
// both: a numeric src_path gets the same 400-style refusal as none.
std::string text_member(const Json& body, const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

constexpr const char* kNotChosen =
    "Copies are saved only into the download folder or a folder chosen in Larkmoor's folder dialog";

// The folder the server offers for saving, and those the user picked in a native dialog in this
// run: a request cannot name any other by itself.
bool may_save_into(const saved_copy::FolderIdentity& folder) {
    // Folders are compared by identity, not by path text. The default folder is looked up on each
    // call, and only when the folder is not among the chosen ones.
    return chosen_folders::contains(folder) || saved_copy::folder_identity(saved_copy::default_save_folder()) == folder;
}

Response save_file(Request& request) {
    const Json body = request.json_object();
    const std::string src_path = text_member(body, "src_path");
    const std::string save_dir = text_member(body, "save_dir");
    const std::string filename = text_member(body, "filename");
    if (src_path.empty() || save_dir.empty()) return _err("src_path and save_dir are required");

    // The normalised text is both authorised and opened. Opening src_path instead would let the
    // check and the open refer to different spellings.
    const std::string source = paths::normalise(src_path);
    if (!_is_authorised_frame(source)) {
        log().warn("Refused unauthorised frame path: {}", text::first_chars(source, 200));
        throw HttpError(403);
    }
    // Opened once: what is checked is what is copied, even if the name is swapped meanwhile.
    const library::ServedFile opened = library::open_served_path(source);
    if (!opened.file) {
        // refused is read without a test, so open_served_path must give a reason whenever it gives
        // no file. A forbidden path is kept apart from the other refusals, which are answered as
        // not found.
        if (*opened.refused == library::ServeRefusal::forbidden) throw HttpError(403);
        return _err("Source file not found: " + src_path, 404);
    }
    if (!is_directory(save_dir)) return _err("Destination directory not found: " + save_dir);

    // Without a filename the source's own name is used: /a/b.jpg offers b.jpg. The name is cleaned
    // in both cases, and "download" steps in if nothing is left of it.
    std::string name = saved_copy::sanitise_file_name(filename.empty() ? paths::base_name(source) : filename);
    if (name.empty()) name = "download";
    try {
        // The folder rule is passed in as a function, so it is applied to the identity that
        // copy_into supplies rather than to the save_dir text. FolderNotAllowed is caught before
        // std::exception so that a refused folder answers 403, not 500.
        const auto saved = saved_copy::copy_into(*opened.file, save_dir, name, may_save_into);
        log().info("Saved file to {}", paths::text(saved));
        return _ok({{"saved_path", paths::text(saved)}});
    } catch (const saved_copy::FolderNotAllowed&) {
        log().warn("Refused to save into a folder nobody chose: {}", text::first_chars(save_dir, 200));
        return _err(kNotChosen, 403);
    } catch (const std::exception& e) {
        log().warn("save_file copy error: {}", e.what());
        return _err(std::string("Failed to save file: ") + e.what(), 500);
    }
}

}  // namespace

void register_desktop_routes(App& app) {
    auto& r = app.router();
    r.add("POST", "/api/media/browse-folder", browse_folder);
    r.add("POST", "/api/media/browse-files", browse_files);
    r.add("POST", "/api/media/<int>/open-source-dir", open_source_dir);
    r.add("GET", "/api/media/default-download-dir", default_download_dir);
    r.add("POST", "/api/media/save-file", save_file);
}

}  // namespace larkmoor::web::media
