// Models a program must not take: each is refused in its test run in a process of its own, with
// a reason, and the files of a folder are read through the one descriptor that was checked.
#include "embed/embedding_service.h"
#include "embed/model_probe.h"
#include "embed/model_status.h"
#include "embed/onnx_runtime.h"
#include "embed/preprocess.h"
#include "embed/run_deadline.h"
#include "embed/tokenizer.h"
#include "models/download_failure.h"
#include "models/model_import.h"
#include "models/model_vetting.h"
#include "unit/embedding_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace larkmoor {
namespace {

namespace fs = std::filesystem;
namespace es = embedding_service;
using namespace std::chrono_literals;
using test_support::ScopedEnv;

fs::path crafted(const std::string& name) { return fs::path(LARKMOOR_TEST_DATA_DIR) / "crafted_models" / name; }

// The root is passed explicitly, so these source files are found whatever the temporary home's
// caches hold at that moment.
fs::path generated_snapshot(const char* slug) {
    return es::_find_snapshot_dir(slug, {test_support::generated_models()});
}

// Tests here either call the vetting functions directly or go through import_models and the
// session getters. Each failure is turned into its message, and the messages are then searched for
// the reason.
class ModelVetting : public test_support::ModelHomeTest {
protected:
    // googletest calls TearDown even when SetUp has skipped, so TearDown can run without the base
    // SetUp having been reached. Anything added there must cope with that.
    void SetUp() override {
        LARKMOOR_SKIP_WITHOUT_TEST_MODELS();
        if (!fs::is_directory(crafted("nan"))) GTEST_SKIP() << "crafted models missing; run make_test_fixtures.sh";
        ModelHomeTest::SetUp();
        // Vetting runs the model in a separate process and needs a program to start for it. The
        // test binary names the tool binary for that job.
        es::_set_probe_program_for_tests(LARKMOOR_TOOL_BINARY);
    }
    // The probe program, the switch for probing before a load and the import hook outlive a single
    // test. They are put back here, before the base class takes its own setup down, so that the
    // next test does not inherit them.
    void TearDown() override {
        es::_set_probe_program_for_tests({});
        es::probe_models_before_loading(false);
        models::_set_import_found_hook_for_tests({});
        ModelHomeTest::TearDown();
    }

    // The reason a vetting gives, or "" when the model passes.
    static std::string refusal(const std::function<void()>& vet) {
        // Nothing but DownloadFailure is caught. Another exception type leaves the helper and
        // fails the test, so an unexpected error cannot pass for a refusal. The code is checked
        // here once for all callers.
        try {
            vet();
            return "";
        } catch (const models::DownloadFailure& e) {
            EXPECT_EQ(e.code(), models::failure_codes::MODEL_LOAD_FAILED);
            return e.what();
        }
    }

    // A folder holding copies of the generated models' files, as a user would have them.
    fs::path plain_folder() {
        const fs::path folder = home() / "from-user";
        fs::create_directories(folder / "vision");
        fs::create_directories(folder / "text");
        // copy_file throws if the target exists, so a test that calls plain_folder() again must
        // remove the folder first, as the loop over unusable files does.
        fs::copy_file(generated_snapshot(es::IMAGE_MODEL_SLUG) / "model.onnx", folder / "vision" / "model.onnx");
        for (const char* name : {"model.onnx", "tokenizer.json"}) {
            fs::copy_file(generated_snapshot(es::TEXT_MODEL_SLUG) / name, folder / "text" / name);
        }
        return folder;
    }

