#pragma once
// Shared by the import, worker, pipeline and recovery tests: a fresh SQLite file with the real
// schema, a private home without models (or with the generated ones), the log lines of the
// modules involved, and a record of every status a media row is given.
#include "app/core_configuration.h"
#include "core/config.h"
#include "core/logging.h"
#include "dao/import_job_dao.h"
#include "dao/media_file_dao.h"
#include "db/engine.h"
#include "embed/embedding_service.h"
#include "indexer/indexer.h"
#include "support/temp_db.h"
#include "support/temp_dir.h"
#include "unit/embedding_test_support.h"
#include "vector/vector_store.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace larkmoor::test_support {

using namespace std::chrono_literals;

// Log lines of the import, indexing and start-up modules. The sink is attached once, before any
// worker thread exists, and never removed: a logger's sink list must not change while another
// thread logs through it.
class ModuleLog {
public:
    struct Line {
        std::string module;
        std::string message;
    };

    static ModuleLog& instance() {
        static ModuleLog log;
        return log;
    }

    void clear() { sink_->clear(); }

    std::vector<std::string> messages(const std::string& module) const {
        std::vector<std::string> out;
        for (auto& line : sink_->lines()) {
            if (line.module == module) out.push_back(std::move(line.message));
        }
        return out;
    }

    std::size_t count(const std::string& module, const std::string& message) const {
        const auto all = messages(module);
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }

    std::size_t count_starting_with(const std::string& module, const std::string& prefix) const {
        const auto all = messages(module);
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
    }

