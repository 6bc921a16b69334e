// The library, retry and deletion endpoints of the built program: pages of media, the queue
// state, retries, and deletions of one media, a list or a status with everything derived from
// them, while the user's own files stay where they are.
#include "blackbox/api_test_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

std::vector<std::int64_t> ids_of(const Json& list) {
    std::vector<std::int64_t> ids;
    for (const auto& record : list) ids.push_back(record["id"]);
    return ids;
}

std::vector<std::string> keys_of(const std::string& body, const char* member) {
    auto record = nlohmann::ordered_json::parse(body)["data"];
    if (member) record = record[member][0];
    std::vector<std::string> keys;
    for (auto& [k, v] : record.items()) keys.push_back(k);
    return keys;
}

const std::vector<std::string> kRecordKeys = {
    "id",          "filename",      "original_filename", "file_type",        "file_path",          "source_path",
    "file_size",   "duration",      "status",            "error_message",    "error_code",         "import_job_id",
    "frames_total", "frames_extracted", "frames_indexed", "transcode_progress", "created_at",       "updated_at",
    "taken_at",    "width",         "height",            "playback_status",  "playback_error_code",
    "playback_error_message"};

std::vector<std::string> with(std::vector<std::string> keys, std::initializer_list<const char*> more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

std::set<std::int64_t> media_in_search(httplib::Client& client, const std::string& query) {
    std::set<std::int64_t> ids;
    const Json answer = get_json(client, "/api/search?q=" + query);
    for (const auto& r : answer["data"]["results"]) ids.insert(r["media_id"].get<std::int64_t>());
    return ids;
}

// The queue state without the models' state (told apart in the interface tests).
Json queue_state(httplib::Client& client) {
    Json state = get_json(client, "/api/media/queue-status")["data"];
    // The models' and the database file's states are told beside the queue's; other tests judge them.
    state.erase("models");
    state.erase("database");
    return state;
}

// A frames directory and a proxy for a media, as the video pipeline leaves them.
void make_derived_files(const fs::path& data_dir, std::int64_t id) {
    const fs::path frames = data_dir / "frames" / std::to_string(id);
    write_jpeg(frames / "clip_t000000.jpg", 8, 8, {1, 2, 3});
    write_text(frames / "nested" / "part.tmp", "x");
    write_text(data_dir / "proxies" / (std::to_string(id) + ".mp4"), "proxy");
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool derived_files_gone(const fs::path& data_dir, std::int64_t id) {
    return !fs::exists(fs::symlink_status(data_dir / "frames" / std::to_string(id))) &&
           !fs::exists(fs::symlink_status(data_dir / "proxies" / (std::to_string(id) + ".mp4")));
}

}  // namespace

TEST(LibraryApi, ListsPagesInStatusOrderWithThumbnailsAndSourceChecks) {
    TempDir home, library;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));

    const fs::path present = library.path() / "present.jpg";
    write_jpeg(present, 16, 16, {9, 9, 9});
    const auto indexing = insert_media(db, {.filename = "now.jpg", .status = "indexing", .created_at = "2024-01-01 00:00:01"});
    const auto pending_old = insert_media(db, {.filename = "old.mp4", .file_type = "video", .status = "pending",
                                               .created_at = "2024-01-02 00:00:00"});
    const auto pending_new = insert_media(db, {.filename = "new.mp4", .file_type = "video", .status = "pending",
                                               .created_at = "2024-01-05 00:00:00"});
    const auto video = insert_media(db, {.filename = "trip.mp4", .file_type = "video", .status = "indexed",
                                         .created_at = "2024-01-03 00:00:00", .frames_total = 4, .frames_indexed = 4});
    const auto bare_video = insert_media(db, {.filename = "bare.mp4", .file_type = "video", .status = "indexed",
                                              .created_at = "2024-01-03 12:00:00", .frames_indexed = 0});
    const auto image = insert_media(db, {.filename = "present.jpg", .file_path = present.string(),
                                         .created_at = "2024-01-04 00:00:00"});
    const auto failed = insert_media(db, {.filename = "gone.jpg", .status = "error", .created_at = "2024-01-06 00:00:00",
                                          .error_code = "SOURCE_MISSING", .error_message = "File not found"});
    const auto unnamed = insert_media(db, {.filename = "blank", .file_path = " ", .created_at = "2023-12-31 00:00:00"});
    db.execute("UPDATE media_files SET file_path = '' WHERE id = " + std::to_string(unnamed));
    // The thumbnail is the earliest frame with a picture, whatever order the rows were written in.
    insert_embedding(db, video, 3, 2.0, "/frames/trip/t2.jpg");
    insert_embedding(db, video, 1, 0.0, std::nullopt);
    insert_embedding(db, video, 2, 1.0, "/frames/trip/t1.jpg");
    insert_embedding(db, image, 0, std::nullopt, present.string());

    const auto all = client.Get("/api/media");
    ASSERT_EQ(all->status, 200) << all->body;
    auto data = json_of(all)["data"];
    EXPECT_EQ(ids_of(data["list"]),
              (std::vector<std::int64_t>{indexing, pending_new, pending_old, failed, image, bare_video, video, unnamed}));
    EXPECT_EQ(data["total"], 8);
    EXPECT_EQ(keys_of(all->body, "list"), with(kRecordKeys, {"frame_count", "source_exists", "thumb_path"}));

    std::map<std::int64_t, Json> by_id;
    for (const auto& record : data["list"]) by_id[record["id"]] = record;
    struct Expected {
        std::int64_t id;
        Json frame_count, source_exists, thumb_path;
    };
    for (const auto& e : std::vector<Expected>{
             {video, 4, false, "/frames/trip/t1.jpg"},
             {bare_video, 0, false, nullptr},
             {pending_new, nullptr, false, nullptr},
             {image, 0, true, nullptr},  // an image never has a thumbnail path
             {failed, nullptr, false, nullptr},
             {unnamed, 0, false, nullptr},
         }) {
        EXPECT_EQ(by_id[e.id]["frame_count"], e.frame_count) << e.id;
        EXPECT_EQ(by_id[e.id]["source_exists"], e.source_exists) << e.id;
        EXPECT_EQ(by_id[e.id]["thumb_path"], e.thumb_path) << e.id;
    }
    EXPECT_EQ(by_id[failed]["error_code"], "SOURCE_MISSING");

    struct Page {
        std::string query;
        int page, page_size, total;
        std::vector<std::int64_t> ids;
    };
    for (const auto& p : std::vector<Page>{
             {"?page=0", 1, 20, 8, {indexing, pending_new, pending_old, failed, image, bare_video, video, unnamed}},
             {"?page=-3&page_size=3", 1, 3, 8, {indexing, pending_new, pending_old}},
             {"?page=2&page_size=3", 2, 3, 8, {failed, image, bare_video}},
             {"?page=%203%20&page_size=+3", 3, 3, 8, {video, unnamed}},
             {"?page=4&page_size=3", 4, 3, 8, {}},
             {"?page_size=0", 1, 1, 8, {indexing}},
             {"?page_size=500", 1, 100, 8, {indexing, pending_new, pending_old, failed, image, bare_video, video, unnamed}},
             {"?file_type=image", 1, 20, 4, {indexing, failed, image, unnamed}},
             {"?file_type=video&status=pending", 1, 20, 2, {pending_new, pending_old}},
             {"?status=indexed&page_size=2", 1, 2, 4, {image, bare_video}},
             {"?file_type=&status=", 1, 20, 8, {indexing, pending_new, pending_old, failed, image, bare_video, video, unnamed}},
             {"?status=done", 1, 20, 0, {}},
             {"?file_type=Image", 1, 20, 0, {}},
         }) {
        auto page = get_json(client, "/api/media" + p.query);
        ASSERT_TRUE(page["success"]) << p.query << ": " << page;
        EXPECT_EQ(page["data"]["page"], p.page) << p.query;
        EXPECT_EQ(page["data"]["page_size"], p.page_size) << p.query;
        EXPECT_EQ(page["data"]["total"], p.total) << p.query;
        EXPECT_EQ(ids_of(page["data"]["list"]), p.ids) << p.query;
    }
    for (const char* bad : {"?page=abc", "?page_size=1.5", "?page=", "?page_size=2x"}) {
        auto r = client.Get((std::string("/api/media") + bad).c_str());
        EXPECT_EQ(r->status, 500) << bad;
        EXPECT_EQ(json_of(r)["message"], "Internal server error") << bad;
    }

    // One media: its record with the source check only.
    auto one = client.Get(("/api/media/" + std::to_string(image)).c_str());
    ASSERT_EQ(one->status, 200);
    EXPECT_EQ(keys_of(one->body, nullptr), with(kRecordKeys, {"source_exists"}));
    EXPECT_EQ(json_of(one)["data"]["source_exists"], true);
    fs::remove(present);
    EXPECT_EQ(get_json(client, "/api/media/" + std::to_string(image))["data"]["source_exists"], false);
    EXPECT_EQ(get_json(client, "/api/media?file_type=image&status=indexed&page_size=1")["data"]["list"][0]["source_exists"],
              false);
    for (const char* missing : {"/api/media/4242", "/api/media/99999999999999999999999"}) {
        auto r = client.Get(missing);
        EXPECT_EQ(r->status, 404) << missing;
        EXPECT_EQ(json_of(r)["message"], "Media file not found") << missing;
    }
    EXPECT_EQ(client.Get("/api/media/-1")->status, 404);  // not an id: the frame's not-found answer
    EXPECT_EQ(json_of(client.Get("/api/media/-1"))["message"], "Not found");

    // Nothing was queued: no worker, and the counts come from the rows.
    // No models in this home: the pending media wait for them.
    EXPECT_EQ(queue_state(client), Json({{"worker_running", false},
                                         {"current_media_id", 0},
                                         {"pending_count", 2},
                                         {"waiting_for_models_count", 2},
                                         {"current", nullptr},
                                         {"error_count", 1}}));
    struct Count {
        std::string status;
        int http, count;
    };
    for (const auto& c : std::vector<Count>{{"pending", 200, 2}, {"indexing", 200, 1}, {"indexed", 200, 4},
                                            {"error", 200, 1}, {"failed", 400, 0}, {"Pending", 400, 0}}) {
        auto r = client.Get(("/api/media/bulk/" + c.status + "/count").c_str());
        EXPECT_EQ(r->status, c.http) << c.status;
        if (c.http == 200) {
            EXPECT_EQ(json_of(r)["data"], Json({{"status", c.status}, {"count", c.count}})) << c.status;
        } else {
            EXPECT_EQ(json_of(r)["message"], "Invalid status") << c.status;
        }
    }
    // Reading changed nothing.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'pending'"), 2);
}

