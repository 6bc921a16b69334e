// Finding model snapshots in the model caches: root order, refs/main, the greatest-name fallback,
// roots that must be passed over, and the not-found failure.
#include "embed/model_files.h"
#include "core/os_error.h"

#include "unit/embedding_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace larkmoor::embedding_service {
namespace {

using larkmoor::test_support::LogCapture;
using larkmoor::test_support::ModelHomeTest;
using larkmoor::test_support::TempDir;
using larkmoor::test_support::write_text;
namespace fs = std::filesystem;

// Both overload arguments are plain paths that need not exist, and the result is compared as a
// whole list. Order is part of the contract: the lookup takes the first root that has a snapshot,
// so the home caches outrank the resource directory here.
TEST(ModelCacheRoots, DevelopmentTreeSearchesHomeCachesThenTheResourceDirectory) {
    const auto roots = _candidate_cache_roots("/home/u", "/src/tree", /*packaged=*/false);
    EXPECT_EQ(roots, (std::vector<fs::path>{"/home/u/.larkmoor/fastembed_cache", "/home/u/.quorvane/fastembed_cache",
                                            "/src/tree/fastembed_cache"}));
}

// The resource directory comes back twice, so the list has four entries. A change that removes
// duplicates or sorts the roots breaks this test.
TEST(ModelCacheRoots, PackagedBuildSearchesTheBundleFirstAndAgainLast) {
    const auto roots = _candidate_cache_roots("/home/u", "/opt/app", /*packaged=*/true);
    EXPECT_EQ(roots, (std::vector<fs::path>{"/opt/app/fastembed_cache", "/home/u/.larkmoor/fastembed_cache",
                                            "/home/u/.quorvane/fastembed_cache", "/opt/app/fastembed_cache"}));
}

// The overload without arguments takes the home directory from HOME, which is why the variable
// points at an empty temporary directory before the call.
TEST(ModelCacheRoots, FollowHomeAndDefaultToTheSourceTreeWithoutCoreConfiguration) {
    TempDir home;
    larkmoor::test_support::ScopedEnv home_env("HOME", home.path().string());
    const auto roots = _candidate_cache_roots();
    // ASSERT instead of EXPECT, because the lines below index up to roots[2] and must not run on a
    // shorter vector.
    ASSERT_EQ(roots.size(), 3u);  // the test binary is not a packaged build
    EXPECT_EQ(roots[0], home.path() / ".larkmoor" / "fastembed_cache");
    EXPECT_EQ(roots[1], home.path() / ".quorvane" / "fastembed_cache");
    EXPECT_EQ(roots[2], fs::path(LARKMOOR_SOURCE_DIR) / "fastembed_cache");
    EXPECT_FALSE(fs::exists(home.path() / ".larkmoor")) << "resolution must not create the data directory";
}

// Builds the layout that the resolver walks: root/slug/snapshots/name for the snapshots and
// root/slug/refs/main for the name of the current one. The tests below rely on the roots being
// searched in the order data_cache(), legacy_cache(), base_cache().
class SnapshotResolution : public ModelHomeTest {
protected:
    // Makes snapshot directories (and optionally refs/main) for a model in `root`.
    static fs::path model_dir(const fs::path& root, const std::string& slug = IMAGE_MODEL_SLUG) { return root / slug; }
    // The snapshot directories stay empty. Resolution goes by directory names alone, so these
    // tests need no model file.
    static void add_snapshots(const fs::path& root, const std::vector<std::string>& names,
                              const std::string& slug = IMAGE_MODEL_SLUG) {
        for (const auto& name : names) fs::create_directories(model_dir(root, slug) / "snapshots" / name);
    }
    // The text is written as given, so a test decides about line ends and blanks itself.
    static void set_ref(const fs::path& root, const std::string& text, const std::string& slug = IMAGE_MODEL_SLUG) {
        write_text(model_dir(root, slug) / "refs" / "main", text);
    }
};

// "fff" lies between "aaa" and "zzz", so neither a pick of the greatest nor of the smallest name
// could pass by luck.
TEST_F(SnapshotResolution, RefsMainNamesTheSnapshotWhateverItsWhiteSpace) {
    add_snapshots(data_cache(), {"aaa", "fff", "zzz"});
    // White space is cut at both ends: "  fff \r\n" has to resolve exactly like "fff".
    for (const std::string ref : {"fff", "fff\n", "  fff \r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(ref));
        set_ref(data_cache(), ref);
        LogCapture log;
        const fs::path expected = model_dir(data_cache()) / "snapshots" / "fff";
        EXPECT_EQ(_find_snapshot_dir(IMAGE_MODEL_SLUG), expected);
        // The whole log is compared, so one lookup writes exactly one line, and without the
        // "(fallback)" suffix when refs/main was followed.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Found model " + std::string(IMAGE_MODEL_SLUG) + " at " +
                                                         expected.string()}));
    }
}

