// From vector hits to the ranked answer: per-media grouping, checks against the media records,
// the result objects, and the merge of images and video moments. Real SQLite file and the real
// vector store; vectors are placed so that their score against the query is chosen exactly.
#include "web/search_merge.h"

#include "dao/media_file_dao.h"
#include "db/engine.h"
#include "support/temp_db.h"
#include "support/temp_dir.h"
#include "vector/vector_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <utility>

namespace larkmoor::web::search {
namespace {

namespace fs = std::filesystem;
using vector_store::EmbeddingItem;
using vector_store::SearchHit;

// Follows vector hits on their way to a ranked answer, through two entry points. Some tests build
// hits by hand and pass them to _hits_to_results, while others store vectors and let
// _search_and_merge find them. Both ways depend on media records, so a test creates its records
// first and uses the ids the database gave them. Result objects are then cut down to short tuples,
// so that one comparison covers content and order together. The vector cache outlives a single
// test, which is why the fixture drops it on both sides.
constexpr std::int64_t kPointIds = 10000000;

// A unit vector whose dot product with the first axis is `score`.
std::vector<float> scoring(double score) {
    // The remaining axes stay at zero, so they add nothing to the dot product or to the length.
    std::vector<float> v(vector_store::EMBEDDING_DIM, 0.0F);
    v[0] = static_cast<float>(score);
    // The second axis takes up what is missing to length 1: a score of 0.6 gives 0.8 here, and
    // 0.36 + 0.64 = 1. The score must lie between -1 and 1, or the root is taken of a negative
    // number and yields NaN.
    v[1] = static_cast<float>(std::sqrt(1.0 - score * score));
    return v;
}

// A score of 1.0 leaves nothing for the second axis, so this is the first axis itself and the dot
// product with scoring(s) is s.
std::vector<float> query_axis() { return scoring(1.0); }

// The timestamp decides the kind of hit: with one it is a video frame, without one a still image.
// Nothing is stored, so the media id need not belong to a record.
SearchHit hit(std::int64_t media, double score, std::optional<double> timestamp = std::nullopt) {
    SearchHit h;
    h.media_file_id = media;
    h.score = score;
    h.timestamp_sec = timestamp;
    // std::to_string writes a double with six decimals, so 3.5 becomes "3.500000.jpg". Frames made
    // by frame_vector are named after an integer and look different.
    h.frame_path = timestamp ? "/frames/" + std::to_string(media) + "/" + std::to_string(*timestamp) + ".jpg"
                             : "/photos/" + std::to_string(media) + ".jpg";
    // Media 7 at 3.5 s gets 70000000 + 35 + 1 = 70000036, and the same media without a time gets
    // 70000000. The added 1 keeps a frame at 0.0 s apart from the still image.
    h.id = media * kPointIds + (timestamp ? static_cast<std::int64_t>(*timestamp * 10) + 1 : 0);
    return h;
}

// (media id, timestamp, score) of each result, for comparing whole sequences.
using Brief = std::tuple<std::int64_t, std::optional<double>, double>;

// Keeps the order of the results, so comparing two of these lists also checks the ranking.
std::vector<Brief> briefly(const std::vector<Result>& results) {
    std::vector<Brief> out;
    for (const auto& r : results) {
        std::optional<double> ts;
        // Reading a JSON null as a double would throw, so an image's missing time becomes an empty
        // optional instead.
        if (!r["timestamp_sec"].is_null()) ts = r["timestamp_sec"].get<double>();
        out.emplace_back(r["media_id"].get<std::int64_t>(), ts, r["score"].get<double>());
    }
    return out;
}

class SearchMerge : public ::testing::Test {
protected:
    // The members are built before SetUp runs and destroyed after TearDown, so both calls happen
    // while this test's temporary database object exists.
    void SetUp() override { vector_store::invalidate_cache(); }
    void TearDown() override { vector_store::invalidate_cache(); }

