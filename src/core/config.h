#pragma once
// Configuration values: established once per process by the start-up, before any other thread of
// the system exists, and only read afterwards.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace larkmoor::config {

inline constexpr const char* APP_NAME = "larkmoor";
inline constexpr const char* LEGACY_APP_NAME = "quorvane";
inline constexpr std::uint64_t DEFAULT_MAX_CONTENT_LENGTH = 2147483648ULL;

// A configuration value that cannot be used; start-up stops on it.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Config {
    std::filesystem::path data_dir;         // ~/.larkmoor, created
    std::filesystem::path legacy_data_dir;  // ~/.quorvane, never created
    std::filesystem::path log_path;
    std::string log_level;                  // upper case
    std::filesystem::path base_dir;         // sql/schema.sql and frontend/dist live here
    bool packaged = false;                  // running from an installed bundle
    std::filesystem::path frames_dir;
    std::filesystem::path proxy_dir;
    std::filesystem::path thumbs_dir;       // cached thumbnails, one directory per media
    std::string cors_origins;
    std::uint64_t max_content_length = DEFAULT_MAX_CONTENT_LENGTH;
};

// Makes `config` the process's configuration. Called once by the start-up's core configuration,
// before any other thread of the system exists.
void install(Config config);

// The configuration; it must have been installed.
const Config& get();
// Whether it has been (a tool or a test may run parts of the system without it).
bool installed();

// The value of an environment variable, if set.
std::optional<std::string> env(const char* name);
std::string env_or(const char* name, const std::string& fallback);

// Parses a whole number the way the configuration accepts it (surrounding blanks allowed,
// optional sign); throws ConfigError naming the variable otherwise.
std::int64_t parse_whole_number(const std::string& variable, const std::string& text);

}  // namespace larkmoor::config
