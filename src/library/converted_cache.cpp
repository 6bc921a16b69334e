#include "library/converted_cache.h"

#include "core/config.h"
#include "core/logging.h"
#include "core/os_error.h"
#include "embed/image_codecs.h"
#include "embed/image_sniff.h"
#include "indexer/media_work.h"
#include "library/cache_budget.h"
#include "platform/file_status.h"
#include "platform/paths.h"
#include "platform/remove_tree.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

namespace larkmoor::library {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPartPrefix = ".part-";

spdlog::logger& log() { return logging::lasting("library.converted"); }

// Everything below is guarded by `mutex`: the bookkeeping, which media are being converted, and
// putting a finished picture in place or taking pictures away.
struct CacheState {
    std::mutex mutex;
    std::condition_variable conversion_ended;
    std::optional<CacheBudget> budget;  // read from the disk on first use
    std::set<std::int64_t> converting;
    std::uint64_t generation = 0;  // a reset bumps it: conversions begun before keep nothing
};

CacheState& state() {
    static CacheState s;
    return s;
}

std::string file_name_for(const OpenedFile& original) {
    return fmt::format("{:x}-{:x}-{:x}.jpg", original.size(), original.mtime_ns(), original.inode());
}

fs::path media_dir(std::int64_t media_id) { return converted_dir() / std::to_string(media_id); }

std::optional<std::int64_t> media_id_of(const std::string& name) {
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (error != std::errc() || end != name.data() + name.size() || id <= 0) return std::nullopt;
    return id;
}

std::uint64_t limit_for_disk() {
    std::error_code ec;
    const auto space = fs::space(config::get().data_dir, ec);
    if (ec || space.capacity == 0) return CONVERTED_CACHE_MAX_BYTES;
    return std::min<std::uint64_t>(CONVERTED_CACHE_MAX_BYTES, space.capacity / 20);
}

void remove_media_dir(std::int64_t media_id) {
    if (auto failure = remove_real_directory_best_effort(media_dir(media_id))) {
        log().warn("Failed to remove converted pictures of media_id={}: {}", media_id, *failure);
    }
}

// What earlier runs left: the newest picture of each media, counted oldest first so that the
// oldest go first; older pictures and unfinished writes are removed.
CacheBudget read_from_disk() {
    CacheBudget budget(limit_for_disk());
    struct Kept {
        fs::file_time_type written;
        std::int64_t media_id;
        std::uint64_t bytes;
    };
    std::vector<Kept> kept;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(converted_dir(), ec)) {
        const std::string name = paths::text(entry.path().filename());
        std::error_code ignored;
        if (name.starts_with(kPartPrefix)) {
            fs::remove(entry.path(), ignored);
            continue;
        }
        const auto id = media_id_of(name);
        if (!id || !entry.is_directory(ignored) || entry.is_symlink(ignored)) continue;
        std::vector<fs::directory_entry> pictures;
        for (const auto& picture : fs::directory_iterator(entry.path(), ignored)) {
            if (picture.is_regular_file(ignored) && !picture.is_symlink(ignored)) pictures.push_back(picture);
        }
        if (pictures.empty()) continue;
        auto written = [](const fs::directory_entry& e) {
            std::error_code unknown;
            return e.last_write_time(unknown);
        };
        std::sort(pictures.begin(), pictures.end(), [&](const auto& a, const auto& b) { return written(a) > written(b); });
        for (std::size_t i = 1; i < pictures.size(); ++i) fs::remove(pictures[i].path(), ignored);
        kept.push_back({written(pictures[0]), *id, pictures[0].file_size(ignored)});
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.written < b.written; });
    for (const Kept& k : kept) {
        for (std::int64_t evicted : budget.add(k.media_id, k.bytes)) remove_media_dir(evicted);
    }
    return budget;
}

CacheBudget& budget_locked(CacheState& s) {
    if (s.budget) return *s.budget;
    try {
        s.budget = read_from_disk();
    } catch (const std::exception& e) {
        // Pictures it did not count stay until their media go; new ones are counted as usual.
        log().warn("Could not look through {}: {}", paths::text(converted_dir()), e.what());
        s.budget.emplace(limit_for_disk());
    }
    return *s.budget;
}

// Whether the media a picture was converted for is still the one under its id: not being
// deleted, and its row the same (an id freed by a deletion may be given to a new media).
bool media_still_there(const dao::MediaFileRow& made_for) {
    if (indexer::is_deleted(made_for.id)) return false;
    const auto now = dao::get_media_file_by_id(made_for.id);
    return now && now->file_path == made_for.file_path && now->created_at == made_for.created_at;
}