    // Creates a record and returns its id. The file it names is not written to disk, which matters
    // to a test that looks at source_exists.
    std::int64_t media(const std::string& type, const std::string& status = "indexed") {
        dao::NewMediaFile m;
        m.filename = "m" + std::to_string(next_++) + (type == "image" ? ".jpg" : ".mp4");
        m.original_filename = m.filename;
        m.file_type = type;
        m.file_path = (files_.path() / m.filename).string();
        m.source_path = m.file_path;
        const auto id = dao::create_media_file(m).id;
        // A new record is expected to start out as pending, so that status needs no update.
        if (status != "pending") dao::update_media_status(id, status);
        return id;
    }

    static void store(std::vector<EmbeddingItem> items) { vector_store::upsert_embeddings(items); }

    // Uses the bare multiple of kPointIds as its id, which is the id hit() gives to an image as
    // well.
    static EmbeddingItem image_vector(std::int64_t media, double score) {
        return {media * kPointIds, scoring(score), media, std::nullopt, "/photos/" + std::to_string(media) + ".jpg"};
    }
    // The position serves as id offset, as time in seconds and as file name. It has to start at 1,
    // since 0 would give the id of the media's image vector, and stay below kPointIds, or it would
    // run into the ids of the next media.
    static EmbeddingItem frame_vector(std::int64_t media, int position, double score) {
        return {media * kPointIds + position, scoring(score), media, static_cast<double>(position),
                "/frames/" + std::to_string(media) + "/" + std::to_string(position) + ".jpg"};
    }

