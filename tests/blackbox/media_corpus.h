#pragma once
// The media corpus that scripts/make_media_corpus.sh makes: photos and videos in the forms
// cameras, phones and tools write, and its manifest of what the library should make of each.
// Made once into the test data folder and reused by later runs.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkmoor::test_support {

struct CorpusFile {
    std::string file;        // name under media/
    std::string type;        // "image" or "video"
    std::string status;      // "indexed" or "error"
    std::string error_code;  // "" unless status is "error"
    std::string taken_at;    // "" when the file is not read
    std::optional<int> width, height;
    std::string playback;  // "copy", "original", "either", or "" for none
    std::string what;
};

// OUTDIR of the corpus, made (or found complete) by the script. LARKMOOR_CORPUS_HEVC_SECONDS gives
// the phone clip another length (the benchmark's 90 s), in a folder of its own.
inline std::filesystem::path ensure_media_corpus() {
    const char* seconds = std::getenv("LARKMOOR_CORPUS_HEVC_SECONDS");
    const std::string length = seconds && *seconds ? seconds : "";
    const std::filesystem::path dir =
        std::filesystem::path(LARKMOOR_TEST_DATA_DIR) / (length.empty() ? "corpus" : "corpus-hevc" + length + "s");
    const std::filesystem::path script = std::filesystem::path(LARKMOOR_SOURCE_DIR) / "scripts" / "make_media_corpus.sh";
    process::Command command = {"bash", script.string()};
    if (!length.empty()) command.insert(command.end(), {"--hevc-seconds", length});
    command.push_back(dir.string());
    process::Options options;
    options.timeout = std::chrono::minutes(30);
    const auto result = process::run(command, options);
    if (result.exit_code != 0) throw std::runtime_error("make_media_corpus.sh failed: " + result.stderr_text);
    return dir;
}

inline std::vector<CorpusFile> read_corpus_manifest(const std::filesystem::path& dir) {
    std::ifstream in(dir / "corpus.tsv");
    if (!in) throw std::runtime_error("no manifest in " + dir.string());
    auto field = [](const std::string& text) { return text == "-" ? std::string() : text; };
    auto number = [](const std::string& text) { return text == "-" ? std::nullopt : std::optional<int>(std::stoi(text)); };
    std::vector<CorpusFile> files;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string cell; std::getline(s, cell, '\t');) cells.push_back(cell);
        if (cells.size() != 9) throw std::runtime_error("manifest line of " + std::to_string(cells.size()) + " fields: " + line);
        files.push_back({cells[0], cells[1], cells[2], field(cells[3]), field(cells[4]), number(cells[5]),
                         number(cells[6]), field(cells[7]), cells[8]});
    }
    return files;
}

}  // namespace larkmoor::test_support
