#pragma once
// The library list cut into months: what the grid needs to lay out its month headings before it
// has fetched the pages under them.
#include "dao/media_file_dao.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkmoor::dao {

struct MediaMonth {
    std::optional<std::string> month;  // "YYYY-MM"; none while the date is not known yet
    std::int64_t count = 0;
};

// Runs of consecutive rows of the list in `order` that fall in the same month: of the date taken
// as the file tells it, or of the date added in the computer's local time. The same month comes
// twice when the order returns to it. `order` must be one of the date orders.
std::vector<MediaMonth> list_media_months(MediaOrder order, const std::optional<std::string>& file_type = {},
                                          const std::optional<std::string>& status = {},
                                          const std::optional<std::string>& path_prefix = {});

}  // namespace larkmoor::dao
