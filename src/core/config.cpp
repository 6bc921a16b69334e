/*
 * Holds the process's configuration in one global and reads environment values. install() must run
 * before get(), which throws until then. No lock guards the global, so it must not be replaced
 * while other threads read it.
 */
#include "core/config.h"

#include "core/os_error.h"
#include "core/text.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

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

bool installed() { return g_configured; }

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// A variable set to an empty string counts as set, so the fallback is not used for it.
std::string env_or(const char* name, const std::string& fallback) {
    auto value = env(name);
    return value ? *value : fallback;
}

std::int64_t parse_whole_number(const std::string& variable, const std::string& text) {
    std::string t = text::trim(text);
    std::size_t i = 0;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) i = 1;
    bool ok = i < t.size();
    // Digits are checked first because stoll alone would read "12abc" as 12; a number too large
    // for it ends in the same ConfigError.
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

}  // namespace larkmoor::config