    static std::string import_refusal(const fs::path& folder) {
        return refusal([&] { models::import_models(folder); });
    }
};

TEST_F(ModelVetting, CraftedModelsAreRefusedWithTheirReasonAndRealOnesPass) {
    // Short enough for the endless loop, far more than the small models need on a loaded machine.
    const ScopedEnv limit("MODEL_PROBE_SECONDS", "20");
    struct Case {
        const char* folder;
        const char* reason;
    };
    // The reasons are fragments of the messages. The endless-loop entry repeats the limit set
    // above, so changing one of the two 20s means changing the other.
    const Case cases[] = {
        {"huge-alloc", "memory"},
        {"endless-loop", "did not finish within 20 s"},
        {"nan", "not finite numbers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // The second argument becomes the subject of the message: "The model" yields "The model
        // does not work: " followed by the reason.
        const std::string message = refusal([&] { models::vet_vision_model(crafted(c.folder) / "model.onnx", "The model"); });
        EXPECT_NE(message.find("The model does not work: "), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    // For the text model the fragment includes the output's name, which shows that the check
    // looked at text_embeds.
    EXPECT_NE(refusal([] {
                  models::vet_text_model(crafted("nan-text") / "model.onnx", crafted("nan-text") / "tokenizer.json", "T");
              }).find("'text_embeds' holds values that are not finite numbers"),
              std::string::npos);
    // A text model is not a picture model.
    EXPECT_NE(refusal([] { models::vet_vision_model(generated_snapshot(es::TEXT_MODEL_SLUG) / "model.onnx", "T"); })
                  .find("no input named pixel_values"),
              std::string::npos);

    // The counterpart to the refusals: an empty string means nothing was thrown. Without these two
    // checks, a vetting that refuses everything would pass the test.
    EXPECT_EQ(refusal([] { models::vet_vision_model(generated_snapshot(es::IMAGE_MODEL_SLUG) / "model.onnx", "V"); }), "");
    const fs::path text = generated_snapshot(es::TEXT_MODEL_SLUG);
    EXPECT_EQ(refusal([&] { models::vet_text_model(text / "model.onnx", text / "tokenizer.json", "T"); }), "");
}

TEST_F(ModelVetting, ARefusedFolderInstallsNothingAndTheNextImportWorks) {
    const fs::path folder = plain_folder();
    // plain_folder() has already put a good model here, so overwrite_existing is needed. The text
    // model beside it stays good, which makes this a test of all or nothing.
    fs::copy_file(crafted("nan") / "model.onnx", folder / "vision" / "model.onnx", fs::copy_options::overwrite_existing);

    const std::string message = import_refusal(folder);
    EXPECT_NE(message.find("The picture model in " + (folder / "vision").string() + " does not work"), std::string::npos)
        << message;
    // The good text model beside it was not installed either, and no copy stays behind.
    EXPECT_EQ(es::image_model_status().state, es::ModelState::missing);
    EXPECT_EQ(es::text_model_status().state, es::ModelState::missing);
    for (const char* slug : {es::IMAGE_MODEL_SLUG, es::TEXT_MODEL_SLUG}) {
        const fs::path blobs = data_cache() / slug / "blobs";
        // Either outcome is accepted, no blobs directory or an empty one. What counts is that no
        // model copy remains in it.
        if (fs::exists(blobs)) {
            EXPECT_TRUE(fs::is_empty(blobs)) << blobs;
        }
    }

    // The same folder is repaired and imported again, so the second result also shows that the
    // first refusal left nothing in the way.
    fs::copy_file(generated_snapshot(es::IMAGE_MODEL_SLUG) / "model.onnx", folder / "vision" / "model.onnx",
                  fs::copy_options::overwrite_existing);
    const auto outcome = models::import_models(folder);
    EXPECT_EQ(outcome.vision, "installed");
    EXPECT_EQ(outcome.text, "installed");
    // The state is ready and not merely available, although no session getter was called here: the
    // import has loaded the models too.
    EXPECT_EQ(es::image_model_status().state, es::ModelState::ready);
    EXPECT_EQ(es::text_model_status().state, es::ModelState::ready);
}

// The hook runs once the folder has been searched and before the files are used. A check made
// during the search alone would therefore miss both swaps, and the file has to be judged when it
// is opened.
TEST_F(ModelVetting, FilesThatAreNoModelFilesAreRefusedBeforeTheyAreRead) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& tokenizer)> make;
        const char* reason;
    };
    // The two cases fail on different properties. The link leads to a device, which has no useful
    // size, so the file type must be checked. The other is a regular file of 6 GiB against a cap
    // of 64 MB, so the size must be checked.
    const Case cases[] = {
        // Swapped after the folder was searched, as during an import.
        {"a link to /dev/zero", [](const fs::path& t) { fs::remove(t); fs::create_symlink("/dev/zero", t); },
         "tokenizer.json is not a regular file"},
        // 6 GB of nothing, in a sparse file that costs no disk.
        {"a huge file", [](const fs::path& t) { fs::resize_file(t, 6ull << 30); }, "more than 64 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = plain_folder();
        const fs::path tokenizer = folder / "text" / "tokenizer.json";
        // The lambda holds references to c and tokenizer, both of which end with this round. The
        // hook must therefore be cleared before the round is over, or the import after the loop
        // would call it with dangling references.
        models::_set_import_found_hook_for_tests([&] { c.make(tokenizer); });
        const auto started = std::chrono::steady_clock::now();
        const std::string message = import_refusal(folder);
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        // The message alone would not show when the refusal came. The time limit adds that it did
        // not follow a long read.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the file was read";
        EXPECT_EQ(es::text_model_status().state, es::ModelState::missing);
        models::_set_import_found_hook_for_tests({});
        // Makes room for the next plain_folder() call, including the one after the loop, which
        // copies to the same paths.
        fs::remove_all(folder);
    }
    // The install lock went with each failure.
    EXPECT_EQ(models::import_models(plain_folder()).text, "installed");
}

TEST_F(ModelVetting, TheTokenizerRefusesAFileOverItsCapWithoutReadingIt) {
    const fs::path huge = home() / "tokenizer.json";
    test_support::write_text(huge, "{");
    // One byte over the cap, so the limit itself is tested. The file is "{" followed by zeros and
    // is no valid JSON either, which is why the message is checked below: a parse error would also
    // be a load error.
    fs::resize_file(huge, tokenizer::Tokenizer::MAX_DEFINITION_BYTES + 1);
    EXPECT_THROW(
        {
            try {
                es::_load_tokenizer(huge);
            } catch (const tokenizer::TokenizerLoadError& e) {
                EXPECT_NE(std::string(e.what()).find("more than a tokenizer definition may (64 MB)"), std::string::npos)
                    << e.what();
                // Rethrown so that EXPECT_THROW still sees the exception. The inner catch checks
                // the text, the outer macro the type.
                throw;
            }
        },
        tokenizer::TokenizerLoadError);
}

TEST_F(ModelVetting, AModelPutIntoTheCacheByHandIsTestedBeforeItIsLoaded) {
    // Switches on the test run that precedes a load. With it the crafted model is turned down by
    // the probe's process instead of being loaded into this one; TearDown switches it off again.
    es::probe_models_before_loading();
    const fs::path snapshot = data_cache() / es::IMAGE_MODEL_SLUG / "snapshots" / "by-hand";
    fs::create_directories(snapshot);
    fs::copy_file(crafted("huge-alloc") / "model.onnx", snapshot / "model.onnx");
    // The text model is a good one, so the same switch is tested both ways: the picture model must
    // be refused and the text model must still load.
    test_support::install_model(test_support::generated_models(), data_cache(), es::TEXT_MODEL_SLUG);

    try {
        es::_get_image_session();
        ADD_FAILURE() << "the crafted model was loaded";
    } catch (const std::runtime_error& e) {
        // The message names the snapshot directory, which tells the user which folder to look at.
        EXPECT_NE(std::string(e.what()).find("The picture model in " + snapshot.string() + " does not work: "),
                  std::string::npos)
            << e.what();
    }
    // The refusal outlasts the exception: later status queries report failed together with the
    // same kind of reason.
    EXPECT_EQ(es::image_model_status().state, es::ModelState::failed);
    EXPECT_NE(es::image_model_status().message->find("does not work"), std::string::npos);
    // A model that passes loads as before.
    EXPECT_NO_THROW(es::_get_text_session());
}

// In the program's own process: a run past its deadline is stopped, and NaN is no embedding.
class InferenceGuards : public ModelVetting {
protected:
    // The deadline applies to the whole process. Left at 500 ms it could stop slower runs in later
    // tests.
    void TearDown() override {
        onnx_runtime::_set_run_deadline_for_tests(onnx_runtime::DEFAULT_RUN_DEADLINE);
        ModelVetting::TearDown();
    }

    // Makes a session straight from the file, with no vetting and no status involved, so that the
    // guards around the run are tested by themselves. Ort::Exception does not derive from
    // std::runtime_error, so a raw runtime error would escape this helper; a stopped run has to
    // arrive as the program's own exception.
    static std::string run_failure(const fs::path& model) {
        Ort::Session session = onnx_runtime::make_cpu_session(model, 1);
        std::vector<float> pixels(preprocess::kTensorSize, 0.0f);
        std::vector<Ort::Value> inputs;
        inputs.push_back(onnx_runtime::tensor_view(pixels, {1, 3, 224, 224}));
        try {
            // One picture in, one row of 512 values out. The pixels are all zero because the tests
            // look at how the run ends, not at what it computes.
            onnx_runtime::run_for_matrix(session, {"pixel_values"}, inputs, "image_embeds", 1, 512);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(InferenceGuards, AnEndlessRunIsStoppedAtItsDeadlineAndNaNIsRefused) {
    // This holds for all three runs below. The NaN model and the generated one have to finish
    // within the half second, and the message repeats the value.
    onnx_runtime::_set_run_deadline_for_tests(500ms);
    EXPECT_EQ(run_failure(crafted("endless-loop") / "model.onnx"),
              "the model did not finish within 500 ms, so its run was stopped");
    EXPECT_EQ(run_failure(crafted("nan") / "model.onnx"), "model output 'image_embeds' holds values that are not finite numbers");
    // The watchdog stops only what outlasts it.
    EXPECT_EQ(run_failure(generated_snapshot(es::IMAGE_MODEL_SLUG) / "model.onnx"), "");
}

// Probing before a load is not switched on in this test, so the NaN model does get loaded. That
// leaves the check on the output as the one that must stop it.
TEST_F(InferenceGuards, ANaNModelFailsTheEmbeddingInsteadOfGivingAVector) {
    // The NaN model as the user's installed picture model, put there by hand.
    const fs::path snapshot = data_cache() / es::IMAGE_MODEL_SLUG / "snapshots" / "crafted";
    fs::create_directories(snapshot);
    fs::copy_file(crafted("nan") / "model.onnx", snapshot / "model.onnx");
    const fs::path picture = fs::path(LARKMOOR_TEST_DATA_DIR) / "images" / "photo_640x480.jpg";
    // Single pictures and batches are separate entry points, so both are tried. The batch holds
    // the same picture twice, which makes it a real batch of two.
    for (const auto& embed : std::vector<std::function<void()>>{[&] { es::embed_image_file(picture); },
                                                                [&] { es::embed_image_batch({picture, picture}); }}) {
        try {
            embed();
            ADD_FAILURE() << "a NaN model gave an embedding";
        } catch (const std::runtime_error& e) {
            // The exact text is compared. It is the message of the output check, without the "does
            // not work" wording that a refusal by the probe would carry.
            EXPECT_STREQ(e.what(), "model output 'image_embeds' holds values that are not finite numbers");
        }
    }
}

}  // namespace
}  // namespace larkmoor
