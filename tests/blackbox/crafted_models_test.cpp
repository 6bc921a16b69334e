// Models built to take the program down: each is refused when the user imports it, with a reason
// the interface can show, and the program goes on serving; one put into the model cache by hand
// still never answers a search with a score that is no number.
#include "library_support.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace larkmoor::test_support {
namespace {

// Good and crafted models live in separate trees under the test data directory, so a test can pair
// one crafted half with one working half and know which of the two caused a refusal.
const fs::path kModels = fs::path(LARKMOOR_TEST_DATA_DIR) / "fastembed_cache";
const fs::path kCrafted = fs::path(LARKMOOR_TEST_DATA_DIR) / "crafted_models";

// Follows the cache layout, where refs/main holds the name of the snapshot directory: if it holds
// "abc", the result is <slug>/snapshots/abc. Reading with >> drops a trailing newline, which would
// otherwise end up in the path.
fs::path snapshot_of(const char* slug) {
    const fs::path dir = kModels / slug;
    std::ifstream in(dir / "refs" / "main");
    std::string name;
    in >> name;
    return dir / "snapshots" / name;
}

// A user's folder: the picture model from `vision`, the text model's files from `text`.
void user_folder(const fs::path& folder, const fs::path& vision, const fs::path& text) {
    // The folder must be new for each call: create_directories accepts an existing one, but
    // copy_file without options throws when its target is already there.
    fs::create_directories(folder / "vision");
    fs::create_directories(folder / "text");
    fs::copy_file(vision / "model.onnx", folder / "vision" / "model.onnx");
    for (const char* name : {"model.onnx", "tokenizer.json"}) fs::copy_file(text / name, folder / "text" / name);
}

TEST(CraftedModels, EachIsRefusedAtImportWithItsReasonAndTheProgramServesOn) {
    SKIP_WITHOUT_MODELS();
    if (!fs::is_directory(kCrafted / "nan")) GTEST_SKIP() << "crafted models are missing";
    const fs::path good_vision = snapshot_of("models--Qdrant--clip-ViT-B-32-vision");
    const fs::path good_text = snapshot_of("models--Qdrant--clip-ViT-B-32-text");
    TempDir home;
    TempDir folders;
    // The limit of 20 seconds appears again in the reason expected for "endless-loop", so the two
    // have to change together.
    RunningApp app(home.path(), {{"MODEL_PROBE_SECONDS", "20"}});
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();

    struct Case {
        const char* name;
        fs::path vision, text;
        std::string reason;
        bool huge_tokenizer = false;
    };
    // Each reason is matched as a part of the message. The first four cases have one crafted half;
    // "huge-tokenizer" uses two good halves and is spoiled only by the size given to its copy
    // below.
    const std::vector<Case> cases = {
        {"huge-alloc", kCrafted / "huge-alloc", good_text, "memory"},
        {"endless-loop", kCrafted / "endless-loop", good_text, "did not finish within 20 s"},
        {"nan", kCrafted / "nan", good_text, "'image_embeds' holds values that are not finite numbers"},
        {"nan-text", good_vision, kCrafted / "nan-text", "'text_embeds' holds values that are not finite numbers"},
        {"huge-tokenizer", good_vision, good_text, "tokenizer.json holds 6144 MB, more than 64 MB", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = folders.path() / c.name;
        user_folder(folder, c.vision, c.text);
        // 6 << 30 bytes is 6 * 1024 = 6144 MB, the figure in the expected reason; the ull suffix
        // is needed because the value does not fit an int. Only the copy in the temporary folder
        // grows, not the test data.
        if (c.huge_tokenizer) fs::resize_file(folder / "text" / "tokenizer.json", 6ull << 30);  // sparse

        auto answer = client.Post("/api/models/import", Json({{"folder", folder.string()}}).dump(), "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << answer->body;
        const Json body = json_of(answer);
        EXPECT_EQ(body["data"]["error_code"], "MODEL_LOAD_FAILED");
        EXPECT_NE(body["message"].get<std::string>().find(c.reason), std::string::npos) << body.dump();

        // Still serving, nothing installed, and the next import is not told to wait.
        auto status = client.Get("/api/media/queue-status");
        ASSERT_TRUE(status) << "the program stopped answering";
        const Json models = json_of(status)["data"]["models"];
        // Both stay missing although one half of most folders is good: an import installs the pair
        // or nothing.
        EXPECT_EQ(models["vision"]["state"], "missing");
        EXPECT_EQ(models["text"]["state"], "missing");
    }
    EXPECT_TRUE(app.child().running());

    // The same running program takes a good folder after five refusals, which shows that the
    // refusals came from the models and left nothing behind that blocks an import.
    user_folder(folders.path() / "good", good_vision, good_text);
    auto answer = client.Post("/api/models/import", Json({{"folder", (folders.path() / "good").string()}}).dump(),
                              "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(json_of(answer)["data"], Json({{"vision", "installed"}, {"text", "installed"}}));
}

TEST(CraftedModels, AModelPutInTheCacheByHandIsRefusedAtEveryStartWithoutEndingTheProgram) {
    SKIP_WITHOUT_MODELS();
    if (!fs::is_directory(kCrafted / "huge-alloc")) GTEST_SKIP() << "crafted models are missing";
    TempDir home;
    const fs::path cache = home.path() / ".larkmoor" / "fastembed_cache";
    // No refs/main is written here, so the program has to find the snapshot without it; otherwise
    // the state below would be "missing" and not "failed".
    const fs::path snapshot = cache / "models--Qdrant--clip-ViT-B-32-vision" / "snapshots" / "by-hand";
    fs::create_directories(snapshot);
    fs::copy_file(kCrafted / "huge-alloc" / "model.onnx", snapshot / "model.onnx");
    fs::create_directory_symlink(kModels / "models--Qdrant--clip-ViT-B-32-text", cache / "models--Qdrant--clip-ViT-B-32-text");
    // Both starts share one home directory, so the second meets whatever the first left there and
    // must reach the same verdict.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        const Json models = json_of(client.Get("/api/media/queue-status"))["data"]["models"];
        EXPECT_EQ(models["vision"]["state"], "failed");
        EXPECT_NE(models["vision"]["message"].get<std::string>().find("does not work: "), std::string::npos)
            << models.dump();
        // The text model beside it still works.
        EXPECT_TRUE(json_of(client.Get("/api/search?q=red"))["success"]);
        // Read after the search, so "ready" describes a model that has just answered.
        EXPECT_EQ(json_of(client.Get("/api/media/queue-status"))["data"]["models"]["text"]["state"], "ready");
        EXPECT_TRUE(app.child().running());
        app.stop();
    }
}

TEST(CraftedModels, ATextModelPutInTheCacheByHandThatAnswersNaNNeverGivesAScore) {
    SKIP_WITHOUT_MODELS();
    if (!fs::is_directory(kCrafted / "nan-text")) GTEST_SKIP() << "crafted models are missing";
    TempDir home;
    const fs::path snapshot = home.path() / ".larkmoor" / "fastembed_cache" / "models--Qdrant--clip-ViT-B-32-text" /
                              "snapshots" / "by-hand";
    fs::create_directories(snapshot);
    // Only the text model is placed, which is the one a text query needs.
    for (const char* name : {"model.onnx", "tokenizer.json"}) fs::copy_file(kCrafted / "nan-text" / name, snapshot / name);
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();

    auto answer = client.Get("/api/search?q=red");
    ASSERT_TRUE(answer);
    EXPECT_GE(answer->status, 400) << answer->body;
    EXPECT_FALSE(json_of(answer)["success"]);
    // JSON has no NaN, and the library writes such a number as null, so a score that slipped
    // through with another field after it would show up as "null,".
    EXPECT_EQ(answer->body.find("null,"), std::string::npos) << answer->body;
    EXPECT_TRUE(client.Get("/api/media/queue-status")) << "the program stopped answering";
}

}  // namespace
}  // namespace larkmoor::test_support
