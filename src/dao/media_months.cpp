#include "dao/media_months.h"

#include "dao/media_list_query.h"
#include "db/engine.h"

#include <stdexcept>

namespace larkmoor::dao {
namespace {

// The month a row is shown under. The date taken keeps the clock time the camera wrote, so its
// text gives the month; the date added is stored in UTC and shown in local time.
const char* month_of(MediaOrder order) {
    switch (order) {
        case MediaOrder::taken_newest:
        case MediaOrder::taken_oldest: return "substr(taken_at, 1, 7)";
        case MediaOrder::added_newest:
        case MediaOrder::added_oldest: return "substr(datetime(created_at, 'localtime'), 1, 7)";
        case MediaOrder::status_then_added: break;
    }
    throw std::invalid_argument("months need an order by date");
}

}  // namespace

std::vector<MediaMonth> list_media_months(MediaOrder order, const std::optional<std::string>& file_type,
                                          const std::optional<std::string>& status,
                                          const std::optional<std::string>& path_prefix) {
    const auto query = media_list_query(file_type, status, path_prefix);
    std::vector<MediaMonth> months;
    db::connect()->for_each(std::string("SELECT ") + month_of(order) + " FROM media_files" + query.where() +
                                " ORDER BY " + media_list_order(order, query.one_status, false),
                            query.params, [&](const db::Cursor& c) {
                                std::optional<std::string> month;
                                if (!c.is_null(0)) month = std::string(c.text_view(0));
                                if (months.empty() || months.back().month != month) months.push_back({month, 0});
                                ++months.back().count;
                            });
    return months;
}

}  // namespace larkmoor::dao
