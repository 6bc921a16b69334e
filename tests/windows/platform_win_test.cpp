// The Windows files of src/platform, run under Wine: path texts with drives and shares, file names
// beyond ASCII through every wide call, opened files and what they refuse, directory listings,
// saved copies, temporary files, file identity, the wake-up socket and child processes.
#include "platform/directory_listing.h"
#include "platform/file_identity.h"
#include "platform/opened_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/saved_copy.h"
#include "platform/sockets.h"
#include "platform/temporary_file.h"
#include "platform/user_dirs.h"
#include "platform/wide_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

using namespace larkmoor;

namespace {

// The name mixes spaces, two-byte letters and a three-byte character. No Western code page holds
// all of them, so a call that converts through one would lose part of the name.
const std::string kName = "Fotos \xC3\xA9 \xC3\xBC \xC3\x9F \xE7\xB7\x91";  // é ü ß 緑

// A fresh folder whose own name needs UTF-8, removed afterwards.
class Folder {
public:
    Folder() {
        // The marker supplies an unused path. Adding a suffix gives the folder a different name
        // from the marker file, which still exists when the root path is built and goes away when
        // the constructor ends.
        TemporaryFile marker(".dir");
        root_ = paths::text(marker.path()) + "-" + kName;
        std::filesystem::create_directories(wide_text::from_path(root_));
    }
    ~Folder() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec, so a file that cannot be
        // deleted does not throw out of the destructor.
        std::filesystem::remove_all(wide_text::from_path(root_), ec);
    }
    const std::string& root() const { return root_; }
    std::string write(const std::string& relative, const std::string& bytes) const {
        const std::string file = root_ + "\\" + relative;
        // Relative names may contain subfolders, so the parents are created first; a stream would
        // not create them.
        std::filesystem::create_directories(std::filesystem::path(wide_text::from_path(file)).parent_path());
        // Binary mode stops newlines from being expanded, which keeps sizes exact. The unnamed
        // stream closes at the end of this statement, so the bytes are written out before a caller
        // opens the file.
        std::ofstream(std::filesystem::path(wide_text::from_path(file)), std::ios::binary) << bytes;
        return file;
    }

private:
    std::string root_;
};

}  // namespace

TEST(WindowsPaths, DrivesSharesAndSeparators) {
    struct Case {
        const char* in;
        const char* normal;
    };
    // Dot-dot cannot climb above a drive root, and a share keeps its server and share parts. A
    // relative path keeps what it cannot cancel: in a\..\..\b the first dot-dot removes a, and the
    // second stays in front of b.
    for (const auto& c : std::vector<Case>{{"C:\\a\\b\\..\\c", "C:\\a\\c"},
                                           {"C:/a//b/./c/", "C:\\a\\b\\c"},
                                           {"C:\\..\\..\\x", "C:\\x"},
                                           {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
                                           {"a\\..\\..\\b", "..\\b"},
                                           {"", "."}}) {
        EXPECT_EQ(paths::normalise(c.in), c.normal) << c.in;
    }
    EXPECT_TRUE(paths::is_inside("C:\\data\\x.jpg", "C:\\data"));
    // A plain prefix match would accept this one, because database starts with data; the match has
    // to end at a separator. The drive root below already ends with one.
    EXPECT_FALSE(paths::is_inside("C:\\database", "C:\\data"));
    EXPECT_TRUE(paths::is_inside("C:\\x", "C:\\"));
    EXPECT_EQ(paths::base_name("C:\\a/b\\c.jpg"), "c.jpg");
    const std::string absolute = paths::absolute("x\\y");
    // The check starts after the drive letter, since that depends on the current directory.
    EXPECT_EQ(absolute.substr(1, 2), ":\\") << absolute;
    EXPECT_TRUE(absolute.ends_with("\\x\\y")) << absolute;
}

TEST(WindowsPaths, Utf8TextSurvivesEitherWayAPathIsMade) {
    const std::string text = "C:\\" + kName + "\\b.jpg";
    EXPECT_EQ(paths::text(std::filesystem::path(text)), text);  // made from UTF-8 bytes
    EXPECT_EQ(paths::text(wide_text::to_path(wide_text::from_utf8(text))), text);  // made by the system
    EXPECT_EQ(wide_text::from_path(std::filesystem::path(text)), wide_text::from_utf8(text));
}

TEST(WindowsFiles, NamesBeyondAsciiAreListedOpenedAndIdentified) {
    Folder folder;
    const std::string file = folder.write("Unterordner \xC3\xA4\\bild \xE7\xB7\x91.jpg", "picture bytes");
    std::vector<std::string> subdirs, files;
    // FAIL() returns only from the lambda, so a listing error is recorded without ending the test
    // itself.
    ASSERT_TRUE(directory_listing::list(folder.root(), subdirs, files, [](const std::exception& e) { FAIL() << e.what(); }));
    EXPECT_EQ(subdirs, std::vector<std::string>{"Unterordner \xC3\xA4"});
    EXPECT_EQ(directory_listing::join("C:\\x", "y"), "C:\\x\\y");

    auto opened = OpenedFile::open(file);
    EXPECT_TRUE(opened->is_regular());
    EXPECT_EQ(opened->size(), 13u);
    EXPECT_EQ(opened->read_all(), "picture bytes");
    char two[2];
    // Offset 8 is just past "picture ", so two bytes give "by". The offset counts from the start
    // of the file even though read_all has already run.
    EXPECT_EQ(opened->read_at(8, two, 2), 2u);
    EXPECT_EQ(std::string(two, 2), "by");

    const auto identity = regular_file_identity(file);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size, 13);
    // Both ways of reaching the file must yield the same inode, or comparing identities would be
    // meaningless.
    EXPECT_EQ(identity->inode, opened->inode());
    EXPECT_FALSE(regular_file_identity(folder.root()));
}

