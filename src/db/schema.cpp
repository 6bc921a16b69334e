#include "db/schema.h"

#include "core/config.h"
#include "core/logging.h"
#include "db/engine.h"
#include "db/integrity_check.h"
#include "db/page_layout.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/paths.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace larkmoor::db {

void run_schema(const std::filesystem::path& script) {
    std::ifstream in(script, std::ios::binary);
    if (!in) throw_os_error(errno ? errno : ENOENT, paths::text(script));
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();

    auto conn = connect();
    auto run = [&](const std::string& statement) {
        try {
            conn->execute(statement);
        } catch (const DatabaseError& e) {
            std::string why = text::ascii_lower(e.what());
            if (why.find("duplicate column") == std::string::npos && why.find("already exists") == std::string::npos) throw;
        }
    };
    // Statement by statement, so that a column or table that exists already stops nothing. A ';'
    // ends a statement only where SQLite says so: not inside a comment, a literal or a trigger.
    std::size_t begin = 0;
    for (std::size_t end = text.find(';'); end != std::string::npos; end = text.find(';', end + 1)) {
        const std::string piece = text.substr(begin, end + 1 - begin);
        if (!sqlite3_complete(piece.c_str())) continue;
        run(piece);
        begin = end + 1;
    }
    if (const std::string rest = text::trim(text.substr(begin)); !rest.empty()) run(rest);
    logging::get("app_core")->info("Schema applied from {}", paths::text(script));
}

void _run_schema() {
    // A damaged file is kept as it is: no conversion, no schema, nothing that writes.
    if (!check_file_at_start(engine())) return;
    convert_page_size(engine());
    run_schema(config::get().base_dir / "sql" / "schema.sql");
}

}  // namespace larkmoor::db
