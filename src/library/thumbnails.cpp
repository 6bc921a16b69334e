#include "library/thumbnails.h"

#include "core/logging.h"
#include "core/os_error.h"
#include "dao/media_file_dao.h"
#include "embed/image_codecs.h"
#include "indexer/image_failure.h"
#include "indexer/indexer.h"
#include "indexer/media_work.h"
#include "platform/file_identity.h"
#include "platform/file_status.h"
#include "platform/usable_cpus.h"
#include "vector/vector_store.h"
#include "platform/paths.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>

namespace larkmoor::library {
namespace {

namespace fs = std::filesystem;

constexpr int kJpegQuality = 80;

spdlog::logger& log() { return logging::lasting("library.thumbnails"); }

// A library page asks for dozens of thumbnails at once; making more of them at a time than there
// are cores only adds memory.
class MakerSlot {
public:
    MakerSlot() { slots().acquire(); }
    ~MakerSlot() { slots().release(); }
    MakerSlot(const MakerSlot&) = delete;
    MakerSlot& operator=(const MakerSlot&) = delete;

private:
    static std::counting_semaphore<64>& slots() {
        static std::counting_semaphore<64> s(std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(platform::usable_cpu_count()), 1, 64));
        return s;
    }
};

bool cached_file_exists(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec);
}

// Held while a finished thumbnail is checked against its media and put in place, and passed
// through by deletion and reset before they remove thumbnails: a thumbnail is then either in
// place to be removed, or sees its media gone and keeps nothing.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

// Whether the media a thumbnail was made for is still the one under its id: not being deleted,
// and its row the same (an id freed by a deletion or reset may be given to a new media).
bool media_still_there(const dao::MediaFileRow& made_for) {
    if (indexer::is_deleted(made_for.id)) return false;
    const auto now = dao::get_media_file_by_id(made_for.id);
    return now && now->file_path == made_for.file_path && now->file_type == made_for.file_type &&
           now->created_at == made_for.created_at;
}

// Writes under a temporary name beside the media's folders and renames it into place, so that a
// reader never sees half a picture and nothing of the media's own folder exists before the check.
// False when the media went meanwhile: nothing is kept.
bool store_unless_gone(const fs::path& target, const std::string& bytes, const dao::MediaFileRow& made_for) {
    static std::atomic<std::uint64_t> counter{0};
    const fs::path thumbs_root = target.parent_path().parent_path();
    make_directories(thumbs_root);
    const fs::path part = thumbs_root / fmt::format(".part-{}-{}", ::getpid(), counter.fetch_add(1));
    try {
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.close();
            if (!out) throw OsError(std::nullopt, "cannot write '" + paths::text(part) + "'");
        }
        std::lock_guard lock(store_mutex());
        if (!media_still_there(made_for)) {
            fs::remove(part);
            return false;
        }
        make_directories(target.parent_path());
        fs::rename(part, target);
        return true;
    } catch (...) {
        std::error_code ignored;
        fs::remove(part, ignored);
        throw;
    }
}

Thumbnail from_file(const fs::path& file) { return Thumbnail{file, std::nullopt, std::nullopt, {}, {}}; }
Thumbnail from_bytes(std::string jpeg) { return Thumbnail{{}, std::move(jpeg), std::nullopt, {}, {}}; }
Thumbnail failed(ThumbnailFailure failure) { return Thumbnail{{}, std::nullopt, failure, {}, {}}; }
Thumbnail refused(const indexer::IndexingError& why) {
    return Thumbnail{{}, std::nullopt, ThumbnailFailure::undecodable, why.code(), why.detail()};
}

}  // namespace

void wait_for_thumbnail_stores() { std::lock_guard lock(store_mutex()); }

Thumbnail get_thumbnail(std::int64_t media_id, std::optional<double> second) {
    auto row = dao::get_media_file_by_id(media_id);
    if (!row) return failed(ThumbnailFailure::media_not_found);
    const bool video = row->file_type == "video";
    fs::path source;
    std::string name;
    if (video) {
        auto frame = vector_store::get_frame_at(media_id, second);
        if (!frame) return failed(ThumbnailFailure::no_frame);
        source = frame->frame_path;
        name = fmt::format("t{:06d}.jpg", static_cast<std::int64_t>(std::floor(frame->timestamp_sec)));
    } else {
        source = row->file_path;
        name = "image.jpg";
    }
    const fs::path cached = fs::path(indexer::_thumbs_dir_for(media_id)) / name;
    if (cached_file_exists(cached)) return from_file(cached);

    const auto before = regular_file_identity(source);
    if (!before) return failed(video ? ThumbnailFailure::no_frame : ThumbnailFailure::source_missing);
    std::string jpeg;
    {
        MakerSlot slot;
        if (cached_file_exists(cached)) return from_file(cached);  // another request made it meanwhile
        try {
            jpeg = image_codecs::thumbnail_jpeg(source, THUMBNAIL_SIDE, THUMBNAIL_SIDE, kJpegQuality);
        } catch (const OsError& e) {
            log().warn("Could not read {} for a thumbnail of media_id={}: {}", paths::text(source), media_id, e.what());
            return failed(video ? ThumbnailFailure::no_frame : ThumbnailFailure::source_missing);
        } catch (const std::exception& e) {
            log().warn("Could not make a thumbnail of media_id={} from {}: {}", media_id, paths::text(source), e.what());
            return refused(indexer::image_decode_failure(e));
        }
    }
    try {
        if (!store_unless_gone(cached, jpeg, *row)) return failed(ThumbnailFailure::media_not_found);
    } catch (const std::exception& e) {
        log().warn("Could not cache the thumbnail {}: {}", paths::text(cached), e.what());
        return from_bytes(std::move(jpeg));
    }
    // The file changed while its picture was made: keep nothing that may show its former state.
    if (regular_file_identity(source) != before) {
        std::error_code ignored;
        fs::remove(cached, ignored);
        return from_bytes(std::move(jpeg));
    }
    return from_file(cached);
}

}  // namespace larkmoor::library
