#pragma once
// Shared by the black-box tests that import, index and search: picture fixtures, the generated
// test models in a HOME, a read-only look into the program's database, and JSON over HTTP.
#include "embed/image_codecs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace larkmoor::test_support {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Colour {
    std::uint8_t r, g, b;
};

// A JPEG of one colour, or of noise around it when `noise` > 0 (so it costs a real decode).
inline void write_jpeg(const fs::path& file, int width, int height, Colour colour, int noise = 0) {
    image_codecs::RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> jitter(-noise, noise);
    const std::uint8_t base[3] = {colour.r, colour.g, colour.b};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        int v = base[i % 3] + (noise ? jitter(rng) : 0);
        image.pixels[i] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << image_codecs::encode_jpeg(image, 90);
}

inline void write_text(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// Running processes whose command line mentions `needle`.
inline int processes_mentioning(const std::string& needle) {
    int found = 0;
    for (auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        std::ifstream stat_in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(stat_in)), {});
        const bool zombie = stat.find(") Z ") != std::string::npos;
        if (!zombie && cmdline.find(needle) != std::string::npos) ++found;
    }
    return found;
}

// The small colour-aware models in HOME's model cache: "red" lands next to a red picture.
inline void install_test_models(const fs::path& home) {
    const fs::path source = fs::path(LARKMOOR_TEST_DATA_DIR) / "fastembed_cache";
    const fs::path cache = home / ".larkmoor" / "fastembed_cache";
    fs::create_directories(cache);
    for (const char* slug : {"models--Qdrant--clip-ViT-B-32-vision", "models--Qdrant--clip-ViT-B-32-text"}) {
        fs::create_directory_symlink(source / slug, cache / slug);
    }
}

// A home folder for the program with the test models in it.
struct HomeWithModels {
    TempDir dir;
    HomeWithModels() { install_test_models(dir.path()); }
};

inline bool test_models_present() {
    return fs::is_directory(fs::path(LARKMOOR_TEST_DATA_DIR) / "fastembed_cache" / "models--Qdrant--clip-ViT-B-32-text");
}

#define SKIP_WITHOUT_MODELS()                                                              \
    do {                                                                                   \
        if (!test_models_present()) GTEST_SKIP() << "generated test models are missing"; \
    } while (0)

// Waits for `done` with a generous limit; the tests assert on the outcome, never on the time.
inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

using DbRow = std::map<std::string, std::optional<std::string>>;

// A connection to the program's database from the outside, as another process sees it.
class Database {
public:
    explicit Database(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file.string());
        }
        sqlite3_busy_timeout(db_, 30000);
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    std::vector<DbRow> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::vector<DbRow> out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            DbRow row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row[sqlite3_column_name(stmt, i)] =
                    text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt;
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        return out;
    }

    std::int64_t count(const std::string& sql) {
        auto r = rows(sql);
        return std::stoll(r.at(0).begin()->second.value());
    }

    void execute(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }

    // Makes each of the program's writes that `event` (e.g. "INSERT ON media_files") and `when`
    // select cost it some milliseconds of work, through a trigger stored in the database: with a
    // few thousand such writes, a test has seconds to catch the program half-way however busy the
    // machine is. drop_trigger(name) takes it away again.
    void slow_down_writes(const std::string& name, const std::string& event, const std::string& when, int steps = 20000) {
        execute("CREATE TRIGGER " + name + " AFTER " + event + " WHEN " + when +
                " BEGIN SELECT (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                std::to_string(steps) + ") SELECT COUNT(*) FROM c); END");
    }
    void drop_trigger(const std::string& name) { execute("DROP TRIGGER IF EXISTS " + name); }

private:
    sqlite3* db_ = nullptr;
};

// Media rows by file name.
inline std::map<std::string, DbRow> rows_by_name(Database& db) {
    std::map<std::string, DbRow> out;
    for (auto& row : db.rows("SELECT * FROM media_files")) out[*row["filename"]] = row;
    return out;
}

// No row waits for the worker or is being indexed; a changed file waiting to be indexed again
// stays "indexed" meanwhile, and counts as waiting; nor does a playback copy, built after indexing.
inline bool all_settled(Database& db) {
    return db.count("SELECT COUNT(*) FROM media_files WHERE status IN ('pending', 'indexing') OR (reindex_wanted != 0 AND status = 'indexed') "
                    "OR playback_status IN ('waiting', 'building')") == 0;
}

inline fs::path database_file(const fs::path& data_dir) { return data_dir / "data.db"; }

inline Json json_of(const httplib::Result& result) {
    if (!result) throw std::runtime_error("no HTTP answer");
    return Json::parse(result->body);
}

inline Json post_json(httplib::Client& client, const std::string& path, const Json& body) {
    return json_of(client.Post(path.c_str(), body.dump(), "application/json"));
}

// Follows a job until it leaves "scanning"; returns its last state.
inline Json wait_for_job(httplib::Client& client, const std::string& job_id) {
    Json job;
    wait_for([&] {
        job = json_of(client.Get(("/api/media/import/" + job_id).c_str()))["data"];
        return job["status"] != "scanning";
    });
    return job;
}

}  // namespace larkmoor::test_support