TEST_F(SnapshotResolution, FallsBackToTheGreatestSnapshotDirectory) {
    struct Case {
        const char* what;
        std::optional<std::string> ref;
    };
    // The last case needs the containment check: "../refs" appended to the snapshots directory
    // leads to the refs directory, which set_ref has just created. Asking merely whether the
    // target is a directory would accept it.
    for (const Case& c : {Case{"refs/main names a missing snapshot", "0123abcd"}, Case{"no refs/main", std::nullopt},
                          Case{"empty refs/main", std::string(" \n")}, Case{"refs/main escapes snapshots", "../refs"}}) {
        SCOPED_TRACE(c.what);
        // Each round starts from nothing. Otherwise the refs/main of the first case would still be
        // there in the case that is meant to have none.
        fs::remove_all(data_cache());
        // Names compare by character code, where upper case sorts before lower case: Z < a9 < b2 <
        // c1. A comparison that ignores case would choose "Z" instead of "c1".
        add_snapshots(data_cache(), {"b2", "c1", "a9", "Z"});
        // "zz-file" is greater than "c1", so it would win if plain files were not filtered out
        // before the comparison.
        write_text(model_dir(data_cache()) / "snapshots" / "zz-file", "a file is never a snapshot");
        if (c.ref) set_ref(data_cache(), *c.ref);
        LogCapture log;
        const fs::path expected = model_dir(data_cache()) / "snapshots" / "c1";
        EXPECT_EQ(_find_snapshot_dir(IMAGE_MODEL_SLUG), expected);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Found model " + std::string(IMAGE_MODEL_SLUG) + " at " +
                                                         expected.string() + " (fallback)"}));
    }
}

TEST_F(SnapshotResolution, PassesOverRootsWithoutASnapshotDirectory) {
    // .larkmoor: refs/main but no snapshots directory. .quorvane: snapshots holding only files.
    set_ref(data_cache(), "abc");
    // The file bears the very name that refs/main gives, so the direct way as well as the fallback
    // must check that the entry is a directory.
    write_text(model_dir(legacy_cache()) / "snapshots" / "abc", "not a directory");
    set_ref(legacy_cache(), "abc");
    add_snapshots(base_cache(), {"abc"});
    set_ref(base_cache(), "abc");
    EXPECT_EQ(_find_snapshot_dir(IMAGE_MODEL_SLUG), model_dir(base_cache()) / "snapshots" / "abc");
}

// A root is finished, fallback included, before the next one is looked at. The exact refs/main
// match in the second root therefore loses to the unnamed "old" in the first.
TEST_F(SnapshotResolution, EarlierRootWinsEvenByFallback) {
    add_snapshots(data_cache(), {"old"});  // no refs/main: fallback
    add_snapshots(legacy_cache(), {"new"});
    set_ref(legacy_cache(), "new");
    EXPECT_EQ(_find_snapshot_dir(IMAGE_MODEL_SLUG), model_dir(data_cache()) / "snapshots" / "old");
}

// The two models live in different roots, and one is found by refs/main, the other by fallback.
// The root found for one slug must not be reused for the other.
TEST_F(SnapshotResolution, EachModelIsResolvedOnItsOwn) {
    add_snapshots(legacy_cache(), {"v1"}, IMAGE_MODEL_SLUG);
    set_ref(legacy_cache(), "v1", IMAGE_MODEL_SLUG);
    add_snapshots(base_cache(), {"t1"}, TEXT_MODEL_SLUG);
    EXPECT_EQ(_find_snapshot_dir(IMAGE_MODEL_SLUG), model_dir(legacy_cache(), IMAGE_MODEL_SLUG) / "snapshots" / "v1");
    EXPECT_EQ(_find_snapshot_dir(TEXT_MODEL_SLUG), model_dir(base_cache(), TEXT_MODEL_SLUG) / "snapshots" / "t1");
}

TEST_F(SnapshotResolution, NoSnapshotAnywhereIsAnOsErrorWithoutErrorNumber) {
    add_snapshots(data_cache(), {"v1"}, TEXT_MODEL_SLUG);  // the other model's snapshot does not count
    // An empty snapshots directory offers nothing to fall back to and counts like a missing one.
    fs::create_directories(model_dir(legacy_cache()) / "snapshots");
    try {
        _find_snapshot_dir(IMAGE_MODEL_SLUG);
        FAIL() << "expected OsError";
    } catch (const OsError& e) {
        EXPECT_STREQ(e.what(), "Cannot find model snapshot for models--Qdrant--clip-ViT-B-32-vision");
        // No system call failed here; the search merely came up empty. The error number is
        // therefore absent rather than zero.
        EXPECT_EQ(e.error_number(), std::nullopt);
    }
}

// A missing refs/main leads to the fallback, but one that exists and cannot be read ends the
// search. Here "v1" would be a valid fallback, and still the error must come out.
TEST_F(SnapshotResolution, UnreadableRefsMainIsAnOsErrorWithItsNumber) {
    add_snapshots(data_cache(), {"v1"});
    fs::create_directories(model_dir(data_cache()) / "refs" / "main");  // exists, but cannot be read as a file
    try {
        _find_snapshot_dir(IMAGE_MODEL_SLUG);
        FAIL() << "expected OsError";
    } catch (const OsError& e) {
        EXPECT_EQ(e.error_number(), EISDIR) << e.what();
    }
}

}  // namespace
}  // namespace larkmoor::embedding_service
