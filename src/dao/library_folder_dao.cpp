/*
 * Stores followed folders, lists the folders of past imports and keeps the marks of one-time
 * conversions. Single folder rows are read through select_by. Inserts use ON CONFLICT DO NOTHING,
 * so a repeated or concurrent call ends with the row already there instead of an error. A
 * conversion counts as done once mark_data_upgrade_applied has run; data_upgrade_applied only
 * reads.
 */
#include "dao/library_folder_dao.h"

#include "db/engine.h"

namespace larkmoor::dao {
namespace {

const char* kColumns = "id, path, created_at, last_scan_at";

// where becomes part of the SQL text, so it has to be a fixed condition; values go into params.
std::optional<LibraryFolderRow> select_by(const std::string& where, const db::Params& params) {
    auto row = db::connect()->query_one(std::string("SELECT ") + kColumns + " FROM library_folders WHERE " + where,
                                        params);
    if (!row) return std::nullopt;
    return LibraryFolderRow::from_row(*row);
}

}  // namespace

LibraryFolderRow LibraryFolderRow::from_row(const db::Row& row) {
    LibraryFolderRow f;
    f.id = row.integer("id");
    f.path = row.text("path");
    f.created_at = row.text("created_at");
    f.last_scan_at = row.text_or_null("last_scan_at");
    return f;
}

LibraryFolderRow add_library_folder(const std::string& path) {
    // A known path keeps its created_at and last_scan_at.
    db::connect()->execute(
        "INSERT INTO library_folders (path, created_at) VALUES (:path, :now) ON CONFLICT(path) DO NOTHING",
        {{"path", path}, {"now", now_text()}});
    // Read by path, not by last insert id, since the insert may have done nothing.
    if (auto row = select_by("path = :path", {{"path", path}})) return *row;
    // Deleted again between the two statements: the caller asked for it, so it is made once more.
    return add_library_folder(path);
}

std::optional<LibraryFolderRow> get_library_folder(std::int64_t folder_id) {
    return select_by("id = :id", {{"id", folder_id}});
}

std::vector<LibraryFolderRow> list_library_folders() {
    std::vector<LibraryFolderRow> out;
    for (const auto& row : db::connect()->query(std::string("SELECT ") + kColumns + " FROM library_folders ORDER BY id")) {
        out.push_back(LibraryFolderRow::from_row(row));
    }
    return out;
}

void set_library_folder_scanned(std::int64_t folder_id) {
    db::connect()->execute("UPDATE library_folders SET last_scan_at = :now WHERE id = :id",
                           {{"id", folder_id}, {"now", now_text()}});
}

// False when no such folder was there.
bool delete_library_folder(std::int64_t folder_id) {
    return db::connect()->execute("DELETE FROM library_folders WHERE id = :id", {{"id", folder_id}}) > 0;
}

int delete_all_library_folders() { return db::connect()->execute("DELETE FROM library_folders"); }

std::vector<std::string> list_imported_folder_paths() {
    std::vector<std::string> out;
    // A failed or unfinished job still counts while a media row refers to it; a job that neither
    // completed nor has media is left out.
    db::connect()->for_each(
        "SELECT DISTINCT folder_path FROM import_jobs j WHERE source_type = 'folder' AND folder_path IS NOT NULL "
        "AND (status = 'completed' OR EXISTS (SELECT 1 FROM media_files m WHERE m.import_job_id = j.id)) "
        "ORDER BY created_at",
        {}, [&](const db::Cursor& c) { out.push_back(c.text(0)); });
    return out;
}

bool data_upgrade_applied(const std::string& name) {
    return db::connect()->query_one("SELECT 1 AS done FROM data_upgrades WHERE name = :name", {{"name", name}})
        .has_value();
}

void mark_data_upgrade_applied(const std::string& name) {
    // A second mark leaves the first applied_at in place.
    db::connect()->execute(
        "INSERT INTO data_upgrades (name, applied_at) VALUES (:name, :now) ON CONFLICT(name) DO NOTHING",
        {{"name", name}, {"now", now_text()}});
}

}  // namespace larkmoor::dao
