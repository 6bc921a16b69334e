#include "core/config.h"

#include "core/os_error.h"
#include "core/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#ifndef LARKMOOR_SOURCE_DIR
#define LARKMOOR_SOURCE_DIR "."
#endif

namespace larkmoor::config {
namespace {

Config g_config;
bool g_configured = false;


}  // namespace

void install(Config config) {
    g_config = std::move(config);
    g_configured = true;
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
    bool ok = i < t.size();
    for (std::size_t k = i; k < t.size() && ok; ++k) ok = std::isdigit(static_cast<unsigned char>(t[k])) != 0;
    if (ok) {
        try {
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
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        } else if (auto hash = value.find(" #"); hash != std::string::npos) {
            value = text::trim(value.substr(0, hash));
        }
        ::setenv(name.c_str(), value.c_str(), 0);
    }
}

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw OsError(std::nullopt, "Cannot determine the home directory");
}

std::filesystem::path get_data_dir(const std::string& app_name) {
    auto dir = home_dir() / ("." + app_name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw_os_error(ec.value(), dir.string());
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
    bool installed = std::filesystem::is_regular_file(exe_dir / "sql" / "schema.sql", ec);
    if (packaged) *packaged = installed;
    return installed ? exe_dir : std::filesystem::path(LARKMOOR_SOURCE_DIR);
}

}  // namespace larkmoor::config