// A stand-in ffprobe keeps the worker on one video, so that every check below sees the worker
// busy: a retry takes its turn behind the video, and the video itself cannot be retried or reset.
TEST(LibraryApi, RetryWaitsItsTurnAndABusyWorkerBlocksReset) {
    SKIP_WITHOUT_MODELS();
    TempDir home, library;
    install_test_models(home.path());  // without them the worker would set the video aside
    BlockedProbe probe(library.path());
    const fs::path clip = library.path() / "clip.mp4";
    write_text(clip, std::string(4096, 'v'));
    const fs::path picture = library.path() / "picture.jpg";
    write_jpeg(picture, 16, 16, {200, 10, 10});
    RunningApp app(home.path(), probe.env());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));

    const auto video = insert_media(db, {.filename = "clip.mp4", .file_type = "video", .file_path = clip.string(),
                                         .status = "pending"});
    const auto failed = insert_media(db, {.filename = "picture.jpg", .file_path = picture.string(), .status = "error",
                                          .error_code = "IMAGE_DECODE_FAILED", .error_message = "Could not read image",
                                          .frames_total = 3, .frames_extracted = 2, .frames_indexed = 1,
                                          .transcode_progress = 40});
    const std::string video_path = "/api/media/" + std::to_string(video);
    const std::string failed_path = "/api/media/" + std::to_string(failed);

    auto retried = post_json(client, video_path + "/retry", Json::object());  // a pending row may be retried
    EXPECT_EQ(retried, Json({{"success", true}, {"message", "Re-enqueued for indexing"}, {"data", nullptr}}));
    // The worker names its media before it marks the row; both have happened once the row shows it.
    ASSERT_TRUE(wait_for([&] {
        return get_json(client, "/api/media/queue-status")["data"]["current_media_id"] == video &&
               get_json(client, video_path)["data"]["status"] == "indexing";
    }));

    const std::string before = db.rows("SELECT updated_at FROM media_files WHERE id = " + std::to_string(video))[0]["updated_at"].value();
    auto refused = client.Post((video_path + "/retry").c_str(), "", "application/json");
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(json_of(refused)["message"], "This file is already being indexed.");
    auto reset = client.Post("/api/settings/reset-index", "", "application/json");
    EXPECT_EQ(reset->status, 409);
    EXPECT_EQ(json_of(reset)["message"], "Indexing is currently running. Please wait for it to finish before resetting.");
    auto bulk = client.Post("/api/media/bulk/indexing/delete", "", "application/json");
    EXPECT_EQ(bulk->status, 400);
    EXPECT_EQ(json_of(bulk)["message"], "Only pending, indexed, error or missing records can be bulk-deleted");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), 2);
    auto video_row = db.rows("SELECT status, updated_at FROM media_files WHERE id = " + std::to_string(video))[0];
    EXPECT_EQ(video_row["status"], "indexing");
    EXPECT_EQ(video_row["updated_at"], before);

    // The failed row is reset at once and waits behind the video.
    EXPECT_EQ(post_json(client, failed_path + "/retry", Json::object())["message"], "Re-enqueued for indexing");
    auto row = db.rows("SELECT * FROM media_files WHERE id = " + std::to_string(failed))[0];
    EXPECT_EQ(row["status"], "pending");
    EXPECT_EQ(row["error_code"], std::nullopt);
    EXPECT_EQ(row["error_message"], "");
    EXPECT_EQ(row["frames_total"], "0");
    EXPECT_EQ(row["frames_extracted"], "0");
    EXPECT_EQ(row["frames_indexed"], "0");
    EXPECT_EQ(row["transcode_progress"], "-1");
    // Its frames come first, and their count is not known while the probe is held.
    const Json current = {{"media_id", video}, {"filename", "clip.mp4"}, {"step", "frames"},
                          {"done", 0},         {"total", 0},             {"eta_seconds", nullptr}};
    EXPECT_EQ(queue_state(client), Json({{"worker_running", true},
                                         {"current_media_id", video},
                                         {"pending_count", 1},
                                         {"waiting_for_models_count", 0},
                                         {"current", current},
                                         {"error_count", 0}}));
    EXPECT_NE(app.log_text().find("Retrying indexing for media_id=" + std::to_string(failed)), std::string::npos);
    for (const char* missing : {"/api/media/4242/retry", "/api/media/99999999999999999999/retry"}) {
        auto r = client.Post(missing, "", "application/json");
        EXPECT_EQ(r->status, 404) << missing;
        EXPECT_EQ(json_of(r)["message"], "Media file not found") << missing;
    }

    // Once the worker is done, a reset goes through, whether or not the worker is still waiting
    // for more work.
    probe.release();
    ASSERT_TRUE(wait_for([&] {
        auto state = get_json(client, "/api/media/queue-status")["data"];
        return state["current_media_id"] == 0 && all_settled(db);
    }));
    auto done = post_json(client, "/api/settings/reset-index", Json::object());
    EXPECT_EQ(done["message"], "The index has been reset. You can now import your media again.");
    EXPECT_EQ(done["data"], Json({{"removed_media", 2}}));
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_TRUE(fs::exists(picture));
}

