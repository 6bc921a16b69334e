// What the user interface is told about the models, as their files come and go and loads fail
// and succeed. Asking never loads or logs anything.
#include "embed/embedding_service.h"
#include "embed/model_files.h"
#include "embed/model_status.h"

#include "unit/embedding_test_support.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

namespace larkmoor::embedding_service {
namespace {

using larkmoor::test_support::generated_models;
using larkmoor::test_support::LogCapture;
using larkmoor::test_support::write_text;
namespace fs = std::filesystem;

class ModelStatusTest : public larkmoor::test_support::ModelHomeTest {
protected:
    void SetUp() override {
        ModelHomeTest::SetUp();
        LARKMOOR_SKIP_WITHOUT_TEST_MODELS();
    }
    static fs::path generated_file(const std::string& slug, const char* name) {
        return _locate_snapshot_dir(slug, {generated_models()}).value().path / name;
    }
    fs::path snapshot(const std::string& slug, const std::string& name) const {
        return data_cache() / slug / "snapshots" / name;
    }
};

void expect_status(const ModelStatus& status, ModelState state, const std::optional<std::string>& message) {
    EXPECT_STREQ(model_state_name(status.state), model_state_name(state));
    EXPECT_EQ(status.message, message);
}

TEST_F(ModelStatusTest, FollowsTheFilesAndTheLoads) {
    LogCapture log;
    EXPECT_EQ(user_model_cache_dir(), data_cache());
    expect_status(image_model_status(), ModelState::missing,
                  "Not found: " + (data_cache() / IMAGE_MODEL_SLUG / "snapshots").string());
    expect_status(text_model_status(), ModelState::missing,
                  "Not found: " + (data_cache() / TEXT_MODEL_SLUG / "snapshots").string());

    // A vision snapshot whose model.onnx is no model; a text snapshot without its tokenizer.
    write_text(snapshot(IMAGE_MODEL_SLUG, "s1") / "model.onnx", "not a model");
    fs::create_directories(snapshot(TEXT_MODEL_SLUG, "s1"));
    fs::copy_file(generated_file(TEXT_MODEL_SLUG, "model.onnx"), snapshot(TEXT_MODEL_SLUG, "s1") / "model.onnx");
    expect_status(image_model_status(), ModelState::available, std::nullopt);
    expect_status(text_model_status(), ModelState::missing,
                  "Not found: " + (snapshot(TEXT_MODEL_SLUG, "s1") / "tokenizer.json").string());

    // The broken file stays failed until another snapshot turns up.
    EXPECT_THROW(_get_image_session(), Ort::Exception);
    const ModelStatus broken = image_model_status();
    EXPECT_STREQ(model_state_name(broken.state), "failed");
    ASSERT_TRUE(broken.message.has_value());
    EXPECT_FALSE(broken.message->empty());
    EXPECT_LE(broken.message->size(), 300u);
    fs::create_directories(snapshot(IMAGE_MODEL_SLUG, "s2"));
    fs::copy_file(generated_file(IMAGE_MODEL_SLUG, "model.onnx"), snapshot(IMAGE_MODEL_SLUG, "s2") / "model.onnx");
    expect_status(image_model_status(), ModelState::available, std::nullopt);
    _get_image_session();
    expect_status(image_model_status(), ModelState::ready, std::nullopt);

    fs::copy_file(generated_file(TEXT_MODEL_SLUG, "tokenizer.json"), snapshot(TEXT_MODEL_SLUG, "s1") / "tokenizer.json");
    expect_status(text_model_status(), ModelState::available, std::nullopt);
    _get_text_session();
    expect_status(text_model_status(), ModelState::ready, std::nullopt);

    // Only the three loads looked for files in the log's eyes.
    EXPECT_EQ(log.count_starting_with("Found model"), 3u);
}

}  // namespace
}  // namespace larkmoor::embedding_service
