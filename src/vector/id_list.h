#pragma once
#include "db/value.h"

#include <cstdint>
#include <span>

namespace larkmoor::vector_store {

// Media ids as an expanding "IN :ids" parameter.
inline db::List _id_list(std::span<const std::int64_t> ids) {
    db::List list;
    list.values.reserve(ids.size());
    for (auto id : ids) list.values.emplace_back(id);
    return list;
}

}  // namespace larkmoor::vector_store
