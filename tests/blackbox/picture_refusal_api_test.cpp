// Through the built program: a picture the indexer refuses gets no thumbnail either, and the
// thumbnail's answer carries the code and detail its media record shows.
#include "blackbox/library_support.h"
#include "support/damaged_pictures.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace larkmoor;
using namespace larkmoor::test_support;

// Imports a folder of damaged pictures together with one sound JPEG, lets the worker settle, and
// then compares three things for each damaged picture: its database row, the thumbnail endpoint's
// answer and the thumbnail folder on disk. The sound picture is the control: its thumbnail is
// served from the same library, so the 404s belong to the damage and not to the setup.
TEST(PictureRefusalApi, AThumbnailIsRefusedForTheReasonItsMediaFailed) {
    SKIP_WITHOUT_MODELS();
    HomeWithModels home;
    TempDir library;
    const auto damaged = damaged_pictures();
    for (const auto& picture : damaged) write_text(library.path() / picture.name, picture.bytes);
    write_jpeg(library.path() / "sound.jpg", 64, 48, {255, 0, 0});

    RunningApp app(home.dir.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    const auto started = post_json(client, "/api/media/import/folder", {{"folder", library.path().string()}});
    ASSERT_TRUE(started["success"]) << started;
    // One more than the damaged ones, for sound.jpg: damaged files count as added too, because
    // their failure only shows once they are indexed.
    EXPECT_EQ(wait_for_job(client, started["data"]["job_id"])["files_added"], damaged.size() + 1);
    Database db(database_file(app.data_dir()));
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }));

    auto rows = rows_by_name(db);
    EXPECT_EQ(rows["sound.jpg"]["status"], "indexed");
    EXPECT_EQ(client.Get(("/api/files/thumb/" + *rows["sound.jpg"]["id"]).c_str())->status, 200);
    for (const auto& picture : damaged) {
        SCOPED_TRACE(picture.name);
        auto& row = rows[picture.name];
        EXPECT_EQ(row["status"], "error");
        ASSERT_EQ(row["error_code"], "IMAGE_DECODE_FAILED");
        const std::string detail = row["error_message"].value_or("");
        // rfind from position 0 can only match at the start, so this is a prefix test; the
        // decoder's own reason is looked for separately.
        EXPECT_EQ(detail.rfind("Could not read image: cannot decode image '" + (library.path() / picture.name).string() + "': ", 0), 0u) << detail;
        EXPECT_NE(detail.find(picture.reason), std::string::npos) << detail;

        const auto answer = client.Get(("/api/files/thumb/" + *row["id"]).c_str());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
        // The detail comes from the row, so comparing the whole object demands the same text and
        // no further members.
        EXPECT_EQ(json_of(answer), Json({{"success", false},
                                         {"message", "Could not decode image"},
                                         {"data", {{"error_code", "IMAGE_DECODE_FAILED"}, {"error_message", detail}}}}));
        // A refused picture must not leave a folder under its id either.
        EXPECT_FALSE(fs::exists(app.data_dir() / "thumbs" / *row["id"]));
    }
}