// Single, batch and bulk deletion with rows, vectors and derived files written as the pipelines
// leave them. Links inside the data directory lead to user files that must survive.
TEST(LibraryApi, DeletionRemovesRowVectorsAndDerivedFilesButNeverUserFiles) {
    TempDir home, library;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    const fs::path data = app.data_dir();

    const fs::path source = library.path() / "holiday.mp4";
    write_text(source, "the user's video");
    const fs::path keepsakes = library.path() / "keepsakes";
    write_text(keepsakes / "letter.txt", "keep me");

    // One media with everything: row, vectors, frames (with links out of the data directory
    // inside) and a proxy.
    const auto video = insert_media(db, {.id = 1, .filename = "holiday.mp4", .file_type = "video",
                                         .file_path = source.string(), .frames_indexed = 2});
    insert_embedding(db, video, 1, 0.0, (data / "frames/1/clip_t000000.jpg").string());
    insert_embedding(db, video, 2, 1.0, (data / "frames/1/clip_t000001.jpg").string());
    make_derived_files(data, video);
    fs::create_directory_symlink(keepsakes, data / "frames/1/linked_dir");
    fs::create_symlink(source, data / "frames/1/linked_source.mp4");
    // A proxy that is a link to the source: the link goes, the source stays.
    const auto linked = insert_media(db, {.id = 2, .filename = "linked.mp4", .file_type = "video",
                                          .file_path = (library.path() / "linked.mp4").string()});
    fs::create_symlink(source, data / "proxies/2.mp4");
    const auto other = insert_media(db, {.id = 3, .filename = "other.jpg"});
    insert_embedding(db, other, 0, std::nullopt, "/nonexistent/other.jpg");

    auto deleted = client.Delete(("/api/media/" + std::to_string(video)).c_str());
    ASSERT_EQ(deleted->status, 200) << deleted->body;
    EXPECT_EQ(json_of(deleted), Json({{"success", true}, {"message", "Deleted"}, {"data", nullptr}}));
    EXPECT_FALSE(row_exists(db, video));
    EXPECT_EQ(embeddings_of(db, video), 0);
    EXPECT_TRUE(derived_files_gone(data, video));
    EXPECT_EQ(json_of(client.Delete("/api/media/2"))["message"], "Deleted");
    EXPECT_TRUE(derived_files_gone(data, linked));
    EXPECT_EQ(read_text(source), "the user's video");
    EXPECT_TRUE(fs::is_regular_file(keepsakes / "letter.txt"));
    EXPECT_TRUE(row_exists(db, other));
    EXPECT_EQ(embeddings_of(db, other), 1);

    // An id without a row: 404, and its derived files stay.
    make_derived_files(data, 77);
    auto missing = client.Delete("/api/media/77");
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(json_of(missing)["message"], "Media file not found");
    EXPECT_TRUE(fs::exists(data / "frames/77"));
    EXPECT_TRUE(fs::exists(data / "proxies/77.mp4"));
    EXPECT_EQ(client.Delete("/api/media/abc")->status, 405);

    // Batches: numbers and texts of numbers count, anything else is reported; every valid id
    // loses its derived files, with or without a row.
    for (std::int64_t id : {5, 6, 7, 8, 9}) {
        insert_media(db, {.id = id, .filename = "b" + std::to_string(id) + ".jpg"});
        insert_embedding(db, id, 0, std::nullopt, std::nullopt);
        make_derived_files(data, id);
    }
    struct Batch {
        std::string ids;
        Json deleted, errors;
        std::vector<std::int64_t> derived_gone;
    };
    for (const auto& b : std::vector<Batch>{
             {R"([5, "6", "abc", null])", {5, 6},
              Json::array({{{"id", "abc"}, {"error", "Invalid id"}}, {{"id", nullptr}, {"error", "Invalid id"}}}), {5, 6}},
             {R"([7, 7, " 7 "])", {7}, Json::array(), {7}},
             {R"([8.9, true, {"a": 1}, [9], "+9", "9.0", "", 77])", {8, 9},
              Json::array({{{"id", true}, {"error", "Invalid id"}},
                           {{"id", {{"a", 1}}}, {"error", "Invalid id"}},
                           {{"id", {9}}, {"error", "Invalid id"}},
                           {{"id", "9.0"}, {"error", "Invalid id"}},
                           {{"id", ""}, {"error", "Invalid id"}}}),
              {8, 9, 77}},
             {R"([5, "-1", 99999999999999999999])", Json::array(), Json::array(), {}},
         }) {
        auto r = client.Post("/api/media/batch-delete", "{\"ids\": " + b.ids + "}", "application/json");
        ASSERT_EQ(r->status, 200) << b.ids << ": " << r->body;
        auto answer = json_of(r);
        EXPECT_EQ(answer["data"]["deleted"], b.deleted) << b.ids;
        EXPECT_EQ(answer["data"]["errors"], b.errors) << b.ids;
        EXPECT_EQ(answer["message"], "Deleted " + std::to_string(b.deleted.size()) + " file(s)") << b.ids;
        for (auto id : b.derived_gone) {
            EXPECT_TRUE(derived_files_gone(data, id)) << b.ids << " id " << id;
            EXPECT_EQ(embeddings_of(db, id), 0) << id;
            EXPECT_FALSE(row_exists(db, id)) << id;
        }
    }
    EXPECT_NE(app.log_text().find("Batch deleted 2 media file(s)"), std::string::npos);
    for (const std::string& body : std::vector<std::string>{R"({"ids": 5})", R"({"ids": "5"})", R"({"ids": []})",
                                                            R"({"ids": null})", "{}", "", "not json", "[3]"}) {
        auto r = client.Post("/api/media/batch-delete", body, "application/json");
        EXPECT_EQ(r->status, 400) << body;
        EXPECT_EQ(json_of(r)["message"], "No ids provided") << body;
    }
    EXPECT_TRUE(row_exists(db, other));
    EXPECT_EQ(client.Get("/api/media/batch-delete")->status, 405);

    // Bulk: by status, never "indexing", with the derived files and vectors of exactly the rows
    // listed.
    std::vector<std::int64_t> failed;
    for (int i = 0; i < 3; ++i) {
        failed.push_back(insert_media(db, {.filename = "f" + std::to_string(i) + ".mp4", .file_type = "video",
                                           .status = "error", .error_code = "UNKNOWN"}));
        insert_embedding(db, failed.back(), 1, 0.0, std::nullopt);
        make_derived_files(data, failed.back());
    }
    const auto busy = insert_media(db, {.filename = "busy.jpg", .status = "indexing"});
    const auto waiting = insert_media(db, {.filename = "waiting.jpg", .status = "pending"});
    make_derived_files(data, waiting);
    struct Refusal {
        std::string url, message;
    };
    for (const auto& r : std::vector<Refusal>{
             {"/api/media/bulk/indexing/delete", "Only pending, indexed, error or missing records can be bulk-deleted"},
             {"/api/media/bulk/everything/delete", "Only pending, indexed, error or missing records can be bulk-deleted"},
             {"/api/media/bulk/pending/retry", "Only failed records can be bulk-retried"},
             {"/api/media/bulk/indexed/retry", "Only failed records can be bulk-retried"},
         }) {
        auto answer = client.Post(r.url.c_str(), "", "application/json");
        EXPECT_EQ(answer->status, 400) << r.url;
        EXPECT_EQ(json_of(answer)["message"], r.message) << r.url;
    }
    EXPECT_TRUE(row_exists(db, busy));
    auto bulk = post_json(client, "/api/media/bulk/error/delete", Json::object());
    EXPECT_EQ(bulk, Json({{"success", true}, {"message", "Deleted 3 file(s)"}, {"data", {{"deleted", 3}}}}));
    for (auto id : failed) {
        EXPECT_FALSE(row_exists(db, id)) << id;
        EXPECT_EQ(embeddings_of(db, id), 0) << id;
        EXPECT_TRUE(derived_files_gone(data, id)) << id;
    }
    EXPECT_TRUE(row_exists(db, busy));
    EXPECT_TRUE(row_exists(db, waiting));
    EXPECT_TRUE(fs::exists(data / "frames" / std::to_string(waiting)));
    EXPECT_NE(app.log_text().find("Bulk deleted 3 record(s) with status=error"), std::string::npos);
    EXPECT_EQ(post_json(client, "/api/media/bulk/error/delete", Json::object()),
              Json({{"success", true}, {"message", "Nothing to delete"}, {"data", {{"deleted", 0}}}}));

    // No failed rows: nothing is queued, not even the pending row.
    EXPECT_EQ(post_json(client, "/api/media/bulk/error/retry", Json::object()),
              Json({{"success", true}, {"message", "Nothing to retry"}, {"data", {{"retried", 0}}}}));
    EXPECT_EQ(get_json(client, "/api/media/queue-status")["data"]["worker_running"], false);
    EXPECT_EQ(db.rows("SELECT status FROM media_files WHERE id = " + std::to_string(waiting))[0]["status"], "pending");

    EXPECT_EQ(post_json(client, "/api/media/bulk/pending/delete", Json::object())["data"]["deleted"], 1);
    EXPECT_TRUE(derived_files_gone(data, waiting));
    EXPECT_EQ(read_text(source), "the user's video");
    EXPECT_TRUE(fs::is_regular_file(keepsakes / "letter.txt"));
}

