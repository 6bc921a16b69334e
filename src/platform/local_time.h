#pragma once
// The machine's local time zone: how far its clocks are ahead of UTC at a given instant.
#include <cstdint>

namespace larkmoor::platform {

// Seconds the local time is ahead of UTC at `unix_seconds` (negative west of Greenwich), daylight
// saving included; 0 when the system cannot tell.
std::int64_t local_utc_offset_at(std::int64_t unix_seconds) noexcept;

}  // namespace larkmoor::platform
