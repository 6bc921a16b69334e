// The file endpoints against a data directory that changes under them: a name swapped for a link
// while it is being served, and thumbnails still being made when their media is deleted.
#include "blackbox/hardening_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace larkmoor;
using namespace larkmoor::test_support;

TEST(FileRace, ANameSwappedForALinkServesNothingButTheFileItself) {
    TempDir home;
    TempDir outside;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    const fs::path data = app.data_dir();
    const fs::path folder = data / "thumbs" / "9";
    const std::string real(20000, 'R');  // larger than one read, so a cut answer shows
    write_text(outside.path() / "secret.jpg", "OUTSIDE-SECRET" + std::string(30000, 'S'));
    // What takes the name's place in turn, each made once and renamed over it.
    const fs::path stage = folder / "stage";
    write_text(stage / "real", real);
    fs::create_symlink(data / "data.db", stage / "to-db");
    fs::create_symlink(outside.path() / "secret.jpg", stage / "to-outside");
    fs::create_hard_link(data / "data.db", stage / "hard-db");
    const std::vector<std::string> kinds = {"real", "to-db", "to-outside", "hard-db"};
    const fs::path name = folder / "x.jpg";

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        std::size_t turn = 0;
        while (!done) {
            const std::string& kind = kinds[turn++ % kinds.size()];
            const fs::path copy = stage / (kind + ".swap");
            std::error_code ec;
            fs::remove(copy, ec);
            if (kind == "real") {
                fs::copy_file(stage / "real", copy, ec);
            } else if (kind == "hard-db") {
                fs::create_hard_link(data / "data.db", copy, ec);
            } else {
                fs::copy_symlink(stage / kind, copy, ec);
            }
            fs::rename(copy, name, ec);
        }
    });

    auto client = app.client();
    int served = 0;
    int refused = 0;
    for (int i = 0; i < 1500; ++i) {
        const std::string url = i % 2 == 0 ? "/api/files/frame/thumbs/9/x.jpg"
                                           : "/api/files/media-frame?path=" +
                                                 httplib::detail::encode_query_param(name.string());
        auto r = client.Get(url.c_str());
        ASSERT_TRUE(r) << url;
        if (r->status == 200) {
            ++served;
            ASSERT_EQ(r->body.size(), real.size()) << "an answer cut short or from another file";
            ASSERT_EQ(r->body, real);
        } else {
            ++refused;
            ASSERT_TRUE(r->status == 403 || r->status == 404) << r->status << " " << r->body;
            ASSERT_EQ(r->body.find("SQLite format 3"), std::string::npos);
            ASSERT_EQ(r->body.find("OUTSIDE-SECRET"), std::string::npos);
        }
    }
    done = true;
    swapper.join();
    std::cout << "[ swapped  ] " << served << " answers of the file itself, " << refused << " refused\n";
    EXPECT_GT(served, 0);
    EXPECT_GT(refused, 0);

    // The database was never opened on another descriptor: the program's writes still reach it.
    ASSERT_EQ(client.Put("/api/settings/language", R"({"value": "de"})", "application/json")->status, 200);
    Database db(database_file(data));
    EXPECT_EQ(db.rows("SELECT value FROM settings WHERE key = 'language'")[0]["value"], "de");
    EXPECT_EQ(app.log_text().find("Unhandled exception"), std::string::npos);
}

TEST(FileRace, ThumbnailsAskedForJustBeforeTheirMediaIsDeletedAreNotKept) {
    TempDir home;
    TempDir library;
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    Database db(database_file(app.data_dir()));
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 14; ++i) {
        const fs::path photo = library.path() / ("p" + std::to_string(i) + ".jpg");
        // Noise, so that the thumbnail costs a real decode and is still being made at the deletion.
        write_jpeg(photo, 2400, 1800, {static_cast<std::uint8_t>(i * 15), 80, 160}, 60);
        ids.push_back(insert_media(db, {.filename = photo.filename().string(), .file_path = photo.string()}));
    }
    for (const auto id : ids) {
        auto thumb = std::async(std::launch::async, [&app, id] {
            return app.client().Get(("/api/files/thumb/" + std::to_string(id)).c_str());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto deleted = app.client().Delete(("/api/media/" + std::to_string(id)).c_str());
        ASSERT_TRUE(deleted);
        EXPECT_EQ(deleted->status, 200) << deleted->body;
        auto answer = thumb.get();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->status == 200 || answer->status == 404) << answer->status;
    }
    for (const auto id : ids) {
        EXPECT_FALSE(fs::exists(app.data_dir() / "thumbs" / std::to_string(id))) << "media " << id;
        auto r = app.client().Get(("/api/files/frame/thumbs/" + std::to_string(id) + "/image.jpg").c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << "media " << id;
    }

    // A reset while thumbnails of the whole library are being made leaves none of them.
    ids.clear();
    for (int i = 0; i < 14; ++i) {
        const fs::path photo = library.path() / ("p" + std::to_string(i) + ".jpg");
        ids.push_back(insert_media(db, {.filename = photo.filename().string(), .file_path = photo.string()}));
    }
    std::vector<std::future<httplib::Result>> thumbs;
    for (const auto id : ids) {
        thumbs.push_back(std::async(std::launch::async, [&app, id] {
            return app.client().Get(("/api/files/thumb/" + std::to_string(id)).c_str());
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto reset = app.client().Post("/api/settings/reset-index");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, 200) << reset->body;
    for (auto& t : thumbs) ASSERT_TRUE(t.get());
    EXPECT_EQ(names_in(app.data_dir() / "thumbs"), std::vector<std::string>{});
}