// Failed rows retried in bulk are reset and queued, and so is every row that was already pending
// without a queue entry.
TEST(LibraryApi, BulkRetryQueuesPendingRowsToo) {
    SKIP_WITHOUT_MODELS();
    TempDir home, library;
    install_test_models(home.path());
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    const fs::path waiting_file = library.path() / "waiting.jpg";
    const fs::path failed_file = library.path() / "failed.jpg";
    write_jpeg(waiting_file, 32, 32, {0, 200, 0});
    write_jpeg(failed_file, 32, 32, {200, 0, 0});

    // Written behind the program's back: pending, but on no queue.
    const auto waiting = insert_media(db, {.filename = "waiting.jpg", .file_path = waiting_file.string(), .status = "pending"});
    EXPECT_EQ(post_json(client, "/api/media/bulk/error/retry", Json::object())["message"], "Nothing to retry");
    EXPECT_EQ(get_json(client, "/api/media/queue-status")["data"]["worker_running"], false);

    const auto failed = insert_media(db, {.filename = "failed.jpg", .file_path = failed_file.string(), .status = "error",
                                          .error_code = "SOURCE_MISSING", .error_message = "File not found",
                                          .frames_indexed = 5, .transcode_progress = 10});
    auto retried = post_json(client, "/api/media/bulk/error/retry", Json::object());
    EXPECT_EQ(retried, Json({{"success", true}, {"message", "Re-queued 1 file(s)"}, {"data", {{"retried", 1}}}}));
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }));
    for (auto id : {waiting, failed}) {
        auto row = db.rows("SELECT * FROM media_files WHERE id = " + std::to_string(id))[0];
        EXPECT_EQ(row["status"], "indexed") << id << ": " << row["error_message"].value_or("");
        EXPECT_EQ(row["error_code"], std::nullopt) << id;
        EXPECT_EQ(embeddings_of(db, id), 1) << id;
    }
    EXPECT_NE(app.log_text().find("Bulk retried 1 record(s) previously in status=error"), std::string::npos);
}