    // Media ids in the order the queue took them.
    std::vector<std::int64_t> enqueued_ids() const {
        static const std::regex line(R"(Enqueued media_id=(-?\d+) for indexing \(queue size=\d+\))");
        std::vector<std::int64_t> ids;
        for (const auto& m : messages("utils.indexer")) {
            std::smatch match;
            if (std::regex_match(m, match, line)) ids.push_back(std::stoll(match[1]));
        }
        return ids;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Line> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        void clear() {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                              std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Line> lines_;
    };

    ModuleLog() : sink_(std::make_shared<Sink>()) {
        for (const char* module : {"utils.indexer", "utils.importer", "app_core", "dao.import_job_dao"}) {
            logging::get(module)->sinks().push_back(sink_);
        }
    }

    std::shared_ptr<Sink> sink_;
};

// Polls `done` until it holds or `limit` runs out; a generous limit, never a measurement.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// One status a media row was given, with the row's failure and progress fields at that moment.
struct StatusChange {
    std::int64_t media_id = 0;
    std::string status;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::int64_t frames_total = 0;
    std::int64_t frames_extracted = 0;
    std::int64_t frames_indexed = 0;
    std::int64_t transcode_progress = 0;
};

// A test database, a home directory of its own and a worker that ends soon after its queue runs
// dry. Every test ends with the queue drained and the worker gone, so the next one starts
// from nothing.
class IndexingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModuleLog::instance().clear();
        embedding_service::_reset_for_tests();
        embedding_service::_override_base_dir_for_tests(resources_.path());
        indexer::_set_idle_timeout_for_tests(50ms);
        vector_store::invalidate_cache();
    }

    void TearDown() override {
        EXPECT_TRUE(indexer::_wait_until_idle(120s)) << "the indexing queue never drained";
        // The exit line comes after the worker has marked itself gone.
        EXPECT_TRUE(eventually([] {
            return !indexer::is_worker_running() &&
                   log().count("utils.indexer", "Indexer worker thread started") ==
                       log().count("utils.indexer", "Indexer worker thread exiting (queue empty)");
        })) << "the worker never ended";
        embedding_service::_reset_for_tests();
        embedding_service::_override_base_dir_for_tests(std::nullopt);
        vector_store::invalidate_cache();
        indexer::_set_idle_timeout_for_tests(5000ms);
    }

    static ModuleLog& log() { return ModuleLog::instance(); }

    // The generated CLIP-shaped models become this home's model cache.
    void use_generated_models() { install_both_models(home_.path() / ".larkmoor" / "fastembed_cache"); }

    // Derived files (frames, copies) live in the data directory: configures the core once if
    // nothing has, keeping this test's database.
    static void configure_core_once() {
        try {
            (void)config::get();
        } catch (const std::logic_error&) {
            static test_support::TempDir home;
            const auto database = db::engine().file();
            test_support::ScopedEnv home_env("HOME", home.path().string());
            config::core_configure();
            db::configure_engine_file(database);
        }
    }

    const std::filesystem::path& files() const { return files_.path(); }

    std::int64_t add_media(const std::string& path, const std::string& type = "image") {
        dao::NewMediaFile m;
        m.filename = std::filesystem::path(path).filename().string();
        m.original_filename = m.filename;
        m.file_type = type;
        m.file_path = path;
        m.source_path = path;
        return dao::create_media_file(m).id;
    }

    static dao::MediaFileRow row(std::int64_t id) {
        auto found = dao::get_media_file_by_id(id);
        if (!found) throw std::runtime_error("no media row " + std::to_string(id));
        return *found;
    }

    static void set_column(std::int64_t id, const std::string& column, const db::Param& value) {
        db::connect()->execute("UPDATE media_files SET " + column + " = :v WHERE id = :id", {{"v", value}, {"id", id}});
    }

    // From here on every status given to a media row is recorded, whoever gives it.
    static void record_status_changes() {
        auto conn = db::connect();
        conn->execute(
            "CREATE TABLE status_changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, media_id INTEGER, status TEXT, "
            "error_code TEXT, error_message TEXT, frames_total INTEGER, frames_extracted INTEGER, "
            "frames_indexed INTEGER, transcode_progress INTEGER)");
        conn->execute(
            "CREATE TRIGGER record_status_change AFTER UPDATE OF status ON media_files BEGIN "
            "INSERT INTO status_changes (media_id, status, error_code, error_message, frames_total, "
            "frames_extracted, frames_indexed, transcode_progress) VALUES (NEW.id, NEW.status, NEW.error_code, "
            "NEW.error_message, NEW.frames_total, NEW.frames_extracted, NEW.frames_indexed, "
            "NEW.transcode_progress); END");
    }

    static std::vector<StatusChange> status_changes(std::int64_t media_id) {
        std::vector<StatusChange> out;
        for (const auto& r : db::connect()->query("SELECT * FROM status_changes WHERE media_id = :id ORDER BY seq",
                                                  {{"id", media_id}})) {
            out.push_back({media_id, r.text("status"), r.text_or_null("error_code"), r.text_or_null("error_message"),
                           r.integer("frames_total"), r.integer("frames_extracted"), r.integer("frames_indexed"),
                           r.integer("transcode_progress")});
        }
        return out;
    }

    static std::vector<std::string> statuses(std::int64_t media_id) {
        std::vector<std::string> out;
        for (const auto& change : status_changes(media_id)) out.push_back(change.status);
        return out;
    }

    // The job row once its thread has written its outcome.
    static dao::ImportJobRow finished_job(const std::string& job_id) {
        std::optional<dao::ImportJobRow> job;
        const bool finished = eventually([&] {
            job = dao::get_import_job(job_id);
            return job && job->status != "scanning";
        });
        if (!finished) throw std::runtime_error("import job " + job_id + " never finished");
        return *job;
    }

    static std::vector<std::int64_t> vector_ids(std::int64_t media_id) {
        std::vector<std::int64_t> ids;
        db::connect()->for_each("SELECT id FROM frame_embeddings WHERE media_file_id = :m ORDER BY id",
                                {{"m", media_id}}, [&](const db::Cursor& c) { ids.push_back(c.integer(0)); });
        return ids;
    }

private:
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv threads_env_{"EMBED_THREADS", "1"};
    TempDir resources_;  // an empty resource directory: no model is found there
    TempDir files_;
    TempDb db_;
};

}  // namespace larkmoor::test_support
