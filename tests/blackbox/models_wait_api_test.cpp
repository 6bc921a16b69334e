// Pictures imported before the models are there wait for them through the API: pending with no
// failure, counted as waiting in the queue state, also across a restart and for rows an earlier
// version failed for want of a model, and indexed by themselves once the models are taken in.
#include "blackbox/api_test_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace larkmoor::test_support {
namespace {

Json queue(httplib::Client& client) { return get_json(client, "/api/media/queue-status")["data"]; }

TEST(ModelsWaitApi, PicturesWaitForTheModelsAndAreIndexedOnceTheyAreTakenIn) {
    SKIP_WITHOUT_MODELS();
    TempDir home, library;
    write_jpeg(library.path() / "red.jpg", 32, 24, {220, 20, 20});
    write_jpeg(library.path() / "blue.jpg", 32, 24, {20, 20, 220});
    {
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        const auto started = post_json(client, "/api/media/import/folder", {{"folder", library.path().string()}});
        EXPECT_EQ(wait_for_job(client, started["data"]["job_id"])["files_added"], 2);
        // Taken by the worker and set aside, not failed.
        ASSERT_TRUE(wait_for([&] { return app.log_text().find("waits for the picture model") != std::string::npos; }));
        const Json state = queue(client);
        EXPECT_EQ(state["pending_count"], 2);
        EXPECT_EQ(state["waiting_for_models_count"], 2);
        EXPECT_EQ(state["error_count"], 0);
        EXPECT_EQ(state["models"]["vision"]["state"], "missing");
        ASSERT_TRUE(wait_for([&] { return queue(client)["current"].is_null(); }));
        ASSERT_EQ(app.stop(), 0);
    }
    // As an earlier version left such a picture: failed as unreadable for want of the model.
    {
        Database db(database_file(home.path() / ".larkmoor"));
        db.execute("UPDATE media_files SET status = 'error', error_code = 'IMAGE_DECODE_FAILED', error_message = "
                "'Cannot find model snapshot for models--Qdrant--clip-ViT-B-32-vision' WHERE filename = 'red.jpg'");
    }
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    Database db(database_file(app.data_dir()));
    const auto rows = rows_by_name(db);
    for (const char* name : {"red.jpg", "blue.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rows.at(name).at("status"), "pending");
        EXPECT_EQ(rows.at(name).at("error_code"), std::nullopt);
    }
    EXPECT_EQ(queue(client)["waiting_for_models_count"], 2);
    EXPECT_EQ(queue(client)["error_count"], 0);

    const Json imported =
        post_json(client, "/api/models/import", {{"folder", (fs::path(LARKMOOR_TEST_DATA_DIR) / "fastembed_cache").string()}});
    ASSERT_EQ(imported["success"], true) << imported.dump();
    ASSERT_TRUE(wait_for([&] { return all_settled(db) && queue(client)["current"].is_null(); }));
    for (const auto& [name, row] : rows_by_name(db)) {
        SCOPED_TRACE(name);
        EXPECT_EQ(row.at("status"), "indexed");
    }
    EXPECT_EQ(queue(client)["waiting_for_models_count"], 0);
    const Json found = get_json(client, "/api/search?q=red")["data"]["results"];
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0]["original_filename"], "red.jpg");
}

}  // namespace
}  // namespace larkmoor::test_support
