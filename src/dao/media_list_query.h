#pragma once
// The conditions and orders of the library list, shared by its pages and its months, so that
// both always agree on which rows there are and in which order they come.
#include "dao/media_file_dao.h"
#include "db/value.h"

#include <optional>
#include <string>

namespace larkmoor::dao {

struct MediaListQuery {
    std::string filters;  // the type and status conditions, without the folder
    db::Params params;
    bool in_folder = false;
    bool one_status = false;

    // " WHERE ..." (or nothing); `folder_off_index` keeps the path index out of the plan.
    std::string where(bool folder_off_index = false) const;
};

MediaListQuery media_list_query(const std::optional<std::string>& file_type, const std::optional<std::string>& status,
                                const std::optional<std::string>& path_prefix);

// Whether a walk along the order's index reads the index alone: the date orders without a type or
// status filter have an index that also holds the date taken and the path.
bool order_index_holds_path(MediaOrder order, const MediaListQuery& query);

// In a folder, whether to walk the order's index and skip the rows outside rather than take the
// folder's rows from the path index and sort them: `rows_to_walk` rows of the list (the folder's
// ones) to reach, of `in_folder` rows in the folder.
bool walk_order_in_folder(MediaOrder order, const MediaListQuery& query, double rows_to_walk, double in_folder);

// The ORDER BY of a list order, read forwards or from the end. Equal keys are ordered by id, so
// that both directions agree. Each has an index of the schema to walk.
std::string media_list_order(MediaOrder order, bool one_status, bool reversed);

}  // namespace larkmoor::dao
