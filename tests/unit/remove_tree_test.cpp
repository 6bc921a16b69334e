// Removing directory trees never reaches through a symbolic link.
#include "core/os_error.h"
#include "platform/remove_tree.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace larkmoor;
namespace fs = std::filesystem;

namespace {

// The tests build a real tree whose links lead outside it, remove it, and then check both that the
// root is gone and that the link targets survive. Both removal functions are covered: one hands
// back an optional error, the other throws. This helper creates missing parent folders, so the
// tree can be laid out in any order.
void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
}

// A tree with links to a directory and a file that live outside it.
struct Tree {
    // Must stay the first member: root and outside are initialised from its path, in order of
    // declaration.
    test_support::TempDir dir;
    fs::path root = dir.path() / "root";
    fs::path outside = dir.path() / "outside";
    Tree() {
        write(outside / "keep.txt", "user data");
        write(root / "a.jpg", "x");
        write(root / "nested" / "deeper" / "b.jpg", "y");
        fs::create_directories(root / "empty");
        fs::create_directory_symlink(outside, root / "nested" / "to_dir");
        fs::create_symlink(outside / "keep.txt", root / "to_file");
        fs::create_symlink(dir.path() / "nowhere", root / "dangling");
    }
};

}  // namespace

TEST(RemoveTree, RemovesEverythingButWhatLinksPointTo) {
    for (bool best_effort : {true, false}) {
        // Built anew for each mode, since the removal uses the tree up.
        Tree t;
        if (best_effort) {
            EXPECT_EQ(remove_tree_best_effort(t.root), std::nullopt);
        } else {
            remove_tree(t.root);
        }
        // symlink_status looks at the name itself, so even a dangling link left at the root would
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(t.root))) << best_effort;
        EXPECT_TRUE(fs::is_regular_file(t.outside / "keep.txt")) << best_effort;
    }
}

TEST(RemoveTree, MissingDirectoryIsNoFailure) {
    test_support::TempDir dir;
    EXPECT_EQ(remove_tree_best_effort(dir.path() / "absent"), std::nullopt);
    EXPECT_NO_THROW(remove_tree(dir.path() / "absent"));
}

TEST(RemoveTree, StrictRemovalRefusesALinkedRoot) {
    Tree t;
    const fs::path link = t.dir.path() / "link";
    fs::create_directory_symlink(t.outside, link);
    EXPECT_THROW(remove_tree(link), OsError);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_regular_file(t.outside / "keep.txt"));
}
