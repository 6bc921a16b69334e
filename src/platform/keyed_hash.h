#pragma once
// A keyed hash for secrets derived from a key we hold (HMAC-SHA-256).
#include <string>
#include <string_view>

namespace larkmoor::keyed_hash {

// HMAC-SHA-256 of `data` under `key`, as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace larkmoor::keyed_hash
