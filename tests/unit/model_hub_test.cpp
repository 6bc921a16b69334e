// What the hub's answers are taken to mean, which addresses may be plain HTTP, the digests that
// check downloaded files, and the cache layout's one-step snapshots.
#include "models/cache_layout.h"
#include "models/download_failure.h"
#include "models/hub_manifest.h"
#include "models/model_download.h"
#include "net/http_transfer.h"
#include "platform/content_digest.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace larkmoor {
namespace {

namespace fs = std::filesystem;
using models::HashKind;

// These are in lower case because the accepted cases compare against them: an upper-case header
// value has to come back lowered.
const std::string kCommit = "b5f9d0da033ae536eb24ddfd9b8abb253001659e";
const std::string kSha256 = "dbe725b38e62e5b438b5a30a840a84eac564a9e4a217108cb9e43af6905c3ae2";
const std::string kSha1 = "c46be997c37355a717cd19fe7350ad9769b6e4b3";

// Two shapes of answer are accepted. A redirect describes the file in its x-linked headers and
// gives a SHA-256; a direct answer uses content-length and etag and gives a git blob SHA-1. In
// both the commit must be present.
TEST(HubManifest, ReadsLargeAndSmallFilesAndRefusesWhatItCannotTrust) {
    // An empty code selects the accepting branch of the loop. Kind and size are read in that
    // branch alone, so the refused cases leave them at their defaults.
    struct Case {
        std::string name;
        long status;
        std::map<std::string, std::string> headers;
        std::string code;  // empty: accepted
        HashKind kind = HashKind::sha256;
        std::int64_t size = 0;
    };
    // HUB_REFUSED stands for the status itself: the 401 case carries a good commit and is refused
    // all the same. HUB_ANSWER_INVALID stands for a usable status with unusable headers. The first
    // case also has a plain etag, "other", which must lose to the linked one. The commit later
    // names a directory below snapshots, as in the install test further down, so a value like
    // "../../etc" must not get through.
    const std::vector<Case> cases = {
        {"large file: redirect with linked size and hash",
         302,
         {{"x-repo-commit", kCommit}, {"x-linked-size", "351000000"}, {"x-linked-etag", "\"" + kSha256 + "\""},
          {"etag", "\"other\""}, {"location", "https://storage.example/x"}},
         "",
         HashKind::sha256,
         351000000},
        {"small file: answered directly, weak tag", 200,
         {{"x-repo-commit", kCommit}, {"content-length", "13152"}, {"etag", "W/\"" + kSha1 + "\""}}, "",
         HashKind::git_blob_sha1, 13152},
        {"upper-case hash and commit", 302,
         {{"x-repo-commit", "B5F9D0DA033AE536EB24DDFD9B8ABB253001659E"}, {"x-linked-size", "5"},
          {"x-linked-etag", "\"DBE725B38E62E5B438B5A30A840A84EAC564A9E4A217108CB9E43AF6905C3AE2\""}},
         "", HashKind::sha256, 5},
        {"not found", 404, {}, "HUB_REFUSED"},
        {"unauthorised", 401, {{"x-repo-commit", kCommit}}, "HUB_REFUSED"},
        {"no commit", 200, {{"content-length", "5"}, {"etag", "\"" + kSha1 + "\""}}, "HUB_ANSWER_INVALID"},
        {"a commit that is a path", 200,
         {{"x-repo-commit", "../../etc"}, {"content-length", "5"}, {"etag", "\"" + kSha1 + "\""}}, "HUB_ANSWER_INVALID"},
        {"redirect without a linked hash", 302, {{"x-repo-commit", kCommit}, {"location", "https://elsewhere/x"}},
         "HUB_ANSWER_INVALID"},
        {"hash of the wrong length", 302,
         {{"x-repo-commit", kCommit}, {"x-linked-size", "5"}, {"x-linked-etag", "\"abc\""}}, "HUB_ANSWER_INVALID"},
        {"no size", 302, {{"x-repo-commit", kCommit}, {"x-linked-etag", "\"" + kSha256 + "\""}}, "HUB_ANSWER_INVALID"},
        {"negative size", 200, {{"x-repo-commit", kCommit}, {"content-length", "-5"}, {"etag", "\"" + kSha1 + "\""}},
         "HUB_ANSWER_INVALID"},
        {"beyond any model file", 302,
         {{"x-repo-commit", kCommit}, {"x-linked-size", "900000000000"}, {"x-linked-etag", "\"" + kSha256 + "\""}},
         "HUB_ANSWER_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http_transfer::HeadAnswer answer{c.status, c.headers};
        if (!c.code.empty()) {
            try {
                models::remote_file_from_head(answer, "https://hub/x");
                // ADD_FAILURE records the failure and goes on, so one wrongly accepted answer does
                // not hide the results of the cases after it.
                ADD_FAILURE() << "accepted";
            } catch (const models::DownloadFailure& e) {
                EXPECT_EQ(e.code(), c.code) << e.what();
            }
            continue;
        }
        const auto file = models::remote_file_from_head(answer, "https://hub/x");
        EXPECT_EQ(file.commit, kCommit);
        EXPECT_EQ(file.hash_kind, c.kind);
        // The expected value is the bare hash: the quotes and the weak-tag prefix W/ are gone. The
        // kind decides which constant applies, so a hash filed under the wrong kind fails here
        // too.
        EXPECT_EQ(file.hash, c.kind == HashKind::sha256 ? kSha256 : kSha1);
        EXPECT_EQ(file.size, c.size);
    }
}

// The host has to be judged as a whole. One case is a domain name that merely begins with a
// loopback address, and a prefix comparison would take it for local. Text that is no URL gives
// false instead of an exception.
TEST(HttpTransfer, OnlyLoopbackAddressesCountAsLoopback) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:8080/x", true},     {"http://127.9.9.9/", true},
        {"http://localhost:1/", true},         {"http://[::1]:5/", true},
        {"http://127.0.0.1.example.com/", false}, {"http://10.0.0.1/", false},
        {"https://huggingface.co/", false},    {"not a url", false},
    };
    for (const auto& [url, loopback] : cases) EXPECT_EQ(http_transfer::is_loopback_url(url), loopback) << url;
    // Plain HTTP is refused before any connection unless allowed, and then only towards loopback.
    http_transfer::Options allowed;
    allowed.allow_plain_http_to_loopback = true;
    // Each entry fails for a different reason: loopback without the permission, the permission
    // with a host that is not loopback, and a scheme other than HTTP although the host is
    // loopback.
    for (const auto& [url, options] : std::vector<std::pair<std::string, http_transfer::Options>>{
             {"http://127.0.0.1:9/", {}}, {"http://192.0.2.1/", allowed}, {"ftp://127.0.0.1/", allowed}}) {
        try {
            http_transfer::head(url, options);
            ADD_FAILURE() << url;
        } catch (const http_transfer::TransferError& e) {
            // The kind matters as much as the throw: a failed connection attempt is a different
            // matter from an address that was turned down.
            EXPECT_EQ(e.kind(), http_transfer::FailureKind::invalid_answer) << url << ": " << e.what();
        }
    }
}

