#include "dao/media_months.h"

#include "dao/media_list_query.h"
#include "db/engine.h"

#include <stdexcept>

namespace larkmoor::dao {
namespace {

// What a row's month is read from. The date taken keeps the clock time the camera wrote, so the
// first seven characters of its text are the month. The date added is stored in UTC and shown in
// local time, which lies in the same month unless the day is at a month's edge (offsets reach
// 14 hours), so only those days take the conversion.
const char* month_source(MediaOrder order) {
    switch (order) {
        case MediaOrder::taken_newest:
        case MediaOrder::taken_oldest: return "taken_at";
        case MediaOrder::added_newest:
        case MediaOrder::added_oldest:
            return "CASE WHEN substr(created_at, 9, 2) BETWEEN '02' AND '27' THEN created_at "
                   "ELSE datetime(created_at, 'localtime') END";
        case MediaOrder::status_then_added: break;
    }
    throw std::invalid_argument("months need an order by date");
}

}  // namespace

std::vector<MediaMonth> list_media_months(MediaOrder order, const std::optional<std::string>& file_type,
                                          const std::optional<std::string>& status,
                                          const std::optional<std::string>& path_prefix) {
    const char* source = month_source(order);
    const auto query = media_list_query(file_type, status, path_prefix);
    auto conn = db::connect();
    bool walk = false;
    if (query.in_folder) {
        const auto in_folder = conn->query_one("SELECT COUNT(*) AS n FROM media_files" + query.where(), query.params);
        walk = walk_order_in_folder(order, query, static_cast<double>(in_folder->integer("n")),
                                    static_cast<double>(in_folder->integer("n")));
    }
    std::vector<MediaMonth> months;
    conn->for_each(std::string("SELECT ") + source + " FROM media_files" + query.where(walk) + " ORDER BY " +
                       media_list_order(order, query.one_status, false),
                   query.params, [&](const db::Cursor& c) {
                       std::optional<std::string> month;
                       if (!c.is_null(0)) month = std::string(c.text_view(0).substr(0, 7));
                       if (months.empty() || months.back().month != month) months.push_back({month, 0});
                       ++months.back().count;
                   });
    return months;
}

}  // namespace larkmoor::dao
