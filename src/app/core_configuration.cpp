#include "app/core_configuration.h"

#include "core/config.h"
#include "core/logging.h"
#include "db/engine.h"
#include "platform/environment.h"
#include "platform/file_status.h"
#include "platform/private_files.h"
#include "platform/user_dirs.h"
#include "platform/paths.h"

#include <stdlib.h>

#include <cctype>
#include <mutex>

namespace larkmoor::config {
namespace {

std::once_flag g_once;

void run_core_configuration() {
    // Before anything is written: the database, the log and the access token are for this user only.
    private_files::keep_new_files_private();
    Config c;
    c.base_dir = user_dirs::base_dir(&c.packaged);

    // 1. .env files: the working directory first, then the program's resource directory.
    environment::load_dotenv(std::filesystem::current_path() / ".env");
    if (std::filesystem::absolute(c.base_dir) != std::filesystem::current_path()) environment::load_dotenv(c.base_dir / ".env");

    // 2. A packaged build never reaches out for models.
    if (c.packaged) environment::set_variable("HF_HUB_OFFLINE", "1", false);

    // 3. Data directories.
    c.data_dir = user_dirs::data_dir(APP_NAME);
    private_files::make_private_directory(c.data_dir);  // also closes one an earlier version left open
    c.legacy_data_dir = user_dirs::home_dir() / (std::string(".") + LEGACY_APP_NAME);

    // 4-5. Logging.
    c.log_level = env_or("LOG_LEVEL", "INFO");
    for (auto& ch : c.log_level) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c.log_path = c.data_dir / (std::string(APP_NAME) + ".log");
    logging::configure_logging(c.log_path, c.log_level);
    auto log = logging::get("app_core");
    log->info("Data directory: {}", paths::text(c.data_dir));
    log->info("Log file: {}", paths::text(c.log_path));

    // 6. Derived directories and HTTP limits.
    c.frames_dir = c.data_dir / "frames";
    c.proxy_dir = c.data_dir / "proxies";
    c.thumbs_dir = c.data_dir / "thumbs";
    c.cors_origins = env_or("CORS_ORIGINS", "");  // no cross-origin access unless asked for
    if (auto raw = env("MAX_CONTENT_LENGTH")) {
        auto value = parse_whole_number("MAX_CONTENT_LENGTH", *raw);
        c.max_content_length = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }

    // 7. Derived directories exist from the start.
    make_directories(c.frames_dir);
    make_directories(c.proxy_dir);
    make_directories(c.thumbs_dir);

    install(std::move(c));

    // 8. The database engine (opens no connection yet).
    db::configure_engine();
}


}  // namespace

void core_configure() {
    std::call_once(g_once, run_core_configuration);
}

}  // namespace larkmoor::config