// "ab" followed by "c" must give the SHA-256 of "abc", so the state carries over between updates
// and the piece boundaries leave no trace.
TEST(ContentDigest, MatchesKnownDigestsFedInPieces) {
    content_digest::Digest sha256(content_digest::Algorithm::sha256);
    sha256.update("ab");
    sha256.update("c");
    EXPECT_EQ(sha256.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The git blob hash of "hello\n", as `git hash-object` gives it.
    content_digest::Digest blob(content_digest::Algorithm::sha1);
    // Git hashes a header before the content: the type, the length in bytes and a NUL. The length
    // 7 is given explicitly because a string_view made from the bare literal would end before that
    // NUL. The 6 in the header counts "hello" and its line feed.
    blob.update(std::string_view("blob 6\0", 7));
    blob.update("hello\n");
    EXPECT_EQ(blob.hex(), "ce013625030ba8dba906f756967f9e9ca394464a");
}

TEST(CacheLayout, ASnapshotAppearsWholeAndReplacesAnEarlierOneOfTheSameName) {
    test_support::TempDir dir;
    const fs::path model = dir.path() / "models--Qdrant--clip-ViT-B-32-text";
    fs::create_directories(model / "blobs");
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // blob is complete before it is installed.
    std::ofstream(model / "blobs" / "a") << "model";
    std::ofstream(model / "blobs" / "b") << "tokenizer";
    // An earlier snapshot under the same commit, with a file that the new one lacks. If the
    // install merged into the directory instead of replacing it, stale.txt would show up in the
    // listing below.
    fs::create_directories(model / "snapshots" / kCommit);
    std::ofstream(model / "snapshots" / kCommit / "stale.txt") << "old";

    models::cache_layout::install_snapshot(model, kCommit, {{"model.onnx", model / "blobs" / "a"}, {"tokenizer.json", model / "blobs" / "b"}});
    std::ifstream refs(model / "refs" / "main");
    std::string named;
    // Extraction with >> skips white space, so this check accepts refs/main with or without a line
    // end.
    refs >> named;
    EXPECT_EQ(named, kCommit);
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(model / "snapshots" / kCommit)) names.push_back(entry.path().filename().string());
    // directory_iterator gives the entries in no specified order, hence the sort before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"model.onnx", "tokenizer.json"}));
    EXPECT_FALSE(fs::exists(model / ".incoming"));
    // The two links are the blob itself and model.onnx in the snapshot. A higher count would mean
    // that another name for the blob was left somewhere.
    EXPECT_EQ(fs::hard_link_count(model / "blobs" / "a"), 2u);  // linked, not copied
}

TEST(DownloadSpace, RefusesToStartWithoutRoomOnTheDisk) {
    test_support::TempDir dir;
    try {
        // None of the last three directories exists, so the check has to find the disk through a
        // parent that does. The shift is made in 64 bits since 1 << 60 would overflow an int; the
        // result is one exbibyte.
        models::check_free_space(dir.path() / "not" / "yet" / "there", std::int64_t{1} << 60);
        ADD_FAILURE() << "no failure";
    } catch (const models::DownloadFailure& e) {
        EXPECT_EQ(e.code(), "DISK_FULL");
        EXPECT_NE(std::string(e.what()).find("MB needed"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(models::check_free_space(dir.path(), 1));
}

}  // namespace
}  // namespace larkmoor
