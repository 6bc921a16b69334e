// Opening beneath a folder, both ways the walk is made: the kernel's own, and component by
// component. Nothing but a real file below the folder opens; a file we must not touch is refused
// without being opened.
#include "platform/opened_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

using namespace larkmoor;
using larkmoor::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Builds small trees in a temporary folder and checks what can be opened below a root, with every
// result boiled down to one Outcome so that a single table serves both ways of walking. The helper
// that opens turns exceptions into outcomes and hands back the content only for a regular file. A
// second test swaps the file behind a name after the open, to show that the handle stays with the
// file it was opened on. Writing closes the stream within its own statement, so the bytes are on
// file before the next step opens them.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

enum class Outcome { opened, not_regular, missing, link_refused, untouchable };

// Content is left untouched unless the outcome is opened, so the caller may pass the same string
// without checking it for the other outcomes.
Outcome open_as(const fs::path& root, const std::string& relative, BeneathWalk walk, const Untouchable& untouchable,
                std::string* content) {
    try {
        auto file = OpenedFile::open_beneath(root, relative, untouchable, walk);
        // A folder or a pipe can be opened without an error, so the kind is asked for before
        // anything is read.
        if (!file->is_regular()) return Outcome::not_regular;
        if (content) *content = file->read_all();
        return Outcome::opened;
    } catch (const UntouchableFile&) {
        return Outcome::untouchable;
    } catch (const OsError& e) {
        // Any OsError that is not a refused link counts as missing, one without an error number
        // included. That is why a file used as a folder, 5/a.jpg/x, is listed as missing.
        return is_refused_link_error(e.error_number().value_or(0)) ? Outcome::link_refused : Outcome::missing;
    }
}

}  // namespace

TEST(OpenedFile, BeneathAFolderOnlyItsOwnFilesOpen) {
    TempDir dir;
    const fs::path root = dir / "thumbs";
    write(root / "5" / "a.jpg", "A");
    write(dir / "outside.jpg", "OUTSIDE");
    write(dir / "guarded.db", "GUARDED");
    fs::create_directories(root / "empty");
    fs::create_symlink(dir / "outside.jpg", root / "5" / "abs-link.jpg");
    fs::create_symlink("a.jpg", root / "5" / "rel-link.jpg");  // stays inside, still a link
    fs::create_directory_symlink(dir.path(), root / "up");
    // A second name for the same inode: neither the path nor a link check gives it away, only the
    // device and inode numbers do.
    fs::create_hard_link(dir / "guarded.db", root / "5" / "hard.jpg");
    ASSERT_EQ(::mkfifo((root / "5" / "pipe.jpg").c_str(), 0600), 0);
    fs::create_directory_symlink(root, dir / "thumbs-link");

    struct stat guarded {};
    ASSERT_EQ(::stat((dir / "guarded.db").c_str(), &guarded), 0);
    // Both numbers are compared, because an inode number is unique only within its own device.
    const Untouchable untouchable = [&](std::uint64_t device, std::uint64_t inode) {
        return device == static_cast<std::uint64_t>(guarded.st_dev) && inode == static_cast<std::uint64_t>(guarded.st_ino);
    };

    struct Case {
        fs::path root;
        std::string relative;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {root, "5/a.jpg", Outcome::opened},
        {root, "5//./a.jpg", Outcome::opened},
        {root, "5/missing.jpg", Outcome::missing},
        {root, "nothing/a.jpg", Outcome::missing},
        {root, "5/a.jpg/x", Outcome::missing},
        {root, "5", Outcome::not_regular},
        {root, "empty", Outcome::not_regular},
        {root, "5/pipe.jpg", Outcome::not_regular},  // and the open does not wait for a writer
        {root, "5/abs-link.jpg", Outcome::link_refused},
        {root, "5/rel-link.jpg", Outcome::link_refused},
        {root, "up/outside.jpg", Outcome::link_refused},
        {root, "5/../../outside.jpg", Outcome::link_refused},
        {root, "5/hard.jpg", Outcome::untouchable},
        {dir / "thumbs-link", "5/a.jpg", Outcome::link_refused},  // the folder itself is no link
    };
    for (const BeneathWalk walk : {BeneathWalk::best, BeneathWalk::by_components}) {
        for (const Case& c : cases) {
            // Fresh for each case, so an "A" left by an earlier one cannot pass for this one's
            // content.
            std::string content;
            EXPECT_EQ(open_as(c.root, c.relative, walk, untouchable, &content), c.outcome)
                << c.root.filename() << " " << c.relative << (walk == BeneathWalk::best ? " (kernel)" : " (walk)");
            if (c.outcome == Outcome::opened) {
                EXPECT_EQ(content, "A") << c.relative;
            }
        }
    }
}

TEST(OpenedFile, TheBytesComeFromTheFileThatWasCheckedWhateverTheNameBecomes) {
    TempDir dir;
    write(dir / "f" / "x.jpg", "FIRST");
    write(dir / "other.jpg", "SECOND-AND-LONGER");
    auto file = OpenedFile::open_beneath(dir / "f", "x.jpg");
    // The rename gives the name to another inode, while the open handle keeps the first one alive.
    // Size 5 is that of FIRST; the newcomer has 17 bytes.
    fs::rename(dir / "other.jpg", dir / "f" / "x.jpg");
    EXPECT_EQ(file->size(), 5u);
    EXPECT_EQ(file->read_all(), "FIRST");

    // Opened as the user chose it, links followed; still refused when it is a guarded file.
    fs::create_symlink(dir / "f" / "x.jpg", dir / "link.jpg");
    EXPECT_EQ(OpenedFile::open(dir / "link.jpg")->read_all(), "SECOND-AND-LONGER");
    // This predicate guards every file, so the refusal has to come from asking it about the link's
    // target.
    EXPECT_THROW(OpenedFile::open(dir / "link.jpg", [](std::uint64_t, std::uint64_t) { return true; }), UntouchableFile);
}
