// The media corpus through the built program: every photo and video in the forms cameras, phones
// and tools write is indexed (or fails for a reason that is its own), every video is found by a
// search, sizes and dates are what ffprobe and exiftool read, and playback copies play in a web
// view (H.264/AAC, even sides, square pixels, progressive, at most 1080p) without eating the disk.
#include "blackbox/library_support.h"
#include "blackbox/media_corpus.h"
#include "platform/process.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

std::string run_tool(const process::Command& command) {
    process::Options options;
    options.timeout = std::chrono::minutes(2);
    options.env = std::map<std::string, std::string>{{"TZ", "UTC"}};
    const auto result = process::run(command, options);
    if (result.exit_code != 0) throw std::runtime_error(process::format_command(command) + ": " + result.stderr_text);
    return result.stdout_text;
}

// ffprobe's view of a file: its streams and format as JSON.
Json probe(const fs::path& file) {
    return Json::parse(run_tool({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()}));
}

Json first_stream(const Json& probed, const std::string& type) {
    for (const auto& s : probed["streams"]) {
        if (s.value("codec_type", "") != type) continue;
        if (s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1) continue;
        return s;
    }
    return nullptr;
}

// A sample aspect ratio "N:D" as a number; 1 when the stream does not say ("0:1", absent).
double ratio_of(const Json& stream, const char* key) {
    const std::string text = stream.value(key, "");
    const auto colon = text.find(':');
    if (colon == std::string::npos) return 1.0;
    const double n = std::stod(text.substr(0, colon)), d = std::stod(text.substr(colon + 1));
    return n > 0 && d > 0 ? n / d : 1.0;
}

struct Size {
    int width = 0, height = 0;
};

// The picture of a video as a viewer sees it: square pixels.
Size shown_size(const Json& video) {
    const int w = video["width"], h = video["height"];
    return {static_cast<int>(std::lround(w * ratio_of(video, "sample_aspect_ratio"))), h};
}

// The size of a picture given as bytes (a thumbnail, a converted HEIC), as ffprobe reads it.
Size picture_size(const std::string& bytes, const fs::path& scratch) {
    const fs::path file = scratch / "picture.jpg";
    write_text(file, bytes);
    const Json stream = first_stream(probe(file), "video");
    return {stream["width"], stream["height"]};
}

// Whether `size` has the shape of `reference`, give or take a pixel of rounding on each side.
bool same_shape(Size size, Size reference) {
    const double slack = reference.width + reference.height;
    return std::abs(static_cast<double>(size.width) * reference.height - static_cast<double>(size.height) * reference.width) <=
           slack;
}

// What exiftool reads of the photos: the date taken as the program should show it (the wall clock
// exiftool reads, with OffsetTimeOriginal or the offset written inside the date), or nothing
// when the date cannot be (year before 1800, a month or day 0), and the size.
struct ExifFacts {
    std::optional<std::string> taken_at;
    Size size;
};

std::map<std::string, ExifFacts> read_exif(const std::vector<fs::path>& files) {
    process::Command shown = {"exiftool", "-j", "-d", "%Y-%m-%dT%H:%M:%S", "-DateTimeOriginal",
                              "-OffsetTimeOriginal", "-ImageWidth", "-ImageHeight"};
    process::Command raw = {"exiftool", "-j", "-n", "-DateTimeOriginal"};
    for (const auto& f : files) {
        shown.push_back(f.string());
        raw.push_back(f.string());
    }
    std::map<std::string, std::string> raw_dates;
    for (const auto& r : Json::parse(run_tool(raw))) {
        raw_dates[fs::path(r["SourceFile"].get<std::string>()).filename().string()] = r.value("DateTimeOriginal", "");
    }
    static const std::regex fields(R"(^(\d{4})[:-](\d\d)[:-](\d\d)[ T](\d\d):(\d\d)(?::(\d\d))?(?:\.\d+)?([+-]\d\d:\d\d|Z)?$)");
    std::map<std::string, ExifFacts> out;
    for (const auto& r : Json::parse(run_tool(shown))) {
        const std::string name = fs::path(r["SourceFile"].get<std::string>()).filename().string();
        ExifFacts facts;
        facts.size = {r.value("ImageWidth", 0), r.value("ImageHeight", 0)};
        std::smatch m;
        const std::string& written = raw_dates[name];
        if (std::regex_match(written, m, fields)) {
            const int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
            if (year >= 1800 && month >= 1 && month <= 12 && day >= 1 && day <= 31) {
                std::string offset = r.value("OffsetTimeOriginal", std::string(m[7]));
                facts.taken_at = r["DateTimeOriginal"].get<std::string>() + offset;
            }
        }
        out[name] = facts;
    }
    return out;
}

// The file's modification time as the program shows it when it runs in UTC.
std::string modification_time(const fs::path& file) {
    const auto at = std::chrono::file_clock::to_sys(fs::last_write_time(file));
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return text;
}