// A search run after a deletion or a reset never shows the deleted media and is not crowded out
// by their vectors: a crowd of near copies of the red picture outnumbers the hits a search takes
// from the vector cache, so if any of their vectors outlived their rows, the live pictures would
// drop out of the answer. Each way of deleting gets its own crowd, with the cache loaded before.
TEST(LibraryApi, SearchNeverReturnsDeletedMedia) {
    SKIP_WITHOUT_MODELS();
    TempDir home, library;
    install_test_models(home.path());
    const fs::path photos = library.path() / "Photos";
    const fs::path crowd = library.path() / "crowd";
    write_jpeg(photos / "red.jpg", 48, 48, {230, 20, 20});
    write_jpeg(photos / "green.jpg", 48, 48, {0, 255, 0});
    write_jpeg(photos / "blue.jpg", 48, 48, {0, 0, 255});
    write_jpeg(photos / "white.jpg", 48, 48, {255, 255, 255});
    write_jpeg(crowd / "seed.jpg", 48, 48, {255, 0, 0});
    const int kCrowd = 100;  // more than the image hits one search takes (3 x 30)
    for (int i = 1; i < kCrowd; ++i) fs::create_hard_link(crowd / "seed.jpg", crowd / ("copy" + std::to_string(i) + ".jpg"));

    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    auto import = [&](const fs::path& folder, int added) {
        auto job = wait_for_job(client, post_json(client, "/api/media/import/folder", {{"folder", folder.string()}})["data"]["job_id"]);
        ASSERT_EQ(job["files_added"], added);
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }));
    };
    auto ids_under = [&](const fs::path& folder) {
        std::vector<std::int64_t> ids;
        for (auto& row : db.rows("SELECT id FROM media_files WHERE file_path LIKE " + sql_text(folder.string() + "/%"))) {
            ids.push_back(std::stoll(*row["id"]));
        }
        return ids;
    };
    auto live = [&] {
        auto ids = ids_under(photos);
        return std::set<std::int64_t>(ids.begin(), ids.end());
    };

    import(photos, 4);
    import(crowd, kCrowd);
    ASSERT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'"), kCrowd + 4);
    ASSERT_TRUE(get_json(client, "/api/search?q=red")["success"]);  // the cache is loaded now

    // One by one.
    for (auto id : ids_under(crowd)) ASSERT_EQ(client.Delete(("/api/media/" + std::to_string(id)).c_str())->status, 200);
    EXPECT_EQ(media_in_search(client, "red"), live());

    // As a batch, after the crowd was added to a loaded cache.
    import(crowd, kCrowd);
    ASSERT_EQ(media_in_search(client, "red").size(), 30u);
    Json ids = ids_under(crowd);
    ASSERT_EQ(post_json(client, "/api/media/batch-delete", {{"ids", ids}})["data"]["deleted"].size(), std::size_t(kCrowd));
    EXPECT_EQ(media_in_search(client, "red"), live());

    // By status: everything goes, and what is imported next is found.
    import(crowd, kCrowd);
    ASSERT_EQ(media_in_search(client, "red").size(), 30u);
    ASSERT_EQ(post_json(client, "/api/media/bulk/indexed/delete", Json::object())["data"]["deleted"], kCrowd + 4);
    EXPECT_TRUE(media_in_search(client, "red").empty());
    import(photos, 4);
    EXPECT_EQ(media_in_search(client, "red"), live());

    // A reset.
    import(crowd, kCrowd);
    ASSERT_EQ(media_in_search(client, "red").size(), 30u);
    EXPECT_EQ(post_json(client, "/api/settings/reset-index", Json::object())["data"]["removed_media"], kCrowd + 4);
    EXPECT_TRUE(media_in_search(client, "red").empty());
    EXPECT_EQ(get_json(client, "/api/settings")["data"]["embedding_count"], 0);
    import(photos, 4);
    const auto after_reset = live();
    EXPECT_EQ(after_reset.size(), 4u);
    EXPECT_EQ(media_in_search(client, "red"), after_reset);
}

