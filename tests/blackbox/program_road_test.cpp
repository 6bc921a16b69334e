// The road a user takes with the built program, written once for every build: the Linux one here,
// and the Windows one under Wine (the same source, built into the Wine test binary). The models
// are fetched from a stand-in hub; a folder whose names need UTF-8 is imported; its pictures and
// videos are indexed, found again by example and served byte for byte; work is deleted while the
// worker runs; the program shuts down cleanly.
#include "blackbox/library_support.h"
#include "blackbox/video_support.h"
#include "support/program_under_test.h"
#include "support/running_app.h"
#include "support/stand_in_hub.h"

#include <gtest/gtest.h>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// Drives the running program over HTTP and compares its answers with the files the test itself
// made. An import only records files, so the tests call import_folder first and then poll with
// settled_media until the worker is done, before they look at any result. Paths go through
// program_path on their way to the program and through local_path on their way back, so the test
// never opens a reported path directly. The names are spelled as UTF-8 bytes, which keeps them the
// same whatever character set the compiler assumes for the source.
const std::string kFolderName = "Fotos \xC3\xA9 \xC3\xBC \xC3\x9F \xE7\xB7\x91";  // é ü ß 緑

// Binary mode matters on Windows, where text mode would change line ends and the comparison with
// the served bytes would fail. A file that cannot be opened gives an empty string.
std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Asks for one page of 100, which is enough because no test here imports more than six files.
Json media_list(httplib::Client& client) {
    return json_of(client.Get("/api/media?page=1&page_size=100"))["data"]["list"];
}

// Waits until no media waits for or is in the worker; returns the list then.
Json settled_media(httplib::Client& client, std::size_t expected) {
    // Declared outside the lambda so that the last answer outlives the wait. After a timeout that
    // answer is returned as it stands, so callers check the size and each status themselves.
    Json list;
    wait_for(
        [&] {
            list = media_list(client);
            // Without this an early poll could end the wait: an empty or half-filled list may hold
            // nothing pending.
            if (list.size() < expected) return false;
            for (const auto& m : list) {
                if (m["status"] == "pending" || m["status"] == "indexing") return false;
            }
            return true;
        },
        std::chrono::seconds(600));
    return list;
}

// Returns once the import job is completed, which means the files are recorded, not that they are
// indexed. The deletion test depends on this, as it needs the worker still busy afterwards.
std::string import_folder(httplib::Client& client, const fs::path& folder) {
    const Json started = post_json(client, "/api/media/import/folder", {{"folder", program_path(folder)}});
    EXPECT_EQ(started["success"], true) << started.dump();
    const Json job = wait_for_job(client, started["data"]["job_id"].get<std::string>());
    EXPECT_EQ(job["status"], "completed") << job.dump();
    return started["data"]["job_id"].get<std::string>();
}

// One picture per format, each of its own colour, so that each is the nearest to itself.
std::vector<std::string> make_pictures(const fs::path& dir) {
    // The scratch folder lies beside the library, not in it, so gelb.jpg cannot be imported as a
    // fifth picture.
    const fs::path scratch = dir.parent_path() / "scratch";
    write_jpeg(dir / "rot.jpg", 320, 240, {220, 30, 30}, 8);
    // Stopping after one frame makes the video helper write a still picture, in the format the
    // file's extension names.
    make_video(dir / "gr\xC3\xBCn.png", {"color=c=0x20C040:s=320x240:d=1"}, {"-frames:v", "1"});
    make_video(dir / "blau.webp", {"color=c=0x2040E0:s=320x240:d=1"}, {"-frames:v", "1", "-c:v", "libwebp"});
    write_jpeg(scratch / "gelb.jpg", 320, 240, {230, 220, 40}, 8);
    // HEIC is made by a separate encoder from a JPEG; if that fails, its error text is shown here
    // instead of a puzzling count later.
    const auto encoded = process::run({"heif-enc", "-q", "60", "-o", (dir / "gelb.heic").string(), (scratch / "gelb.jpg").string()}, {});
    EXPECT_EQ(encoded.exit_code, 0) << encoded.stderr_text;
    fs::remove_all(scratch);
    // The names are relative to the folder and serve twice: as keys into the media list and to
    // reopen the files.
    return {"rot.jpg", "gr\xC3\xBCn.png", "blau.webp", "gelb.heic"};
}

