/*
 * Declares the life of an import job as free functions around its id: the caller keeps the id from
 * create_import_job and passes it to the later calls. Rows come back as copies, so a change in the
 * table shows only after reading again.
 */
#pragma once
// The import_jobs table: one row per folder walk or file-list registration.
#include "dao/common.h"
#include "db/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkmoor::dao {

struct ImportJobRow {
    std::string id;
    std::string source_type;
    // Null when the job was created without a folder.
    std::optional<std::string> folder_path;
    std::string status;
    std::optional<std::string> error_code;
    std::optional<std::string> error_detail;
    std::int64_t files_found = 0;
    std::int64_t files_added = 0;
    std::int64_t files_skipped = 0;
    std::string created_at;
    std::string updated_at;

    static ImportJobRow from_row(const db::Row& row);
    // All 11 fields in order.
    OrderedJson to_dict() const;
};

// An empty field leaves its column alone, while 0 is written as 0.
struct JobProgress {
    std::optional<std::int64_t> files_found;
    std::optional<std::int64_t> files_added;
    std::optional<std::int64_t> files_skipped;
};

ImportJobRow create_import_job(const std::string& source_type = "folder",
                               const std::optional<std::string>& folder_path = {});
std::optional<ImportJobRow> get_import_job(const std::string& job_id);
void update_import_job_progress(const std::string& job_id, const JobProgress& progress);
void finish_import_job(const std::string& job_id, const std::string& status,
                       const std::optional<std::string>& error_code = {},
                       const std::optional<std::string>& error_detail = {});
// The second value counts all jobs, not those of the page.
std::pair<std::vector<ImportJobRow>, std::int64_t> list_import_jobs(std::int64_t page = 1, std::int64_t page_size = 20);
std::optional<ImportJobRow> get_active_import_job();
int fail_stale_import_jobs(const std::string& error_code, const std::string& error_detail);
bool delete_import_job(const std::string& job_id);

}  // namespace larkmoor::dao