// Lists longer than SQLite allows parameters in one statement: a bulk delete by status and a
// batch delete by ids each remove every row they name, with its vector.
TEST(LibraryApi, BulkDeletionsOfMoreMediaThanOneStatementHasParameters) {
    TempDir home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    constexpr int kRows = 70000;  // past SQLite's 32766 parameters in either half
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) + ") "
        "INSERT INTO media_files (id, filename, original_filename, file_type, file_path, status, created_at, "
        "updated_at) SELECT i, 'm.jpg', 'm.jpg', 'image', '/nonexistent/m' || i || '.jpg', "
        "CASE WHEN i % 2 = 0 THEN 'error' ELSE 'indexed' END, '2024-01-01 00:00:00', '2024-01-01 00:00:00' FROM n");
    db.execute("INSERT INTO frame_embeddings (id, media_file_id, embedding) SELECT id * 10000000, id, zeroblob(8) "
               "FROM media_files");

    EXPECT_EQ(get_json(client, "/api/media/bulk/error/count")["data"]["count"], kRows / 2);
    auto bulk = post_json(client, "/api/media/bulk/error/delete", Json::object());
    EXPECT_EQ(bulk["data"]["deleted"], kRows / 2);

    // Every odd id (all still there), one of them twice, and an id no row has.
    Json ids = Json::array();
    for (int i = 1; i <= kRows; i += 2) ids.push_back(i);
    ids.push_back(1);
    ids.push_back(kRows + 7);
    auto batch = post_json(client, "/api/media/batch-delete", Json{{"ids", ids}});
    const auto& deleted = batch["data"]["deleted"];
    ASSERT_EQ(deleted.size(), static_cast<std::size_t>(kRows / 2));
    EXPECT_EQ(deleted.front(), 1);
    EXPECT_EQ(deleted.back(), kRows - 1);
    EXPECT_TRUE(batch["data"]["errors"].empty());
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings"), 0);
}
