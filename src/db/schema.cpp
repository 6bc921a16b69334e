#include "db/schema.h"

#include "core/config.h"
#include "core/logging.h"
#include "db/engine.h"
#include "db/page_layout.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/paths.h"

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
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text::trim(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        try {
            conn->execute(piece);
        } catch (const DatabaseError& e) {
            std::string why = text::ascii_lower(e.what());
            if (why.find("duplicate column") == std::string::npos && why.find("already exists") == std::string::npos) throw;
        }
    }
    logging::get("app_core")->info("Schema applied from {}", paths::text(script));
}

void _run_schema() {
    convert_page_size(engine());
    run_schema(config::get().base_dir / "sql" / "schema.sql");
}

}  // namespace larkmoor::db