    test_support::TempDb db_;
    test_support::TempDir files_;
    // Keeps the file names, and with them the paths, distinct within one test.
    int next_ = 0;
};

TEST_F(SearchMerge, AResultCarriesTheRecordsFieldsInOrder) {
    const fs::path photo = files_.path() / "Beach.JPG";
    // The stream is a temporary that closes at the end of this statement, so the file is on disk
    // before source_exists is worked out.
    std::ofstream(photo) << "x";
    dao::NewMediaFile image;
    image.filename = "stored.jpg";
    image.original_filename = "Beach.JPG";
    image.file_type = "image";
    image.file_path = photo.string();  // no source path recorded: the file path stands in
    const auto image_id = dao::create_media_file(image).id;
    dao::update_media_status(image_id, "indexed");

    dao::NewMediaFile video;
    video.filename = "clip.mp4";
    video.original_filename = "Clip One.MP4";
    video.file_type = "video";
    video.file_path = (files_.path() / "gone.mp4").string();
    video.source_path = "";  // empty counts as none
    video.duration = 12.5;
    const auto video_id = dao::create_media_file(video).id;
    dao::update_media_status(video_id, "indexing");

    // Copies the video's duration and type as well; the two paths are then replaced, so a recorded
    // source path can be seen to win over the file path.
    dao::NewMediaFile moved = video;
    moved.file_path = (files_.path() / "moved.mp4").string();
    moved.source_path = "/Volumes/Card/orig.MOV";
    const auto moved_id = dao::create_media_file(moved).id;
    dao::update_media_status(moved_id, "indexed");

    // The three scores try ordinary rounding, a tiny negative that must become plain zero, and
    // rounding up. The empty filter lets both types through.
    const auto results = _hits_to_results(
        {hit(image_id, 0.28714), hit(video_id, -0.000001, 3.5), hit(moved_id, 0.123456, 0.0)}, "");

    ASSERT_EQ(results.size(), 3u);
    Result expected_image = Result::object();
    expected_image["media_id"] = image_id;
    expected_image["original_filename"] = "Beach.JPG";
    expected_image["file_type"] = "image";
    // No duration was set on the image record, and the key must still be there with a null value.
    expected_image["duration"] = nullptr;
    expected_image["timestamp_sec"] = nullptr;
    expected_image["frame_path"] = "/photos/" + std::to_string(image_id) + ".jpg";
    expected_image["score"] = 0.2871;
    expected_image["source_path"] = photo.string();
    expected_image["source_exists"] = true;
    // Comparing the dumped text checks the order of the keys and how numbers are written. A
    // comparison by value would take -0.0 and 0.0 as equal.
    EXPECT_EQ(results[0].dump(), expected_image.dump());

    Result expected_video = Result::object();
    expected_video["media_id"] = video_id;
    expected_video["original_filename"] = "Clip One.MP4";
    expected_video["file_type"] = "video";
    expected_video["duration"] = 12.5;
    expected_video["timestamp_sec"] = 3.5;
    // hit() builds the path from the media id and the time alone, so the score passed here has no
    // effect.
    expected_video["frame_path"] = hit(video_id, 0, 3.5).frame_path.value();
    expected_video["score"] = 0.0;  // never "-0.0"
    expected_video["source_path"] = video.file_path;
    expected_video["source_exists"] = false;
    EXPECT_EQ(results[1].dump(), expected_video.dump());

    EXPECT_EQ(results[2]["source_path"], "/Volumes/Card/orig.MOV");
    EXPECT_EQ(results[2]["timestamp_sec"], 0.0);  // a first frame's time is a time, not "none"
    EXPECT_EQ(results[2]["score"], 0.1235);
}

TEST_F(SearchMerge, EachMediaKeepsItsFirstHitsUpToTheCapInFirstSeenOrder) {
    const auto a = media("video");
    const auto b = media("video");
    const std::vector<SearchHit> hits = {hit(a, 0.9, 1.0), hit(a, 0.8, 2.0), hit(b, 0.7, 5.0),
                                         hit(a, 0.6, 3.0), hit(a, 0.5, 4.0), hit(b, 0.4, 6.0)};
    struct Case {
        std::int64_t cap;
        std::vector<Brief> expected;
    };
    // With a cap of 2, video a keeps its moments at 1.0 and 2.0 and loses those at 3.0 and 4.0,
    // while b still has room for 6.0. The survivors stay in the order of the hits and are not
    // gathered by media: with a cap of 3, a's moment at 3.0 follows b's at 5.0.
    const std::vector<Case> cases = {
        {1, {{a, 1.0, 0.9}, {b, 5.0, 0.7}}},
        {2, {{a, 1.0, 0.9}, {a, 2.0, 0.8}, {b, 5.0, 0.7}, {b, 6.0, 0.4}}},
        {3, {{a, 1.0, 0.9}, {a, 2.0, 0.8}, {b, 5.0, 0.7}, {a, 3.0, 0.6}, {b, 6.0, 0.4}}},
        {999, {{a, 1.0, 0.9}, {a, 2.0, 0.8}, {b, 5.0, 0.7}, {a, 3.0, 0.6}, {a, 4.0, 0.5}, {b, 6.0, 0.4}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(briefly(_hits_to_results(hits, "", c.cap)), c.expected) << "cap " << c.cap;
    }
}

TEST_F(SearchMerge, ALaterHitWithTheSameKeyTakesTheEarlierOnesPlace) {
    const auto video = media("video");
    const auto image = media("image");
    // The first hit of a media is keyed by the media alone, so a second hit at the same time
    // is a new entry; a third at that time replaces the second where it stood.
    const std::vector<SearchHit> hits = {hit(video, 0.9, 2.0), hit(image, 0.85), hit(video, 0.8, 2.0),
                                         hit(image, 0.6),      hit(video, 0.7, 2.0), hit(image, 0.4)};
    // Six hits leave four entries. The video's 0.7 takes the place of its 0.8, ahead of the
    // image's second entry, and the image's 0.4 takes the place of its 0.6. The later hit wins
    // even though its score is lower.
    EXPECT_EQ(briefly(_hits_to_results(hits, "")),
              (std::vector<Brief>{{video, 2.0, 0.9}, {image, std::nullopt, 0.85}, {video, 2.0, 0.7},
                                  {image, std::nullopt, 0.4}}));
}

TEST_F(SearchMerge, HitsAreCheckedAgainstTheirMediaRecords) {
    const auto indexed_image = media("image", "indexed");
    const auto indexing_video = media("video", "indexing");
    const auto pending_image = media("image", "pending");
    const auto failed_video = media("video", "error");
    const auto deleted = media("image", "indexed");
    // Leaves an id that was once real but has no record now; 4242 in the hits stands for one that
    // was never given out.
    ASSERT_TRUE(dao::delete_media_file(deleted));
    const std::vector<SearchHit> hits = {hit(pending_image, 0.95), hit(indexed_image, 0.9), hit(deleted, 0.85),
                                         hit(failed_video, 0.8, 1.0), hit(indexing_video, 0.7, 1.0),
                                         hit(4242, 0.6)};
    struct Case {
        std::string filter;
        std::vector<std::int64_t> media;
    };
    // Indexed and indexing records pass, while pending, failed and absent ones drop out whatever
    // their score. The highest hit belongs to the pending image, so a missing check would show in
    // the first place.
    const std::vector<Case> cases = {
        {"", {indexed_image, indexing_video}},
        {"image", {indexed_image}},
        {"video", {indexing_video}},
        {"Video", {}},  // a filter is an exact type name
        {"audio", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> got;
        for (const auto& result : briefly(_hits_to_results(hits, c.filter))) got.push_back(std::get<0>(result));
        EXPECT_EQ(got, c.media) << "filter \"" << c.filter << '"';
    }
}

TEST(SearchScore, IsRoundedToFourPlacesAsItsBinaryValueDecides) {
    const std::vector<std::pair<double, double>> cases = {
        {0.28714, 0.2871}, {0.28716, 0.2872}, {0.12345, 0.1235},  // 0.12345 lies just above the half
        {0.00015, 0.0001},                                      // ... and 0.00015 just below it
        {1.0, 1.0},        {0.0, 0.0},        {-0.25004, -0.25},  {0.99999, 1.0},
    };
    // Compares exactly, without a tolerance: the rounded value must be the very double that the
    // short literal stands for.
    for (const auto& [score, rounded] : cases) EXPECT_EQ(round_score(score), rounded) << score;
    for (double tiny : {-0.00001, -0.0, -0.00004999}) {
        EXPECT_EQ(round_score(tiny), 0.0) << tiny;
        // -0.0 == 0.0 is true, so the check above cannot see a leftover minus sign; the sign bit
        // has to be looked at by itself.
        EXPECT_FALSE(std::signbit(round_score(tiny))) << tiny;
    }
}

TEST_F(SearchMerge, ImageSearchLooksPastHitsThatFailTheirRecords) {
    // 50 better pictures are still waiting to be indexed; the answer must reach past them.
    std::vector<EmbeddingItem> items;
    // The scores run from 0.99 down to 0.941, so all of these rank above the best indexed picture
    // at 0.90.
    for (int i = 0; i < 50; ++i) items.push_back(image_vector(media("image", "pending"), 0.99 - i * 0.001));
    std::vector<std::int64_t> indexed;
    for (int i = 0; i < 45; ++i) {
        indexed.push_back(media("image"));
        items.push_back(image_vector(indexed.back(), 0.90 - i * 0.001));
    }
    // Video moments score higher still, and have no place in an image search.
    const auto video = media("video");
    for (int f = 1; f <= 5; ++f) items.push_back(frame_vector(video, f, 0.999));
    store(std::move(items));

    const auto results = _search_and_merge(query_axis(), "image");

    std::vector<std::int64_t> got;
    for (const auto& r : results) got.push_back(r["media_id"].get<std::int64_t>());
    // Of the 45 indexed pictures the best 30 are returned, in score order; the last one kept was
    // stored with 0.90 - 0.029 = 0.871.
    EXPECT_EQ(got, std::vector<std::int64_t>(indexed.begin(), indexed.begin() + 30));
    for (const auto& r : results) EXPECT_EQ(r["file_type"], "image");
}

TEST_F(SearchMerge, VideoSearchKeepsThreeMomentsAVideoAndAHundredInAll) {
    // One long video fills the top 400 frames; only its best three may count, and the other
    // videos' moments below them must still be found.
    std::vector<EmbeddingItem> items;
    const auto long_video = media("video");
    // The scores run from 0.9899 down to 0.95, above the best moment of the other videos at 0.899.
    for (int f = 1; f <= 400; ++f) items.push_back(frame_vector(long_video, f, 0.99 - f * 0.0001));
    std::vector<std::int64_t> others;
    for (int v = 0; v < 40; ++v) {
        others.push_back(media("video"));
        // The step of 0.005 between videos is wider than the 0.003 between a video's first and
        // fourth frame, so the videos do not interleave: the first spans 0.899 to 0.896, the
        // second 0.894 to 0.891. The fourth frame is there to be cut off by the limit of three.
        for (int f = 1; f <= 4; ++f) items.push_back(frame_vector(others.back(), f, 0.9 - v * 0.005 - f * 0.001));
    }
    // Scores above all the frames, so it would come first if images got into a video search.
    items.push_back(image_vector(media("image"), 0.9999));
    store(std::move(items));

    const auto results = _search_and_merge(query_axis(), "video");

    ASSERT_EQ(results.size(), 100u);
    std::map<std::int64_t, std::vector<double>> times;
    for (const auto& r : results) {
        EXPECT_EQ(r["file_type"], "video");
        times[r["media_id"].get<std::int64_t>()].push_back(r["timestamp_sec"].get<double>());
    }
    EXPECT_EQ(times[long_video], (std::vector<double>{1, 2, 3}));
    // 3 + 32 * 3 + 1: the others in score order, each with its best frames.
    for (std::size_t v = 0; v < 32; ++v) EXPECT_EQ(times[others[v]], (std::vector<double>{1, 2, 3})) << v;
    // The long video and 32 others fill 3 + 96 = 99 places, which leaves the hundredth for this
    // video's best frame.
    EXPECT_EQ(times[others[32]], (std::vector<double>{1}));
    // Uses count because operator[] would insert an empty entry for a missing video.
    EXPECT_EQ(times.count(others[33]), 0u);
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_GE(results[i - 1]["score"].get<double>(), results[i]["score"].get<double>()) << i;
    }
}

TEST_F(SearchMerge, WithoutATypeImagesAndMomentsAreMergedByRoundedScore) {
    const auto best_moment = media("video");
    const auto image_hi = media("image");
    const auto tie_moment = media("video");
    const auto tie_image = media("image");
    const auto image_lo = media("image");
    // The second moment of best_moment sits at the very bottom, which shows that moments are
    // ranked one by one and not pulled up to their video's best.
    store({
        frame_vector(best_moment, 1, 0.8),
        image_vector(image_hi, 0.7),
        frame_vector(tie_moment, 1, 0.50004),  // higher before rounding ...
        image_vector(tie_image, 0.50001),      // ... but equal after it: the image comes first
        image_vector(image_lo, 0.3),
        frame_vector(best_moment, 2, 0.2),
    });
    const std::vector<Brief> expected = {{best_moment, 1.0, 0.8}, {image_hi, std::nullopt, 0.7},
                                         {tie_image, std::nullopt, 0.5}, {tie_moment, 1.0, 0.5},
                                         {image_lo, std::nullopt, 0.3}, {best_moment, 2.0, 0.2}};
    // Words that are not exactly "image" or "video" count as no type here and give the mixed
    // answer. _hits_to_results is stricter: its filter "Video" matches nothing.
    for (const std::string type : {"", "all", "Video", "IMAGE", "videos"}) {
        EXPECT_EQ(briefly(_search_and_merge(query_axis(), type)), expected) << "media_type \"" << type << '"';
    }
}

}  // namespace
}  // namespace larkmoor::web::search
