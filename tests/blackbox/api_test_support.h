#pragma once
// Shared by the black-box tests of the library, deletion and settings endpoints: media rows and
// vectors written straight into the program's database, stand-in desktop tools on PATH, and a
// look at the program's child processes.
#include "blackbox/library_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace larkmoor::test_support {

inline std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

inline std::string sql_text_or_null(const std::optional<std::string>& text) {
    return text ? sql_text(*text) : "NULL";
}

struct StoredMedia {
    std::optional<std::int64_t> id{};  // chosen by the database when absent
    std::string filename = "m.jpg";
    std::string file_type = "image";
    std::string file_path{};  // "/nonexistent/<filename>" when empty
    std::string status = "indexed";
    std::string created_at = "2024-01-01 00:00:00";
    std::optional<std::string> error_code{};
    std::string error_message{};
    std::int64_t frames_total = 0;
    std::int64_t frames_extracted = 0;
    std::int64_t frames_indexed = 0;
    std::int64_t transcode_progress = -1;
};

// Inserts the row as an earlier import would have left it; returns its id.
inline std::int64_t insert_media(Database& db, StoredMedia m) {
    if (m.file_path.empty()) m.file_path = "/nonexistent/" + m.filename;
    std::ostringstream sql;
    sql << "INSERT INTO media_files (" << (m.id ? "id, " : "")
        << "filename, original_filename, file_type, file_path, source_path, file_size, status, error_code, "
           "error_message, frames_total, frames_extracted, frames_indexed, transcode_progress, created_at, "
           "updated_at) VALUES ("
        << (m.id ? std::to_string(*m.id) + ", " : "") << sql_text(m.filename) << ", " << sql_text(m.filename) << ", "
        << sql_text(m.file_type) << ", " << sql_text(m.file_path) << ", " << sql_text(m.file_path) << ", 100, "
        << sql_text(m.status) << ", " << sql_text_or_null(m.error_code) << ", " << sql_text(m.error_message) << ", "
        << m.frames_total << ", " << m.frames_extracted << ", " << m.frames_indexed << ", " << m.transcode_progress
        << ", " << sql_text(m.created_at) << ", " << sql_text(m.created_at) << ")";
    db.execute(sql.str());
    return std::stoll(*db.rows("SELECT id FROM media_files WHERE file_path = " + sql_text(m.file_path))[0]["id"]);
}

// A stored vector of a media: position 0 with no timestamp for an image, 1.. for video frames.
inline void insert_embedding(Database& db, std::int64_t media_id, std::int64_t position,
                             std::optional<double> timestamp_sec, std::optional<std::string> frame_path) {
    db.execute("INSERT INTO frame_embeddings (id, media_file_id, timestamp_sec, frame_path, embedding) VALUES (" +
               std::to_string(media_id * 10000000 + position) + ", " + std::to_string(media_id) + ", " +
               (timestamp_sec ? std::to_string(*timestamp_sec) : "NULL") + ", " + sql_text_or_null(frame_path) +
               ", zeroblob(2048))");
}

inline std::int64_t embeddings_of(Database& db, std::int64_t media_id) {
    return db.count("SELECT COUNT(*) FROM frame_embeddings WHERE media_file_id = " + std::to_string(media_id));
}

inline bool row_exists(Database& db, std::int64_t media_id) {
    return db.count("SELECT COUNT(*) FROM media_files WHERE id = " + std::to_string(media_id)) == 1;
}

inline std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void write_script(const fs::path& file, const std::string& body) {
    write_text(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// PATH with `dir` searched first.
inline std::string path_with(const fs::path& dir) {
    const char* path = std::getenv("PATH");
    return dir.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// A stand-in ffprobe that holds the indexing worker on a video until release(), so that the
// state of a busy worker can be looked at without racing it. It answers the start-up's version
// check at once, and gives up by itself after a minute.
class BlockedProbe {
public:
    explicit BlockedProbe(const fs::path& dir) : bin_(dir / "probe-bin"), marker_(dir / "probe-release") {
        write_script(bin_ / "ffprobe",
                     "if [ \"$1\" = \"-version\" ]; then echo 'ffprobe version held-for-tests'; exit 0; fi\n"
                     "i=0\n"
                     "while [ ! -e " + sh_quote(marker_.string()) + " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                     "exit 1\n");
    }
    ~BlockedProbe() { release(); }
    BlockedProbe(const BlockedProbe&) = delete;
    BlockedProbe& operator=(const BlockedProbe&) = delete;

    std::map<std::string, std::string> env() const { return {{"PATH", path_with(bin_)}}; }
    void release() { write_text(marker_, ""); }

private:
    fs::path bin_;
    fs::path marker_;
};

// A stand-in xdg-open that records each call's arguments, NUL-separated, one call after another.
struct RecordingOpener {
    fs::path bin;
    fs::path calls;
    explicit RecordingOpener(const fs::path& dir) : bin(dir / "opener-bin"), calls(dir / "opener-calls") {
        write_script(bin / "xdg-open", "printf '%s\\0' \"$#\" \"$@\" >> " + sh_quote(calls.string()) + "\n");
    }
    // Every call as its list of arguments.
    std::vector<std::vector<std::string>> recorded() const {
        std::ifstream in(calls, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> fields;
        for (std::size_t start = 0; start < text.size();) {
            const auto end = text.find('\0', start);
            fields.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        std::vector<std::vector<std::string>> out;
        for (std::size_t i = 0; i < fields.size();) {
            const auto count = static_cast<std::size_t>(std::stoul(fields[i]));
            out.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i + 1),
                             fields.begin() + static_cast<std::ptrdiff_t>(i + 1 + count));
            i += 1 + count;
        }
        return out;
    }
};

struct ChildProcess {
    int pid = 0;
    std::string name;   // as the kernel keeps it: at most 15 characters
    std::string state;  // "R", "S", "Z", ...
};

// The child processes of `pid`, from /proc.
inline std::vector<ChildProcess> child_processes(int pid) {
    std::vector<ChildProcess> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        ChildProcess child;
        int parent = 0;
        rest >> child.state >> parent;
        if (parent != pid) continue;
        child.pid = std::stoi(id);
        child.name = stat.substr(open + 1, close - open - 1);
        found.push_back(std::move(child));
    }
    return found;
}

// Child processes of `pid` that have ended and were never waited for.
inline int zombie_children(int pid) {
    int zombies = 0;
    for (const auto& child : child_processes(pid)) zombies += child.state == "Z" ? 1 : 0;
    return zombies;
}

inline Json get_json(httplib::Client& client, const std::string& path) { return json_of(client.Get(path.c_str())); }

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::is_directory(dir)) return names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace larkmoor::test_support
