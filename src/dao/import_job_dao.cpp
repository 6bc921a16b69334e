/*
 * Keeps the record of an import as one row that starts as 'scanning'. create_import_job inserts
 * the row and hands it back with its id, update_import_job_progress overwrites the counters while
 * the walk runs, and finish_import_job or fail_stale_import_jobs gives it the status it ends with.
 * get_active_import_job looks for rows still 'scanning'. Reads of whole rows share one column list
 * and pass through ImportJobRow::from_row.
 */
#include "dao/import_job_dao.h"

#include "core/logging.h"
#include "db/engine.h"

namespace larkmoor::dao {
namespace {

// from_row looks these up by name, so a new field needs its column here as well.
const char* kColumns =
    "id, source_type, folder_path, status, error_code, error_detail, files_found, files_added, files_skipped, "
    "created_at, updated_at";

std::shared_ptr<spdlog::logger> log() {
    // Made at the first call and then shared by the later ones.
    static auto logger = logging::get("dao.import_job_dao");
    return logger;
}

}  // namespace

ImportJobRow ImportJobRow::from_row(const db::Row& row) {
    ImportJobRow j;
    j.id = row.text("id");
    j.source_type = row.text("source_type");
    j.folder_path = row.text_or_null("folder_path");
    j.status = row.text("status");
    j.error_code = row.text_or_null("error_code");
    j.error_detail = row.text_or_null("error_detail");
    j.files_found = row.integer("files_found");
    j.files_added = row.integer("files_added");
    j.files_skipped = row.integer("files_skipped");
    j.created_at = row.text("created_at");
    j.updated_at = row.text("updated_at");
    return j;
}

OrderedJson ImportJobRow::to_dict() const {
    // OrderedJson keeps insertion order, so the order of these assignments is the order of the
    // keys.
    OrderedJson j = OrderedJson::object();
    j["id"] = id;
    j["source_type"] = source_type;
    j["folder_path"] = json_or_null(folder_path);
    j["status"] = status;
    j["error_code"] = json_or_null(error_code);
    j["error_detail"] = json_or_null(error_detail);
    j["files_found"] = files_found;
    j["files_added"] = files_added;
    j["files_skipped"] = files_skipped;
    j["created_at"] = created_at;
    j["updated_at"] = updated_at;
    return j;
}

ImportJobRow create_import_job(const std::string& source_type, const std::optional<std::string>& folder_path) {
    const std::string id = new_uuid_hex();
    const std::string now = now_text();
    // Filled inside the block, so that conn is released before the log line is written.
    std::optional<ImportJobRow> job;
    {
        auto conn = db::connect();
        conn->execute(
            "INSERT INTO import_jobs (id, source_type, folder_path, status, created_at, updated_at) "
            "VALUES (:id, :source_type, :folder_path, 'scanning', :now, :now)",
            {{"id", id}, {"source_type", source_type}, {"folder_path", db::opt(folder_path)}, {"now", now}});
        // Read back rather than built here, so that the counters and other columns not named in
        // the INSERT carry what the table gave them.
        auto row = conn->query_one(std::string("SELECT ") + kColumns + " FROM import_jobs WHERE id = :id", {{"id", id}});
        if (!row) throw db::DatabaseError(SQLITE_NOTFOUND, "inserted import job could not be read back");
        job = ImportJobRow::from_row(*row);
    }
    log()->info("Created import job {} ({}): {}", id, source_type, folder_path.value_or("-"));
    return *job;
}

std::optional<ImportJobRow> get_import_job(const std::string& job_id) {
    auto row = db::connect()->query_one(std::string("SELECT ") + kColumns + " FROM import_jobs WHERE id = :id",
                                        {{"id", job_id}});
    if (!row) return std::nullopt;
    return ImportJobRow::from_row(*row);
}

// The numbers replace the stored ones and are not added: files_found = 5 stores 5, whatever was
// there.
void update_import_job_progress(const std::string& job_id, const JobProgress& progress) {
    std::string sets;
    db::Params params{{"id", job_id}};
    auto add = [&](const char* column, const std::optional<std::int64_t>& value) {
        if (!value) return;
        // Column names come from the literals below, and the value goes in as a parameter of the
        // same name. The leading comma fits behind updated_at in the statement.
        sets += std::string(", ") + column + " = :" + column;
        params.emplace_back(column, *value);
    };
    add("files_found", progress.files_found);
    add("files_added", progress.files_added);
    add("files_skipped", progress.files_skipped);
    // Without a counter to write, updated_at stays unchanged too.
    if (sets.empty()) return;
    params.emplace_back("now", now_text());
    db::connect()->execute("UPDATE import_jobs SET updated_at = :now" + sets + " WHERE id = :id", params);
}

// Both error columns are written each time, so a job ending without an error gets NULL in them.
void finish_import_job(const std::string& job_id, const std::string& status,
                       const std::optional<std::string>& error_code, const std::optional<std::string>& error_detail) {
    db::connect()->execute(
        "UPDATE import_jobs SET status = :status, error_code = :error_code, error_detail = :error_detail, "
        "updated_at = :now WHERE id = :id",
        {{"id", job_id},
         {"status", status},
         {"error_code", db::opt(error_code)},
         {"error_detail", db::opt(error_detail)},
         {"now", now_text()}});
    log()->info("Import job {} finished: {} ({})", job_id, status, error_code.value_or("-"));
}

std::pair<std::vector<ImportJobRow>, std::int64_t> list_import_jobs(std::int64_t page, std::int64_t page_size) {
    auto conn = db::connect();
    auto total = conn->query_one("SELECT COUNT(*) AS n FROM import_jobs")->integer("n");
    // Pages count from 1: page 3 of 20 skips 40 rows.
    auto rows = conn->query(std::string("SELECT ") + kColumns +
                                " FROM import_jobs ORDER BY created_at DESC LIMIT :limit OFFSET :offset",
                            {{"limit", page_size}, {"offset", (page - 1) * page_size}});
    std::vector<ImportJobRow> jobs;
    jobs.reserve(rows.size());
    for (const auto& r : rows) jobs.push_back(ImportJobRow::from_row(r));
    return {jobs, total};
}

std::optional<ImportJobRow> get_active_import_job() {
    // created_at holds whole seconds and id is random, so rowid decides which of two jobs from the
    // same second is newer.
    auto row = db::connect()->query_one(std::string("SELECT ") + kColumns +
                                        " FROM import_jobs WHERE status = 'scanning' "
                                        "ORDER BY created_at DESC, rowid DESC LIMIT 1");
    if (!row) return std::nullopt;
    return ImportJobRow::from_row(*row);
}

// Takes every job still 'scanning', with no sign of whether its walk is alive, so it belongs where
// no import runs.
int fail_stale_import_jobs(const std::string& error_code, const std::string& error_detail) {
    return db::connect()->execute(
        "UPDATE import_jobs SET status = 'failed', error_code = :error_code, error_detail = :error_detail, "
        "updated_at = :now WHERE status = 'scanning'",
        {{"error_code", error_code}, {"error_detail", error_detail}, {"now", now_text()}});
}

bool delete_import_job(const std::string& job_id) {
    return db::connect()->execute("DELETE FROM import_jobs WHERE id = :id", {{"id", job_id}}) > 0;
}

}  // namespace larkmoor::dao
