// Media imported before the models are there: they wait, pending and with no failure, and are
// indexed by themselves once the models arrive. Also rows an earlier version failed for want of
// a model. Real worker, real SQLite file, the generated models on ONNX Runtime.
#include "indexer/indexer.h"
#include "indexer/model_wait.h"
#include "library/models_arrival.h"

#include "unit/indexing_test_support.h"

#include <gtest/gtest.h>

namespace larkmoor::indexer {
namespace {

using namespace std::chrono_literals;
using test_support::Rgb8;
using test_support::write_bytes;
using test_support::write_picture;

// Each media is queued while no model is in place, the worker is run until idle, and then the
// models are switched on and the requeue call is checked for how many rows it hands out. The order
// matters: the rows have to be passed over by the worker first, or there would be nothing waiting
// to hand out. The last test needs neither worker nor models, because it writes failed rows
// straight through the dao and looks only at which of them turn pending.
class ModelsWait : public test_support::IndexingTest {
protected:
    std::string picture(const std::string& name) {
        const auto file = files() / name;
        write_picture(file, 48, 32, Rgb8{200, 40, 40});
        return file.string();
    }
};

TEST_F(ModelsWait, MediaWaitPendingWithoutTheModelsAndAreIndexedOnceTheyArrive) {
    LARKMOOR_SKIP_WITHOUT_TEST_MODELS();
    // Recording starts before anything is queued, so a status that a row held only briefly would
    // still show up in statuses().
    record_status_changes();
    const auto photo = add_media(picture("photo.jpg"));
    // Damaged, but without the models it is not looked at yet: nothing is called damaged.
    write_bytes(files() / "torn.jpg", "\xff\xd8\xff\xe0 not the rest of a picture");
    const auto torn = add_media((files() / "torn.jpg").string());
    enqueue_media(photo);
    enqueue_media(torn);
    // An assertion that stops the test, because the checks below mean something only once the
    // worker has finished with both rows.
    ASSERT_TRUE(_wait_until_idle(60s));

    EXPECT_TRUE(models_keep_media_waiting());
    for (const auto id : {photo, torn}) {
        const auto r = row(id);
        EXPECT_EQ(r.status, "pending");
        EXPECT_EQ(r.error_code, std::nullopt);
        EXPECT_EQ(r.error_message.value_or(""), "");
        EXPECT_EQ(statuses(id), std::vector<std::string>{}) << "the row passed through another status";
    }
    EXPECT_EQ(log().count_starting_with("utils.indexer", "Indexing media_id="), 0u);

    use_generated_models();
    EXPECT_FALSE(models_keep_media_waiting());
    // Both rows count, the damaged one too: nobody has looked at its bytes yet, so it waited like
    // the sound one.
    EXPECT_EQ(library::requeue_media_that_waited_for_models(), 2);
    ASSERT_TRUE(_wait_until_idle(60s));
    EXPECT_EQ(row(photo).status, "indexed");
    EXPECT_EQ(vector_ids(photo).size(), 1u);
    // The failure that was held back now appears, with a code that speaks of the picture and not
    // of a model.
    EXPECT_EQ(row(torn).status, "error");
    EXPECT_EQ(row(torn).error_code, "IMAGE_DECODE_FAILED");
    // Handed out once: a second arrival finds nothing left waiting.
    EXPECT_EQ(library::requeue_media_that_waited_for_models(), 0);
}

TEST_F(ModelsWait, AMediaDeletedWhileItWaitedIsNotQueuedWhenTheModelsArrive) {
    LARKMOOR_SKIP_WITHOUT_TEST_MODELS();
    const auto kept = add_media(picture("kept.jpg"));
    const auto deleted = add_media(picture("deleted.jpg"));
    enqueue_media(kept);
    enqueue_media(deleted);
    ASSERT_TRUE(_wait_until_idle(60s));
    // Deleted after the worker had passed over it, so the requeue must go by the rows that still
    // exist: 1, not the 2 that were queued.
    dao::delete_media_file(deleted);

    use_generated_models();
    EXPECT_EQ(library::requeue_media_that_waited_for_models(), 1);
    ASSERT_TRUE(_wait_until_idle(60s));
    EXPECT_EQ(row(kept).status, "indexed");
}

TEST_F(ModelsWait, FailuresForWantOfAModelBecomePendingAtStartAndNoOtherFailureDoes) {
    struct Case {
        std::string name;
        std::string code;
        std::string message;
        std::string status_after;
    };
    // The first and third rows share IMAGE_DECODE_FAILED and differ only in the message, while the
    // first two share a message under different codes. Neither the code alone nor one fixed code
    // is enough to pick out the rows to pend.
    const std::vector<Case> cases = {
        {"vision.jpg", "IMAGE_DECODE_FAILED", "Cannot find model snapshot for models--Qdrant--clip-ViT-B-32-vision",
         "pending"},
        {"video.mp4", "EMBED_FAILED", "Cannot find model snapshot for models--Qdrant--clip-ViT-B-32-vision",
         "pending"},
        {"damaged.jpg", "IMAGE_DECODE_FAILED", "VipsJpeg: Premature end of JPEG file", "error"},
        {"empty.jpg", "SOURCE_EMPTY", "File is empty: /x/empty.jpg", "error"},
    };
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
        ids.push_back(add_media((files() / c.name).string()));
        dao::update_media_status(ids.back(), "error", c.message, c.code);
    }

    EXPECT_EQ(library::pend_media_that_failed_for_models(), 2);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto r = row(ids[i]);
        EXPECT_EQ(r.status, cases[i].status_after);
        if (cases[i].status_after == "pending") {
            EXPECT_EQ(r.error_code, std::nullopt);
            EXPECT_EQ(r.error_message.value_or(""), "");
        } else {
            EXPECT_EQ(r.error_code, cases[i].code);
        }
    }
    // The two matching rows are pending by now and no longer failed, so a second call changes
    // nothing.
    EXPECT_EQ(library::pend_media_that_failed_for_models(), 0);
}

}  // namespace
}  // namespace larkmoor::indexer