// Each clip has 3 seconds at 10 frames a second, so 30 frames, in two codecs. The caller asks for
// at least 2 indexed frames of each.
void make_clips(const fs::path& dir) {
    make_video(dir / "clip h264.mp4", {"testsrc=size=160x120:rate=10:d=3"},
               {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    make_video(dir / "clip hevc.mp4", {"testsrc2=size=160x120:rate=10:d=3"},
               {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-tag:v", "hvc1",
                "-x265-params", "log-level=error"});
}

}  // namespace

TEST(ProgramRoad, AFolderBeyondAsciiIsIndexedFoundByExampleAndServedUnchanged) {
    SKIP_WITHOUT_MODELS();
    TempDir home;
    TempDir media;
    install_test_models(home.path());
    const fs::path library = media.path() / kFolderName;
    // The clips go into a subfolder with a name beyond ASCII of its own, so the import has to
    // descend as well as keep the names.
    fs::create_directories(library / "Unterordner \xC3\xA4");
    const std::vector<std::string> pictures = make_pictures(library);
    make_clips(library / "Unterordner \xC3\xA4");

    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready(std::chrono::seconds(120)));
    auto client = app.client();
    import_folder(client, library);
    // Four pictures and two clips make six.
    const Json list = settled_media(client, pictures.size() + 2);
    ASSERT_EQ(list.size(), pictures.size() + 2) << list.dump();

    // File names are unique across the folder and its subfolder, so they can be keys. The lookups
    // with at() throw when a name came back altered, which fails the test.
    std::map<std::string, Json> by_name;
    for (const auto& m : list) by_name[m["original_filename"].get<std::string>()] = m;
    for (const auto& [name, m] : by_name) {
        EXPECT_EQ(m["status"], "indexed") << name << ": " << m.dump();
        const fs::path local = local_path(m["file_path"].get<std::string>());
        EXPECT_TRUE(fs::is_regular_file(local)) << name << " reported as " << m["file_path"];
        // The folder's UTF-8 bytes must appear unchanged in the reported path; a path in another
        // encoding would miss them.
        EXPECT_NE(m["file_path"].get<std::string>().find(kFolderName), std::string::npos) << m["file_path"];
    }

    for (const auto& name : pictures) {
        SCOPED_TRACE(name);
        const Json& m = by_name.at(name);
        const std::string id = std::to_string(m["id"].get<std::int64_t>());
        const std::string bytes = file_bytes(library / name);

        // Found first by its own picture.
        httplib::MultipartFormDataItems form = {{"file", bytes, name, "application/octet-stream"}};
        const Json found = json_of(client.Post("/api/search/by-image", form));
        ASSERT_EQ(found["success"], true) << found.dump();
        ASSERT_FALSE(found["data"]["results"].empty());
        // Every picture has its own colour, so the picture itself must be the nearest match and
        // come first.
        EXPECT_EQ(found["data"]["results"][0]["media_id"], m["id"]) << found.dump();

        // Served whole, and by range, as the file holds it (HEIC is shown converted).
        if (name.ends_with(".heic")) {
            auto shown = client.Get("/api/files/media/" + id);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->status, 200);
            EXPECT_EQ(shown->get_header_value("Content-Type"), "image/jpeg");
        } else {
            auto whole = client.Get("/api/files/media/" + id);
            ASSERT_TRUE(whole);
            EXPECT_EQ(whole->status, 200);
            // A plain truth test keeps the binary bytes out of the failure message, where
            // EXPECT_EQ would print them.
            EXPECT_TRUE(whole->body == bytes) << "the served bytes differ from the file";
            auto part = client.Get("/api/files/media/" + id, {{"Range", "bytes=10-99"}});
            ASSERT_TRUE(part);
            EXPECT_EQ(part->status, 206);
            // Both ends of an HTTP range are included: 10 to 99 is 90 bytes.
            EXPECT_TRUE(part->body == bytes.substr(10, 90));
        }
        auto thumb = client.Get("/api/files/thumb/" + id);
        ASSERT_TRUE(thumb);
        EXPECT_EQ(thumb->status, 200);
        EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
    }

    for (const char* clip : {"clip h264.mp4", "clip hevc.mp4"}) {
        SCOPED_TRACE(clip);
        const Json& m = by_name.at(clip);
        EXPECT_GE(m["frames_indexed"].get<int>(), 2) << m.dump();
        auto thumb = client.Get("/api/files/thumb/" + std::to_string(m["id"].get<std::int64_t>()) + "?t=1");
        ASSERT_TRUE(thumb);
        EXPECT_EQ(thumb->status, 200);
    }

    const Json text = json_of(client.Get("/api/search?q=a%20photo"));
    ASSERT_EQ(text["success"], true) << text.dump();
    EXPECT_FALSE(text["data"]["results"].empty());

    EXPECT_EQ(app.stop(), 0);
    // Read after the stop, as the line is written on the way down; with exit code 0 it shows the
    // program ended by its own shutdown.
    EXPECT_NE(app.log_text().find("Shutting down"), std::string::npos);
}

