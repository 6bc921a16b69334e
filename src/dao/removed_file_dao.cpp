#include "dao/removed_file_dao.h"

#include "dao/common.h"
#include "db/engine.h"

namespace larkmoor::dao {

void remember_removed_files(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    auto conn = db::connect();
    const std::string now = now_text();
    // One transaction for the whole list: all of it is remembered, or none.
    conn->execute("BEGIN IMMEDIATE");
    try {
        for (const auto& path : paths) {
            conn->execute("INSERT INTO removed_files (path, removed_at) VALUES (:path, :now) ON CONFLICT(path) DO NOTHING",
                          {{"path", path}, {"now", now}});
        }
        conn->execute("COMMIT");
    } catch (...) {
        try {
            conn->execute("ROLLBACK");
        } catch (...) {
            // The failure that brought us here is the one to report.
        }
        throw;
    }
}

bool is_removed_file(const std::string& path) {
    return db::connect()->query_one("SELECT 1 AS removed FROM removed_files WHERE path = :path", {{"path", path}})
        .has_value();
}

void forget_removed_file(const std::string& path) {
    db::connect()->execute("DELETE FROM removed_files WHERE path = :path", {{"path", path}});
}

int forget_all_removed_files() { return db::connect()->execute("DELETE FROM removed_files"); }

}  // namespace larkmoor::dao
