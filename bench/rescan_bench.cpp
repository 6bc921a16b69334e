// A rescan of a library folder whose files are all unchanged, against the floor of any rescan: a
// plain walk of the same tree that looks at every file (the same directory listing and stat the
// rescan uses), in the same run, rounds alternating, on a warm file-system cache. The rescan adds
// reading the folder's rows and comparing; the target is at most 1.5 times the walk.
//
// usage: rescan_bench [FILES [ROUNDS]]   (default 100000 and 7)
#include "bench_home.h"

#include "app/core_configuration.h"
#include "dao/library_folder_dao.h"
#include "db/engine.h"
#include "db/schema.h"
#include "importer/tree_walk.h"
#include "library/folder_rescan.h"
#include "platform/directory_listing.h"
#include "platform/file_identity.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
// With the default 100000 files this gives 500 folders, album0 to album499.
constexpr int kFilesPerFolder = 200;

// Sorts its own copy, so the caller's samples keep their round order. The list must hold at least
// one value. Seven samples give the fourth smallest; an even count gives the upper of the two
// middle values, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// FILES one-byte pictures in folders of 200, each registered as an indexed media with its file's
// state, as an import leaves them.
void build_library(const fs::path& root, long files) {
    auto conn = larkmoor::db::connect();
    // One transaction holds all the inserts, which spares a commit per row.
    conn->execute("BEGIN");
    for (long i = 0; i < files; ++i) {
        const fs::path dir = root / ("album" + std::to_string(i / kFilesPerFolder));
        // Only the first file of each group makes the folder: i = 200 makes album1 just before
        // photo200.jpg is written, and i = 0 makes the root along with album0.
        if (i % kFilesPerFolder == 0) fs::create_directories(dir);
        const fs::path file = dir / ("photo" + std::to_string(i) + ".jpg");
        // The temporary stream closes at the end of this statement, so the byte is on file before
        // the identity below is read. A stream still open could leave size 0 in the row, and the
        // file would later look changed.
        std::ofstream(file, std::ios::binary) << 'x';
        const auto identity = larkmoor::regular_file_identity(file);
        if (!identity) throw std::runtime_error("cannot look at " + file.string());
        conn->execute(
            "INSERT INTO media_files (filename, original_filename, file_type, file_path, source_path, file_size, "
            "file_mtime_ns, file_device, file_inode, status, created_at, updated_at) VALUES (:name, :name, 'image', "
            ":path, :path, :size, :mtime, :device, :inode, 'indexed', '2025-01-01 10:00:00', '2025-01-01 10:00:00')",
            {{"name", file.filename().string()},
             {"path", file.string()},
             {"size", identity->size},
             {"mtime", identity->modified_ns},
             {"device", static_cast<std::int64_t>(identity->device)},
             {"inode", static_cast<std::int64_t>(identity->inode)}});
    }
    conn->execute("COMMIT");
    // This is the same path string that main later passes to rescan_folder.
    larkmoor::dao::add_library_folder(root.string());
}

// Returns how many files gave an identity. A file that gives none is left out and errors of the
// walk are swallowed, so a failure shows up only as a low count, which main compares with the
// number of files made.
long plain_walk(const std::string& root) {
    long seen = 0;
    larkmoor::importer::walk_tree(
        root,
        [&](const std::string& dir, std::vector<std::string>&, const std::vector<std::string>& files) {
            for (const auto& name : files) {
                if (larkmoor::regular_file_identity(larkmoor::directory_listing::join(dir, name))) ++seen;
            }
        },
        [](const std::exception&) {});
    return seen;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const auto counts = larkmoor::bench::count_arguments(argc, argv);
        const long files = counts.size() > 0 ? counts[0] : 100000;
        const int rounds = counts.size() > 1 ? static_cast<int>(counts[1]) : 7;
        larkmoor::bench::TempFolder scratch("larkmoor-rescan-bench");
        fs::create_directories(scratch.path() / "home" / ".larkmoor");
        ::setenv("HOME", (scratch.path() / "home").c_str(), 1);
        ::setenv("LOG_LEVEL", "WARNING", 1);
        larkmoor::config::core_configure();
        // The tables must exist before build_library inserts into them.
        larkmoor::db::_run_schema();
        const fs::path library = scratch.path() / "library";
        std::fprintf(stderr, "making %ld files and their media rows...\n", files);
        build_library(library, files);

        std::vector<double> walk_s, rescan_s, walk_cpu, rescan_cpu;
        // The loop runs one round more than asked: the default 7 makes eight passes and keeps
        // seven.
        for (int round = 0; round <= rounds; ++round) {  // round 0 warms the caches
            long walked = 0;
            larkmoor::library::RescanOutcome outcome;
            const auto walk = larkmoor::bench::measure_span([&] { walked = plain_walk(library.string()); });
            const auto rescan = larkmoor::bench::measure_span([&] { outcome = larkmoor::library::rescan_folder(library.string()); });
            // A walk that missed files would be too cheap a floor and would make the ratio look
            // worse than it is.
            if (walked != files) throw std::runtime_error("the walk saw " + std::to_string(walked) + " files");
            // Any difference found means the rescan did more than compare, so its time would not
            // be that of an unchanged folder.
            if (!outcome.online || outcome.added || outcome.changed || outcome.missing || outcome.returned || outcome.moved) {
                throw std::runtime_error("the rescan of an unchanged folder changed something");
            }
            // Skipped only after both checks, so the warming round must also give right results.
            if (round == 0) continue;
            walk_s.push_back(walk.wall);
            rescan_s.push_back(rescan.wall);
            walk_cpu.push_back(walk.cpu);
            rescan_cpu.push_back(rescan.cpu);
        }
        // If the call fails, the report shows a load of 0.00.
        double load[1] = {0};
        (void)::getloadavg(load, 1);
        // Wall time decides, as a ratio of the two medians: 30 ms against 20 ms gives 1.50, which
        // still meets the target.
        const double ratio = median(rescan_s) / median(walk_s);
        std::printf("\nRescan of %ld unchanged files, median of %d rounds, load average %.2f\n", files, rounds, load[0]);
        std::printf("  plain walk with stat: %8.1f ms wall %8.1f ms cpu\n", median(walk_s) * 1000, median(walk_cpu) * 1000);
        std::printf("  rescan:               %8.1f ms wall %8.1f ms cpu\n", median(rescan_s) * 1000, median(rescan_cpu) * 1000);
        std::printf("  rescan / walk: %.2fx (target <= 1.5x) %s\n", ratio, ratio <= 1.5 ? "ok" : "OVER TARGET");
        // Missing the target changes only the printed word; the exit code is 1 only when an
        // exception ends the run.
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rescan_bench: %s\n", e.what());
        return 1;
    }
}