std::shared_ptr<const OpenedFile> open_cached(std::int64_t media_id, const std::string& name) {
    try {
        auto file = OpenedFile::open_beneath(converted_dir(), std::to_string(media_id) + "/" + name);
        if (file->is_regular() && file->size() > 0) return file;
    } catch (const OsError&) {
        // Not there (yet), or not ours: converted anew.
    }
    return nullptr;
}

fs::path write_part(const std::string& jpeg) {
    static std::atomic<std::uint64_t> counter{0};
    make_directories(converted_dir());
    const fs::path part = converted_dir() / fmt::format("{}{}-{}", kPartPrefix, ::getpid(), counter.fetch_add(1));
    try {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
        out.close();
        if (!out) throw OsError(std::nullopt, "cannot write '" + paths::text(part) + "'");
    } catch (...) {
        std::error_code ignored;
        fs::remove(part, ignored);
        throw;
    }
    return part;
}

// Puts a finished picture in place under its name, replacing the media's earlier ones, unless the
// media went meanwhile (then nothing is kept and the answer is nullptr). Called with the lock held.
std::shared_ptr<const OpenedFile> store_locked(CacheState& s, const fs::path& part, const dao::MediaFileRow& made_for,
                                               const std::string& name, std::uint64_t started_in) {
    std::error_code ignored;
    if (s.generation != started_in || !media_still_there(made_for)) {
        fs::remove(part, ignored);
        return nullptr;
    }
    const fs::path dir = media_dir(made_for.id);
    make_directories(dir);
    for (const auto& earlier : fs::directory_iterator(dir, ignored)) fs::remove(earlier.path(), ignored);
    fs::rename(part, dir / name);
    for (std::int64_t evicted : budget_locked(s).add(made_for.id, fs::file_size(dir / name))) remove_media_dir(evicted);
    return open_cached(made_for.id, name);
}

// Marks a media as being converted for as long as it lives, and wakes those waiting for it.
class ConversionTurn {
public:
    ConversionTurn(CacheState& s, std::int64_t media_id) : s_(s), media_id_(media_id) { s_.converting.insert(media_id); }
    ~ConversionTurn() {
        std::lock_guard lock(s_.mutex);
        s_.converting.erase(media_id_);
        s_.conversion_ended.notify_all();
    }
    ConversionTurn(const ConversionTurn&) = delete;
    ConversionTurn& operator=(const ConversionTurn&) = delete;

private:
    CacheState& s_;
    std::int64_t media_id_;
};

}  // namespace

fs::path converted_dir() { return config::get().data_dir / "converted"; }

bool needs_conversion(const OpenedFile& file) {
    const auto kind = image_codecs::sniff_image_file(file.descriptor());
    return kind == image_codecs::ImageKind::heif || kind == image_codecs::ImageKind::tiff;
}

ConvertedPicture converted_picture(const dao::MediaFileRow& made_for, const OpenedFile& original) {
    CacheState& s = state();
    const std::string name = file_name_for(original);
    std::optional<ConversionTurn> turn;
    std::uint64_t generation = 0;
    {
        std::unique_lock lock(s.mutex);
        CacheBudget& budget = budget_locked(s);
        s.conversion_ended.wait(lock, [&] { return !s.converting.contains(made_for.id); });
        if (auto cached = open_cached(made_for.id, name)) {
            budget.touch(made_for.id);
            return {std::move(cached), std::nullopt};
        }
        turn.emplace(s, made_for.id);
        generation = s.generation;
    }
    std::string jpeg = image_codecs::transcode_to_jpeg(original.descriptor(), original.name(), CONVERTED_JPEG_QUALITY);
    try {
        const fs::path part = write_part(jpeg);
        std::lock_guard lock(s.mutex);
        if (auto stored = store_locked(s, part, made_for, name, generation)) return {std::move(stored), std::nullopt};
    } catch (const std::exception& e) {
        log().warn("Could not keep the converted picture of media_id={}: {}", made_for.id, e.what());
    }
    return {nullptr, std::move(jpeg)};
}

void remove_converted(std::int64_t media_id) {
    CacheState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.budget) s.budget->remove(media_id);
    remove_media_dir(media_id);
}

void clear_converted_cache() {
    CacheState& s = state();
    std::lock_guard lock(s.mutex);
    ++s.generation;
    if (s.budget) s.budget->clear();
    if (auto failure = remove_tree_best_effort(converted_dir())) {
        log().warn("Failed to remove {}: {}", paths::text(converted_dir()), *failure);
    }
}

}  // namespace larkmoor::library