// A video's date: the container's creation_time (else the video stream's) in UTC.
std::optional<std::string> creation_time(const Json& probed, const Json& video) {
    for (const Json* holder : {&probed["format"], &video}) {
        if (holder->contains("tags") && (*holder)["tags"].contains("creation_time")) {
            return (*holder)["tags"]["creation_time"].get<std::string>().substr(0, 19) + "Z";
        }
    }
    return std::nullopt;
}

std::int64_t served_size(httplib::Client& client, std::int64_t id) {
    auto r = client.Get(("/api/files/media/" + std::to_string(id)).c_str(), {{"Range", "bytes=0-0"}});
    if (!r || r->status != 206) return -1;
    const std::string range = r->get_header_value("Content-Range");
    return std::stoll(range.substr(range.find('/') + 1));
}

bool copy_in_progress(const Json& media) {
    const Json status = media.value("playback_status", Json());
    return status == "waiting" || status == "building";
}

}  // namespace

TEST(MediaCorpus, EveryFileIndexedSearchableDatedAndPlayable) {
    SKIP_WITHOUT_MODELS();
    const fs::path corpus = ensure_media_corpus();
    const auto manifest = read_corpus_manifest(corpus);
    const fs::path media_dir = corpus / "media";
    TempDir scratch;

    std::vector<fs::path> photos;
    for (const auto& f : manifest) {
        if (f.type == "image") photos.push_back(media_dir / f.file);
    }
    auto exif = read_exif(photos);

    HomeWithModels home;
    RunningApp app(home.dir.path(), {{"TZ", "UTC"}});
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    const Json started = post_json(client, "/api/media/import/folder", {{"folder", media_dir.string()}});
    ASSERT_TRUE(started["success"].get<bool>()) << started.dump();
    const Json job = wait_for_job(client, started["data"]["job_id"]);
    ASSERT_EQ(job["files_added"], manifest.size()) << job.dump();
    Database db(database_file(app.data_dir()));
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }, std::chrono::seconds(600)));
    // Search does not wait for playback: copies may still be on their way once everything is indexed.
    std::map<std::string, Json> by_name;
    ASSERT_TRUE(wait_for(
        [&] {
            by_name.clear();
            const Json list = json_of(client.Get("/api/media?page_size=100"))["data"]["list"];
            for (const auto& m : list) {
                if (copy_in_progress(m)) return false;
                by_name[m["filename"].get<std::string>()] = m;
            }
            return true;
        },
        std::chrono::seconds(600)));
    ASSERT_EQ(by_name.size(), manifest.size());

    // One file at a time, so that a file that stops early leaves the others to be looked at.
    auto check = [&](const CorpusFile& expected) {
        const fs::path file = media_dir / expected.file;
        ASSERT_TRUE(by_name.count(expected.file));
        const Json& media = by_name[expected.file];
        const std::int64_t id = media["id"];

        // Indexed, or failed for its own reason.
        EXPECT_EQ(media["status"], expected.status) << media.value("error_code", Json()) << ": "
                                                    << media.value("error_message", Json());
        if (expected.status == "error") {
            EXPECT_EQ(media["error_code"], expected.error_code);
            EXPECT_FALSE(fs::exists(app.data_dir() / "frames" / std::to_string(id))) << "frames left behind";
            return;
        }

        // Sizes and dates: what the tools read, which the manifest says as well.
        std::optional<std::string> tool_date;
        Size tool_size;
        Json probed, video;
        if (expected.type == "image") {
            tool_date = exif[expected.file].taken_at;
            tool_size = exif[expected.file].size;
        } else {
            probed = probe(file);
            video = first_stream(probed, "video");
            ASSERT_FALSE(video.is_null());
            tool_date = creation_time(probed, video);
            tool_size = shown_size(video);
        }
        EXPECT_EQ(tool_date.value_or(modification_time(file)), expected.taken_at) << "the manifest disagrees with the tools";
        EXPECT_EQ(tool_size.width, expected.width.value_or(-1)) << "the manifest disagrees with the tools";
        EXPECT_EQ(tool_size.height, expected.height.value_or(-1)) << "the manifest disagrees with the tools";
        EXPECT_EQ(media["taken_at"], expected.taken_at);
        EXPECT_EQ(media["width"], tool_size.width);
        EXPECT_EQ(media["height"], tool_size.height);

        // The thumbnail has the shape of the picture as shown.
        auto thumb = client.Get(("/api/files/thumb/" + std::to_string(id)).c_str());
        ASSERT_TRUE(thumb);
        ASSERT_EQ(thumb->status, 200);
        const Size thumb_size = picture_size(thumb->body, scratch.path());
        EXPECT_TRUE(same_shape(thumb_size, tool_size)) << "thumbnail " << thumb_size.width << "x" << thumb_size.height;

        if (expected.type == "image") {
            if (file.extension() == ".heic") {
                // Converted once and answered like every other file, so a browser keeps it.
                auto full = client.Get(("/api/files/media/" + std::to_string(id)).c_str());
                ASSERT_TRUE(full);
                ASSERT_EQ(full->status, 200);
                EXPECT_EQ(full->get_header_value("Content-Type"), "image/jpeg");
                const Size full_size = picture_size(full->body, scratch.path());
                EXPECT_EQ(full_size.width, tool_size.width);
                EXPECT_EQ(full_size.height, tool_size.height);
                for (const char* header : {"ETag", "Last-Modified", "Cache-Control"}) {
                    EXPECT_TRUE(full->has_header(header)) << header;
                }
                auto again = client.Get(("/api/files/media/" + std::to_string(id)).c_str(),
                                        {{"If-None-Match", full->get_header_value("ETag")}});
                ASSERT_TRUE(again);
                EXPECT_EQ(again->status, 304);
            }
            return;
        }

        // Searchable: a search inside the video returns a moment of it; a clip under a second
        // keeps its first frame.
        const double duration = std::stod(probed["format"]["duration"].get<std::string>());
        EXPECT_NEAR(media["duration"].is_number() ? media["duration"].get<double>() : -1.0, duration, 0.01);
        EXPECT_GE(media["frames_indexed"].get<int>(), 1);
        const Json moments = json_of(client.Get(("/api/search?q=red&media_id=" + std::to_string(id)).c_str()))["data"]["results"];
        ASSERT_FALSE(moments.empty()) << "not found by search";
        EXPECT_EQ(moments[0]["media_id"], id);
        EXPECT_FALSE(moments[0]["timestamp_sec"].is_null());
        if (duration < 1.0) {
            EXPECT_EQ(moments[0]["timestamp_sec"], 0.0);
        }
        // Frames are pictures as shown: the display aspect applied.
        const fs::path frame = moments[0]["frame_path"].get<std::string>();
        std::ifstream frame_in(frame, std::ios::binary);
        const Size frame_size = picture_size(std::string((std::istreambuf_iterator<char>(frame_in)), {}), scratch.path());
        EXPECT_TRUE(same_shape(frame_size, tool_size)) << "frame " << frame_size.width << "x" << frame_size.height;
        EXPECT_FALSE(fs::exists(app.data_dir() / "frames" / std::to_string(id) / "_raw"));

        // Playback: the original where it plays, else a copy that does.
        const Json detail = json_of(client.Get(("/api/media/" + std::to_string(id)).c_str()))["data"];
        EXPECT_EQ(detail.value("playback_status", Json()), media.value("playback_status", Json()));
        const Json playback = media.value("playback_status", Json());
        if (expected.playback == "either") {
            EXPECT_TRUE(playback == "copy" || playback == "original") << playback;
        } else {
            EXPECT_EQ(playback, expected.playback);
        }
        EXPECT_TRUE(media.value("playback_error_code", Json()).is_null()) << media.value("playback_error_code", Json());
        EXPECT_TRUE(media.value("playback_error_message", Json()).is_null());
        const fs::path copy = app.data_dir() / "proxies" / (std::to_string(id) + ".mp4");
        if (playback != "copy") {
            EXPECT_FALSE(fs::exists(copy));
            EXPECT_EQ(served_size(client, id), static_cast<std::int64_t>(fs::file_size(file)));
            return;
        }
        ASSERT_TRUE(fs::exists(copy));
        // For the table of copy sizes (--gtest_output=xml shows it).
        ::testing::Test::RecordProperty("copy_size_ratio." + expected.file,
                                        std::to_string(static_cast<double>(fs::file_size(copy)) / fs::file_size(file)));
        EXPECT_EQ(served_size(client, id), static_cast<std::int64_t>(fs::file_size(copy)));
        const Json copied = probe(copy);
        const Json copy_video = first_stream(copied, "video");
        ASSERT_FALSE(copy_video.is_null());
        EXPECT_EQ(copy_video["codec_name"], "h264");
        EXPECT_EQ(copy_video["pix_fmt"], "yuv420p");
        const int w = copy_video["width"], h = copy_video["height"];
        EXPECT_EQ(w % 2, 0) << w;
        EXPECT_EQ(h % 2, 0) << h;
        EXPECT_LE(std::max(w, h), 1920);
        EXPECT_DOUBLE_EQ(ratio_of(copy_video, "sample_aspect_ratio"), 1.0);
        EXPECT_TRUE(same_shape({w, h}, tool_size)) << "copy " << w << "x" << h;
        const std::string fields = copy_video.value("field_order", "progressive");
        EXPECT_TRUE(fields == "progressive" || fields == "unknown") << fields;
        if (!first_stream(probed, "audio").is_null()) {
            const Json copy_audio = first_stream(copied, "audio");
            ASSERT_FALSE(copy_audio.is_null()) << "the copy lost the sound";
            EXPECT_EQ(copy_audio["codec_name"], "aac");
        }
        if (video["codec_name"] == "hevc" && tool_size.width == 1920) {
            EXPECT_LE(fs::file_size(copy), fs::file_size(file) * 3 / 2)
                << "a phone clip's copy within 1.5 times the original";
        }
    };
    for (const auto& expected : manifest) {
        SCOPED_TRACE(expected.file + " (" + expected.what + ")");
        check(expected);
    }
    EXPECT_EQ(app.stop(), 0);
}
