#include "dao/media_list_query.h"

#include "dao/common.h"
#include "db/engine.h"

namespace larkmoor::dao {
namespace {

// The library's status order: being indexed, waiting, the rest. Word for word the expression the
// list indexes of the schema are built on, or SQLite would sort the whole table for every page.
constexpr const char* kStatusRank = "CASE status WHEN 'indexing' THEN 0 WHEN 'pending' THEN 1 ELSE 2 END";

// Paths below a folder, as a range of the path index: no pattern, so '%' and '_' in paths are
// plain characters. The second form keeps the path index out of the plan.
constexpr const char* kInFolder = "file_path >= :path_low AND file_path < :path_high";
constexpr const char* kInFolderOffIndex = "+file_path >= :path_low AND +file_path < :path_high";

}  // namespace

std::string MediaListQuery::where(bool folder_off_index) const {
    std::string all = filters;
    if (in_folder) all += (all.empty() ? "" : " AND ") + std::string(folder_off_index ? kInFolderOffIndex : kInFolder);
    return all.empty() ? all : " WHERE " + all;
}

MediaListQuery media_list_query(const std::optional<std::string>& file_type, const std::optional<std::string>& status,
                                const std::optional<std::string>& path_prefix) {
    MediaListQuery q;
    auto add = [&](const char* column, const std::optional<std::string>& value) {
        if (!value || value->empty()) return;
        q.filters += q.filters.empty() ? "" : " AND ";
        q.filters += std::string(column) + " = :" + column;
        q.params.emplace_back(column, *value);
    };
    add("file_type", file_type);
    add("status", status);
    q.one_status = status && !status->empty();
    q.in_folder = path_prefix && !path_prefix->empty();
    if (q.in_folder) {
        auto [low, high] = prefix_bounds(*path_prefix);
        q.params.emplace_back("path_low", std::move(low));
        q.params.emplace_back("path_high", std::move(high));
    }
    return q;
}

bool order_index_holds_path(MediaOrder order, const MediaListQuery& query) {
    return order != MediaOrder::status_then_added && query.filters.empty();
}

bool walk_order_in_folder(MediaOrder order, const MediaListQuery& query, double rows_to_walk, double in_folder) {
    if (in_folder <= 0) return false;
    // About (rows to walk) x (all rows / rows in the folder) steps, against sorting the folder's
    // rows (the unit). A step that reads a row of the table costs some 16 units, one that reads the
    // index alone an eighth (both measured in the library benchmark). The largest id stands in for
    // the number of all rows: ids are never reused, so it is never below it.
    const double all = static_cast<double>(db::connect()->query_one("SELECT MAX(id) AS n FROM media_files")->integer("n"));
    const double step = order_index_holds_path(order, query) ? 0.125 : 16.0;
    return rows_to_walk * all / in_folder * step < in_folder;
}

std::string media_list_order(MediaOrder order, bool one_status, bool reversed) {
    const char* forward = reversed ? "ASC" : "DESC";
    const char* backward = reversed ? "DESC" : "ASC";
    auto by = [](const char* key, const char* direction) {
        return std::string(key) + " " + direction + ", id " + direction;
    };
    switch (order) {
        case MediaOrder::taken_newest: return by("taken_utc", forward);
        case MediaOrder::taken_oldest: return by("taken_utc", backward);
        case MediaOrder::added_newest: return by("created_at", forward);
        case MediaOrder::added_oldest: return by("created_at", backward);
        case MediaOrder::status_then_added: break;
    }
    // With one status the rank is the same for every row, and the status index gives the order.
    const std::string rank = one_status ? "" : std::string(kStatusRank) + (reversed ? " DESC, " : ", ");
    return rank + by("created_at", forward);
}

}  // namespace larkmoor::dao
