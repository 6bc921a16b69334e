/*
 * Builds the process-wide settings once and holds the helpers that read them. core_configure runs
 * the build, which takes values from the environment, creates the directories and stores the
 * result in g_config; get then hands out a reference to it. The .env files work by filling the
 * environment, so they are loaded before the first setting is read with env or env_or. Logging
 * comes after the data directory because the log file lies in it.
 */
#include "app/config.h"

#include "app/logging.h"
#include "db/engine.h"
#include "platform/file_status.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#ifndef LARKMOOR_SOURCE_DIR
#define LARKMOOR_SOURCE_DIR "."
#endif

namespace larkmoor::config {
namespace {

Config g_config;
bool g_configured = false;
std::once_flag g_once;


void run_core_configuration() {
    Config c;
    c.base_dir = resolve_base_dir(&c.packaged);

    // 1. .env files: the working directory first, then the program's resource directory.
    load_dotenv(std::filesystem::current_path() / ".env");
    // load_dotenv keeps variables already set, so the real environment wins over the working
    // directory's file, and that file over this one.
    if (std::filesystem::absolute(c.base_dir) != std::filesystem::current_path()) load_dotenv(c.base_dir / ".env");

    // 2. A packaged build never reaches out for models.
    if (c.packaged) ::setenv("HF_HUB_OFFLINE", "1", 0);

    // 3. Data directories.
    c.data_dir = get_data_dir(APP_NAME);
    c.legacy_data_dir = home_dir() / (std::string(".") + LEGACY_APP_NAME);

    // 4-5. Logging.
    c.log_level = env_or("LOG_LEVEL", "INFO");
    for (auto& ch : c.log_level) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c.log_path = c.data_dir / (std::string(APP_NAME) + ".log");
    logging::configure_logging(c.log_path, c.log_level);
    auto log = logging::get("app_core");
    log->info("Data directory: {}", c.data_dir.string());
    log->info("Log file: {}", c.log_path.string());

    // 6. Derived directories and HTTP limits.
    c.frames_dir = c.data_dir / "frames";
    c.proxy_dir = c.data_dir / "proxies";
    c.cors_origins = env_or("CORS_ORIGINS", "");  // no cross-origin access unless asked for
    if (auto raw = env("MAX_CONTENT_LENGTH")) {
        auto value = parse_whole_number("MAX_CONTENT_LENGTH", *raw);
        // A negative limit such as -5 is stored as 0; cast directly it would become a huge
        // unsigned number.
        c.max_content_length = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }

    // 7. Derived directories exist from the start.
    make_directories(c.frames_dir);
    make_directories(c.proxy_dir);

    g_config = std::move(c);
    // Set before the engine is configured, so get() already works from there on.
    g_configured = true;

    // 8. The database engine (opens no connection yet).
    db::configure_engine();
}

}  // namespace

void core_configure() {
    // If the build throws, call_once leaves the flag unset, so the next call runs it again from
    // the top.
    std::call_once(g_once, run_core_configuration);
}

const Config& get() {
    if (!g_configured) throw std::logic_error("core configuration has not run");
    return g_config;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string env_or(const char* name, const std::string& fallback) {
    auto value = env(name);
    return value ? *value : fallback;
}

std::int64_t parse_whole_number(const std::string& variable, const std::string& text) {
    std::string t = text::trim(text);
    std::size_t i = 0;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
    // A lone sign or an empty text has no digits and is refused: for "-", i and the size are both
    // 1.
    bool ok = i < t.size();
    for (std::size_t k = i; k < t.size() && ok; ++k) ok = std::isdigit(static_cast<unsigned char>(t[k])) != 0;
    if (ok) {
        try {
            // stoll throws on a value too large for its type even when it is all digits; that ends
            // in the same ConfigError.
            return std::stoll(t);
        } catch (const std::exception&) {
            ok = false;
        }
    }
    throw ConfigError(variable + " must be a whole number, got '" + text + "'");
}

void load_dotenv(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        std::string t = text::trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t.rfind("export ", 0) == 0) t = text::trim(t.substr(7));
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string name = text::trim(t.substr(0, eq));
        std::string value = text::trim(t.substr(eq + 1));
        if (name.empty()) continue;
        // Quotes protect a hash: "a # b" in quotes stays a # b, while bare it becomes a. A bare
        // a#b is kept whole, since the cut needs a space before the hash.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        } else if (auto hash = value.find(" #"); hash != std::string::npos) {
            value = text::trim(value.substr(0, hash));
        }
        ::setenv(name.c_str(), value.c_str(), 0);
    }
}

std::filesystem::path home_dir() {
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw OsError(std::nullopt, "Cannot determine the home directory");
}

std::filesystem::path get_data_dir(const std::string& app_name) {
    auto dir = home_dir() / ("." + app_name);
    make_directories(dir);
    return dir;
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

std::filesystem::path resolve_base_dir(bool* packaged) {
    auto exe_dir = executable_dir();
    std::error_code ec;
    // The schema file beside the executable marks an installed copy; with ec, a failed look counts
    // as not installed instead of throwing.
    bool installed = std::filesystem::is_regular_file(exe_dir / "sql" / "schema.sql", ec);
    if (packaged) *packaged = installed;
    return installed ? exe_dir : std::filesystem::path(LARKMOOR_SOURCE_DIR);
}

}  // namespace larkmoor::config
