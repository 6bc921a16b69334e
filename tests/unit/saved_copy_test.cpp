// Saving a copy into the user's folder: the names it picks, and nothing left behind when the
// copy fails halfway.
#include "platform/saved_copy.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

using namespace larkmoor;
using larkmoor::test_support::TempDir;
namespace fs = std::filesystem;

// The first test checks name cleaning as a plain table of inputs and results; the second drives a
// real copy into a write error and then repeats it without the obstacle.
TEST(SavedCopy, SanitisesToOnePlainName) {
    // The last case shows the length limit: 195 letters plus the 5 of ".jpeg" make 200, so the
    // stem is shortened and the extension kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"clip_t000004.jpg", "clip_t000004.jpg"},
        {"holiday photo (2).JPG", "holiday photo (2).JPG"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"a\\b:c*d?.png", "a_b_c_d_.png"},
        {"line\nbreak.jpg", "line_break.jpg"},
        {"..", ""},
        {" . ", ""},
        {".hidden", "hidden"},
        {"Ärger.jpg", "Ärger.jpg"},
        {std::string(300, 'x') + ".jpeg", std::string(195, 'x') + ".jpeg"},
    };
    for (const auto& [wanted, expected] : cases) EXPECT_EQ(saved_copy::sanitise_file_name(wanted), expected) << wanted;
}

TEST(SavedCopy, ACopyThatFailsHalfwayLeavesNothingInTheFolder) {
    TempDir dir;
    const fs::path source = dir.path() / "big.bin";
    {
        std::ofstream out(source, std::ios::binary);
        out << std::string(4 << 20, 'v');
    }
    const fs::path folder = dir.path() / "target";
    fs::create_directory(folder);

    // A file size limit makes the write fail after the first part has been written.
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // By default this signal ends the process; ignored, it lets the write return an error that the
    // copy can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit drops, to 1 MiB against a 4 MiB source; the hard limit stays, so the old
    // value can be restored.
    small.rlim_cur = 1 << 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(saved_copy::copy_into(source, folder, "big.bin"), std::exception);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);

    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(saved_copy::copy_into(source, folder, "big.bin"), folder / "big.bin");
    EXPECT_EQ(fs::file_size(folder / "big.bin"), fs::file_size(source));
}
