// An image becomes exactly one vector, pointing at the user's own file.
#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "embed/embedding_service.h"
#include "embed/image_codecs.h"
#include "indexer/error_codes.h"
#include "indexer/image_failure.h"
#include "indexer/indexer.h"
#include "indexer/indexing_error.h"
#include "indexer/media_details.h"
#include "indexer/pipelines.h"
#include "indexer/prefetch.h"
#include "core/os_error.h"
#include "platform/opened_file.h"
#include "vector/vector_store.h"

#include <system_error>

namespace larkmoor::indexer {
namespace {

embedding_service::Embedding embed_or_raise(std::int64_t media_id, const std::string& file_path) {
    try {
        if (auto tensor = _take_prefetched(media_id, file_path)) {
            return std::move(embedding_service::embed_tensors(*tensor, 1).front());
        }
        // Large JPEGs at reduced scale: the embedding needs a 224-pixel crop, not every pixel.
        return embedding_service::embed_image_file(file_path, preprocess::Decode::reduced);
    } catch (const image_codecs::ImageDecodeError& e) {
        throw image_decode_failure(e);
    } catch (const UntouchableFile&) {
        throw IndexingError(error_codes::SOURCE_UNREADABLE, OWN_DATABASE_DETAIL + file_path);
    } catch (const std::exception& e) {
        if (auto number = error_codes::os_error_number(e)) {
            throw IndexingError(error_codes::classify_errno(*number), file_path + ": " + e.what());
        }
        // Damaged data, a model that cannot be loaded, a failed inference.
        throw image_decode_failure(e);
    }
}

}  // namespace

void _index_image(std::int64_t media_id, const std::string& file_path) {
    // An image has one point, which the store replaces: until the new vector is in, search goes on
    // finding the media by its old one, and a failed re-index keeps it.
    vector_store::EmbeddingItem item;
    try {
        item.embedding = embed_or_raise(media_id, file_path);
    } catch (const IndexingError&) {
        // The file no longer yields the picture the old vector was made from.
        vector_store::delete_by_media_id(media_id);
        throw;
    }
    item.id = media_id * _POINT_ID_MULTIPLIER;
    item.media_file_id = media_id;
    item.frame_path = file_path;
    try {
        vector_store::upsert_embeddings(std::span(&item, 1));
    } catch (const std::exception& e) {
        throw IndexingError(error_codes::is_disk_full(e) ? error_codes::DISK_FULL : error_codes::STORE_FAILED,
                            std::string("Could not store embedding: ") + e.what());
    }
    record_media_details(media_id, "image", file_path);
    dao::update_media_status(media_id, "indexed");
    logging::lasting("utils.indexer").info("Indexed image media_id={}", media_id);
}

}  // namespace larkmoor::indexer
