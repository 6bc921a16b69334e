/*
 * Deletes by media id in one statement; an id without vectors gives 0.
 */
#include "dao/frame_embedding_dao.h"

#include "db/engine.h"

namespace larkmoor::dao {

int delete_embeddings_for_media(std::int64_t media_file_id) {
    return db::connect()->execute("DELETE FROM frame_embeddings WHERE media_file_id = :id", {{"id", media_file_id}});
}

}  // namespace larkmoor::dao
