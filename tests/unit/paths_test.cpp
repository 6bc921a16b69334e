// Lexical path handling: no file system access, no link resolution, letter case kept.
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace larkmoor::paths {
namespace {

// Tables of input and expected text are run through normalise, absolute, is_inside and base_name,
// with the input printed on a mismatch. Only the tests of absolute depend on the process, since
// they read the working directory to build what they expect. The expected values are exact
// strings, so a change in how an empty path, a trailing slash or a leading parent step is written
// shows up here.
struct Case {
    std::string input;
    std::string expected;
};

TEST(PathsNormalise, CollapsesDotsAndSeparatorsWithoutClimbingAboveTheRoot) {
    // A parent step removes the component before it, and at the root it is dropped. In /a/../../b
    // the first step removes a, the second has nothing left to remove, and b gives /b. A relative
    // path that cancels out entirely becomes a dot, never an empty string.
    const std::vector<Case> cases = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"/", "/"},
        {"//", "/"},
        {"///a", "/a"},
        {"/a//b///c", "/a/b/c"},
        {"/a/b/", "/a/b"},
        {"/a/b//", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/..", "/a"},
        {"/a/b/../..", "/"},
        {"/..", "/"},
        {"/../../a", "/a"},
        {"/a/../../b", "/b"},
        {"a/..", "."},
        {"a/b/../c", "a/c"},
        {"a//b/./", "a/b"},
        // Names that merely contain dots are ordinary components.
        {"/a/..b/c", "/a/..b/c"},
        {"/a/.../b", "/a/.../b"},
        {"/a/.hidden/b", "/a/.hidden/b"},
        {"/a/b../c", "/a/b../c"},
        // Case and blanks are the user's, not ours to change.
        {"/Photos/IMG 01.JPG", "/Photos/IMG 01.JPG"},
        {"/a/ /b", "/a/ /b"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise(c.input), c.expected) << "input: \"" << c.input << '"';
}

TEST(PathsNormalise, RelativePathsKeepTheirLeadingParentSteps) {
    // Without a root, a parent step that has nothing to cancel must stay, or the path would point
    // elsewhere. In a/../../b the first step cancels a and the second is kept, which gives ../b.
    const std::vector<Case> cases = {
        {"..", ".."},
        {"../a", "../a"},
        {"a/../../b", "../b"},
        {"../../a/..", "../.."},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise(c.input), c.expected) << "input: \"" << c.input << '"';
}

TEST(PathsNormalise, IsIdempotent) {
    // The empty string is the case that changes form: it becomes a dot, which must then stay a
    // dot.
    for (const std::string p : {"/a//b/../c/./", "x/../../y", "", "/..", "/a/.../b/"}) {
        EXPECT_EQ(normalise(normalise(p)), normalise(p)) << p;
    }
}

// Empty when getcwd fails, for instance when the path does not fit in the buffer; the caller
// asserts on that before using it.
std::string working_directory() {
    std::vector<char> buffer(4096);
    if (!::getcwd(buffer.data(), buffer.size())) return {};
    return buffer.data();
}

TEST(PathsAbsolute, ResolvesAgainstTheWorkingDirectoryAndNormalises) {
    const std::string cwd = working_directory();
    ASSERT_FALSE(cwd.empty());
    // At the root the directory is already a slash, and adding /photo.jpg to it would expect two
    // slashes.
    const std::string base = cwd == "/" ? "" : cwd;
    EXPECT_EQ(absolute("photo.jpg"), base + "/photo.jpg");
    EXPECT_EQ(absolute("./a//b/../photo.jpg"), base + "/a/photo.jpg");
    EXPECT_EQ(absolute(""), cwd);
    EXPECT_EQ(absolute("."), cwd);
    // Already absolute: only normalised, the working directory is not used.
    EXPECT_EQ(absolute("/x/./y//z/"), "/x/y/z");
    EXPECT_EQ(absolute("/../x"), "/x");
}

TEST(PathsIsInside, OnlyStrictlyBelowTheRootCounts) {
    struct InsideCase {
        std::string path;
        std::string root;
        bool inside;
    };
    // A shared prefix is not enough: /database/x starts with /data, but the next character is b
    // and not a separator. The root / is the exception to a plain prefix-and-slash test, as it
    // ends in the separator itself.
    const std::vector<InsideCase> cases = {
        {"/data/frames/1.jpg", "/data", true},
        {"/data/x", "/data", true},
        {"/data", "/data", false},            // the root itself
        {"/database/x", "/data", false},      // a sibling sharing the prefix
        {"/data-old/x", "/data", false},
        {"/dat", "/data", false},
        {"/", "/data", false},
        {"/x", "/", true},
        {"/", "/", false},
        {"/Data/x", "/data", false},          // letter case matters
        {"/home/u/.larkmoor/frames/3/f.jpg", "/home/u/.larkmoor", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
    }
}

TEST(PathsBaseName, IsTheLastComponent) {
    // What follows the last slash is taken as it is, so /a/b/ gives an empty name and not b.
    const std::vector<Case> cases = {
        {"/a/b/photo.jpg", "photo.jpg"},
        {"photo.jpg", "photo.jpg"},
        {"/photo.jpg", "photo.jpg"},
        {"/a/b/", ""},
        {"/", ""},
        {"", ""},
        {"/a/.hidden", ".hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(base_name(c.input), c.expected) << "input: \"" << c.input << '"';
}

}  // namespace
}  // namespace larkmoor::paths