TEST(ProgramRoad, MediaDeletedWhileTheWorkerRunsIsGoneAndTheRestIsIndexed) {
    SKIP_WITHOUT_MODELS();
    TempDir home;
    TempDir media;
    install_test_models(home.path());
    const fs::path library = media.path() / kFolderName;
    make_clips(library);
    // Each of these has 20 seconds at 10 frames a second, so 200 frames, which gives the polling
    // below time to catch one while it is being indexed.
    for (int i = 0; i < 3; ++i) {
        make_video(library / ("long " + std::to_string(i) + ".mp4"), {"testsrc=size=160x120:rate=10:d=20"},
                   {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    }

    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready(std::chrono::seconds(120)));
    auto client = app.client();
    import_folder(client, library);

    // The first video the worker takes is deleted under it.
    std::optional<std::int64_t> busy;
    wait_for(
        [&] {
            for (const auto& m : media_list(client)) {
                // There is no break, so if several are being indexed the last one in the list is
                // taken; any of them suits the test.
                if (m["status"] == "indexing") busy = m["id"].get<std::int64_t>();
            }
            return busy.has_value();
        },
        std::chrono::seconds(300));
    ASSERT_TRUE(busy) << "no media was seen being indexed";
    auto deleted = client.Delete("/api/media/" + std::to_string(*busy));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << deleted->body;

    // Two clips and three long videos less the deleted one leave four. The argument is only a
    // lower bound, so the exact count that follows is what catches a deleted record still listed.
    const Json list = settled_media(client, 4);
    EXPECT_EQ(list.size(), 4u) << list.dump();
    for (const auto& m : list) {
        EXPECT_NE(m["id"], *busy);
        EXPECT_EQ(m["status"], "indexed") << m.dump();
    }
    // Asked only after the rest has settled, so a worker that wrote its deleted video back would
    // be noticed.
    EXPECT_EQ(json_of(client.Get("/api/media/" + std::to_string(*busy)))["success"], false);
    EXPECT_EQ(app.stop(), 0);
}

// A first start without the models: they are fetched from the hub (over a connection that drops
// half-way), checked, laid out in the user's model cache and loaded, and search works at once.
TEST(ProgramRoad, TheModelsAreFetchedFromTheHubAndWorkWithoutARestart) {
    SKIP_WITHOUT_MODELS();
    TempDir home;
    TempDir work;
    const fs::path models = fs::path(LARKMOOR_TEST_DATA_DIR) / "fastembed_cache";
    StandInHub hub(models, work.path(), 2'000'000);
    // Makes the hub cut the connection after the first 1,000,000 bytes of the vision model.
    hub.control({{"drop_at", {{VISION_FILE, 1'000'000}}}});

    RunningApp app(home.path(), {{"HF_ENDPOINT", hub.url()}});
    ASSERT_TRUE(app.wait_ready(std::chrono::seconds(120)));
    auto client = app.client();
    // Search has to fail first, or its success at the end would not prove that the download
    // supplied the models.
    EXPECT_EQ(json_of(client.Get("/api/search?q=red"))["success"], false);
    ASSERT_EQ(json_of(client.Post("/api/models/download", "", "application/json"))["success"], true);
    Json status;
    wait_for([&] {
        status = json_of(client.Get("/api/models/download"))["data"];
        // Any state but running ends the wait, a failure included; the check on done then prints
        // which state it was.
        return status["state"] != "running";
    });
    ASSERT_EQ(status["state"], "done") << status.dump();
    // The starts are the offsets requested: 0 at first, then 1,000,000 after the cut. Starting
    // over instead of resuming would show 0 twice.
    EXPECT_EQ(hub.stats()["starts"][VISION_FILE], Json::array({0, 1'000'000}));

    const Json models_state = json_of(client.Get("/api/media/queue-status"))["data"]["models"];
    EXPECT_EQ(models_state["vision"]["state"], "ready");
    EXPECT_EQ(models_state["text"]["state"], "ready");
    // Still the same process, so the models were loaded without a restart.
    EXPECT_EQ(json_of(client.Get("/api/search?q=red"))["success"], true);
    const fs::path cache = home.path() / ".larkmoor" / "fastembed_cache" / "models--Qdrant--clip-ViT-B-32-text";
    // refs/main holds the commit that names the snapshot folder. Reading with >> drops a trailing
    // line end, which would otherwise become part of the path.
    std::ifstream refs(cache / "refs" / "main");
    std::string commit;
    refs >> commit;
    EXPECT_TRUE(fs::is_regular_file(cache / "snapshots" / commit / "tokenizer.json")) << commit;
    EXPECT_EQ(app.stop(), 0);
}