TEST(WindowsFiles, OpeningBeneathAFolderStaysInsideIt) {
    Folder folder;
    folder.write("thumbs\\7\\a.jpg", "x");
    folder.write("secret.txt", "s");
    const std::string thumbs = folder.root() + "\\thumbs";
    EXPECT_EQ(OpenedFile::open_beneath(thumbs, "7/a.jpg")->read_all(), "x");
    EXPECT_EQ(OpenedFile::open_beneath(thumbs, "7\\a.jpg")->read_all(), "x");
    // The second path goes down one level and up two, landing on the existing secret.txt. The last
    // names a stream of a file that does open under its plain name.
    for (const char* outside : {"..\\secret.txt", "7/../../secret.txt", "C:\\Windows\\win.ini", "7\\a.jpg:stream"}) {
        try {
            OpenedFile::open_beneath(thumbs, outside);
            ADD_FAILURE() << outside << " was opened";
        } catch (const OsError& e) {
            EXPECT_TRUE(is_refused_link_error(e.error_number().value_or(0)) || e.error_number() == ENOENT) << outside;
        }
    }
    // A file another part keeps to itself is refused before it is opened for reading.
    const auto refuse_all = [](std::uint64_t, std::uint64_t) { return true; };
    // The same path opened above without the predicate, so the refusal here comes from refuse_all.
    EXPECT_THROW(OpenedFile::open_beneath(thumbs, "7/a.jpg", refuse_all), UntouchableFile);
}

TEST(WindowsFiles, SavedCopiesTakeTheNextFreeNameAndKeepTheBytes) {
    Folder folder;
    const std::string source = folder.write("source.jpg", "original");
    const std::string target = folder.root() + "\\saved";
    std::filesystem::create_directories(wide_text::from_path(target));
    const auto first = saved_copy::copy_into(source, target, "bild \xC3\xA9.jpg");
    const auto second = saved_copy::copy_into(source, target, "bild \xC3\xA9.jpg");
    EXPECT_EQ(paths::base_name(paths::text(first)), "bild \xC3\xA9.jpg");
    // The number goes before the extension, and the first copy is left in place.
    EXPECT_EQ(paths::base_name(paths::text(second)), "bild \xC3\xA9_1.jpg");
    EXPECT_EQ(OpenedFile::open(second)->read_all(), "original");
    std::vector<std::string> subdirs, files;
    directory_listing::list(target, subdirs, files, [](const std::exception&) {});
    EXPECT_EQ(files.size(), 2u) << "no temporary file is left behind";
}

TEST(WindowsFiles, TemporaryFilesAreWrittenAndRemoved) {
    std::filesystem::path name;
    {
        TemporaryFile file(".bin");
        file.write("abc", 3);
        file.close();
        // The path is copied out because the object, and its file, are gone after the inner scope.
        name = file.path();
        EXPECT_EQ(OpenedFile::open(name)->read_all(), "abc");
    }
    EXPECT_FALSE(regular_file_identity(name));
}

TEST(WindowsSockets, TheWakeupWakesAWaitingPoll) {
    sockets::Wakeup wakeup;
    std::vector<sockets::Watched> watched{{wakeup.watched()}};
    sockets::wait_readable(watched, 0);
    EXPECT_FALSE(watched[0].ready);
    wakeup.signal();
    // The signal is sent before this wait, so it must persist until drained. The timeout makes a
    // lost signal fail after five seconds instead of hanging.
    sockets::wait_readable(watched, 5000);
    EXPECT_TRUE(watched[0].ready);
    wakeup.drain();
    sockets::wait_readable(watched, 0);
    // The same entry was ready a moment ago, so the wait must also clear a stale flag.
    EXPECT_FALSE(watched[0].ready);
}

TEST(WindowsProcesses, ChildrenRunWithArgumentsBeyondAscii) {
    // echo is built into cmd rather than being a program, hence the shell.
    const auto result = process::run({"cmd", "/c", "echo", kName});
    EXPECT_EQ(result.exit_code, 0);
    std::string out = result.stdout_text;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    // Only the ASCII start of the name is checked, because the encoding cmd uses for its output
    // depends on the console code page.
    EXPECT_NE(out.find("Fotos"), std::string::npos) << out;
    EXPECT_TRUE(process::which("cmd"));
    EXPECT_FALSE(user_dirs::home_dir().empty());
}
