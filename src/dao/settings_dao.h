#pragma once
// The settings table: text values under text keys.
#include "dao/common.h"

#include <cstdint>
#include <optional>
#include <string>

namespace larkmoor::dao {

// The key under which the access token for peers off the loopback interface is kept. It is
// never answered by the settings endpoints.
inline constexpr const char* ACCESS_TOKEN_KEY = "access_token";
// The settings page's choice of how many frames a video keeps: the scene filter's threshold.
inline constexpr const char* SCENE_CHANGE_THRESHOLD_KEY = "scene_change_threshold";

// The stored value (which may be SQL NULL, given as nothing), or `fallback` when the key has no row.
std::optional<std::string> get_setting(const std::string& key, const std::optional<std::string>& fallback = {});
void set_setting(const std::string& key, const std::string& value);
// Every stored key with its value, in the order the database returns them.
OrderedJson get_all_settings();
// One statement, so that two processes starting together both count.
std::int64_t increment_launch_count();

}  // namespace larkmoor::dao
