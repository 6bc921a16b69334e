// The image road through the built program: import a folder, watch it index, search it, and
// fetch the pictures; then the same library after a crash.
#include "blackbox/library_support.h"
#include "platform/process.h"
#include "support/running_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

// A HOME with the test models and a private temporary directory for the program.
struct Home {
    // Declared before `tmp`, whose initialiser reads `dir.path()`. Members are initialised in
    // declaration order, so swapping the two would read an unconstructed object.
    TempDir dir;
    fs::path tmp = dir.path() / "tmp";
    // The directory has to exist before the program is started with `TMPDIR` pointing at it, and
    // before `tmp_empty` iterates over it, because `fs::directory_iterator` throws on a missing
    // path.
    Home() {
        install_test_models(dir.path());
        fs::create_directories(tmp);
    }
    // Works on its own copy of `extra`, so the caller's map is unchanged. `TMPDIR` is set last and
    // replaces a value passed in under that name, which keeps `tmp_empty` looking at the directory
    // the program was given.
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
        extra["TMPDIR"] = tmp.string();
        return extra;
    }
    // Each leftover entry is reported as a test failure of its own, so the output names the file
    // and not just a false result. Only the top level is listed, but a leftover directory counts
    // as an entry too.
    bool tmp_empty() const {
        for (auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << e.path();
        return fs::is_empty(tmp);
    }
};

// The query string goes into the URL as given, so callers must encode it themselves: a space is
// written as `%20` or `+`.
Json search(httplib::Client& client, const std::string& query_string) {
    return json_of(client.Get(("/api/search?" + query_string).c_str()));
}

// Sends `content` as a single multipart part named "file". `query` is appended directly to the
// path and so must bring its own "?". The declared type is the same generic one for every upload,
// which leaves the filename as the only hint of the format.
httplib::Result upload(httplib::Client& client, const std::string& filename, const std::string& content,
                       const std::string& query = "") {
    httplib::MultipartFormDataItems items = {{"file", content, filename, "application/octet-stream"}};
    return client.Post(("/api/search/by-image" + query).c_str(), items);
}

// Reads in binary mode so that the bytes can be compared with a response body. A file that cannot
// be opened gives an empty string, not an error.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Follows one library from import to search. The scan only registers files and indexing goes on
// after the job has completed, so the test waits twice: for the job, then for the rows to settle.
// Later steps build on the same eight rows, and the last one alters a row by hand, so it has to
// stay at the end.
TEST(ImageRoad, ImportIndexAndSearchAFolder) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    const fs::path root = library.path() / "Photos";
    write_jpeg(root / "red.jpg", 64, 48, {255, 0, 0});
    write_jpeg(root / "trip" / "GREEN.JPG", 80, 60, {0, 255, 0});
    write_jpeg(root / "trip" / "day2" / "blue.jpeg", 60, 80, {0, 0, 255});
    write_jpeg(root / "windows" / "cyan.PNG", 50, 50, {0, 255, 255});  // only "Windows" is skipped
    write_jpeg(root / ".magenta.jpg", 50, 50, {255, 0, 255});           // hidden files count
    write_jpeg(root / "x.png" / "white.jpg", 50, 50, {255, 255, 255});  // a directory with a media name
    // This file and notes.jpg have a supported extension, so the scan takes them and they fail
    // only when indexed, each with its own error code. readme.txt is turned away by its extension
    // and gets no row.
    write_text(root / "empty.jpg", "");
    write_text(root / "notes.jpg", "not a picture at all");
    write_text(root / "readme.txt", "unsupported");
    for (const char* skipped : {".hidden", "node_modules", "Windows", ".git", "trip/__pycache__", "trip/.cache"}) {
        // One picture in each of the six directories to be skipped. If the scan entered one of
        // them, `files_found` below would rise above 8.
        write_jpeg(root / skipped / "yellow.jpg", 40, 40, {255, 255, 0});
    }

    RunningApp app(home.dir.path(), home.env());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();

    // The path is sent with blanks around it; the job must report it without them, as the
    // `folder_path` check below shows.
    auto started = post_json(client, "/api/media/import/folder", {{"folder", "  " + root.string() + " "}});
    ASSERT_TRUE(started["success"]) << started;
    EXPECT_EQ(started["message"], "Import started");
    auto job = wait_for_job(client, started["data"]["job_id"]);
    EXPECT_EQ(job["status"], "completed");
    EXPECT_EQ(job["folder_path"], root.string());
    EXPECT_EQ(job["source_type"], "folder");
    // Eight is the six coloured pictures plus empty.jpg and notes.jpg.
    EXPECT_EQ(job["files_found"], 8);
    EXPECT_EQ(job["files_added"], 8);
    EXPECT_EQ(job["files_skipped"], 0);

    // A second connection to the database the program is using, so the rows are seen as the
    // program stores them and not only through its answers.
    Database db(database_file(app.data_dir()));
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }));
    auto rows = rows_by_name(db);
    ASSERT_EQ(rows.size(), 8u);
    for (const char* name : {"red.jpg", "GREEN.JPG", "blue.jpeg", "cyan.PNG", ".magenta.jpg", "white.jpg"}) {
        EXPECT_EQ(rows[name]["status"], "indexed") << name << ": " << rows[name]["error_message"].value_or("");
        EXPECT_EQ(rows[name]["error_code"], std::nullopt) << name;
    }
    EXPECT_EQ(rows["red.jpg"]["file_path"], (root / "red.jpg").string());
    EXPECT_EQ(rows["red.jpg"]["source_path"], (root / "red.jpg").string());
    EXPECT_EQ(rows["red.jpg"]["import_job_id"], job["id"].get<std::string>());
    EXPECT_EQ(rows["empty.jpg"]["status"], "error");
    EXPECT_EQ(rows["empty.jpg"]["error_code"], "SOURCE_EMPTY");
    EXPECT_EQ(rows["empty.jpg"]["error_message"], "File is empty: " + (root / "empty.jpg").string());
    EXPECT_EQ(rows["notes.jpg"]["error_code"], "IMAGE_DECODE_FAILED");
    EXPECT_EQ(rows["notes.jpg"]["error_message"].value_or("").rfind("Could not read image: ", 0), 0u);
    // Two of the eight rows ended in error and have no vector, which leaves six.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings"), 6);
    // For a picture the vector's id is the media id times 10000000, so media file 3 has vector
    // 30000000. It has no timestamp but does have a frame path. The query counts rows that break
    // one of these rules, hence the expected 0.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings WHERE timestamp_sec IS NOT NULL OR "
                       "id != media_file_id * 10000000 OR frame_path IS NULL"),
              0);

    // A second scan knows every file; a file list mixes a directory, a missing file, an
    // unsupported name and a known file.
    auto rescan = wait_for_job(
        client, post_json(client, "/api/media/import/folder", {{"folder", root.string()}})["data"]["job_id"]);
    EXPECT_EQ(rescan["files_found"], 8);
    EXPECT_EQ(rescan["files_added"], 0);
    EXPECT_EQ(rescan["files_skipped"], 8);
    // The file list's job takes only the known file; the answer names every entry it skipped.
    const Json list_answer = post_json(client, "/api/media/import/files",
                                       {{"paths", {(root / "x.png").string(), (root / "missing.jpg").string(),
                                                   (root / "readme.txt").string(), (root / "trip/../red.jpg").string(), 7}}});
    std::vector<std::string> reasons;
    for (const auto& entry : list_answer["data"]["skipped"]) reasons.push_back(entry["reason"]);
    EXPECT_EQ(reasons, (std::vector<std::string>{"not_a_file", "missing", "unsupported", "already_known", "missing"}));
    auto list_job = wait_for_job(client, list_answer["data"]["job_id"]);
    EXPECT_EQ(list_job["status"], "completed");
    EXPECT_EQ(list_job["source_type"], "files");
    EXPECT_EQ(list_job["folder_path"], nullptr);
    EXPECT_EQ(list_job["files_found"], 1);
    EXPECT_EQ(list_job["files_added"], 0);
    EXPECT_EQ(list_job["files_skipped"], 1);
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }));
    // `rows` is a snapshot, so it has to be read again to show what the second scan and the file
    // list did.
    rows = rows_by_name(db);
    EXPECT_EQ(rows.count("x.png"), 0u);

    // Text search: the matching colour first, scores with at most four decimals.
    for (const auto& [word, name] : std::vector<std::pair<std::string, std::string>>{
             {"red", "red.jpg"}, {"a+photo+of+green", "GREEN.JPG"}, {"blue", "blue.jpeg"}}) {
        auto answer = search(client, "q=" + word);
        ASSERT_TRUE(answer["success"]) << answer;
        auto results = answer["data"]["results"];
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results[0]["original_filename"], name) << word;
        EXPECT_EQ(answer["data"]["total"], results.size());
        EXPECT_EQ(results.size(), 6u);  // indexed pictures only
        for (auto& r : results) {
            // A score of 0.2731 scales to 2731 and passes, while 0.27314 scales to 2731.4 and
            // fails. The tolerance is there because most decimal fractions have no exact binary
            // form.
            double scaled = r["score"].get<double>() * 10000.0;
            EXPECT_NEAR(scaled, std::round(scaled), 1e-6) << r;
            EXPECT_EQ(r["timestamp_sec"], nullptr);
            EXPECT_EQ(r["file_type"], "image");
            EXPECT_EQ(r["source_exists"], true);
        }
        // Neighbours may be equal: the order must never rise, but ties are allowed.
        for (std::size_t i = 1; i < results.size(); ++i) EXPECT_GE(results[i - 1]["score"], results[i]["score"]);
    }
    // The query is echoed without its surrounding blanks, and a `top_k` far above the library's
    // size simply gives all six pictures.
    auto red = search(client, "q=%20red%20&top_k=1000")["data"];
    EXPECT_EQ(red["query"], "red");
    EXPECT_EQ(red["results"][0]["frame_path"], (root / "red.jpg").string());
    EXPECT_EQ(red["results"].size(), 6u);
    EXPECT_EQ(search(client, "q=red&media_type=image")["data"]["total"], 6);
    EXPECT_EQ(search(client, "q=red&media_type=video")["data"]["total"], 0);
    // The filter value is matched by case: "Video" does not act as "video", which would give 0,
    // but leaves the search unfiltered.
    EXPECT_EQ(search(client, "q=red&media_type=Video")["data"]["total"], 6);
    auto blank = client.Get("/api/search?q=%20%20");
    EXPECT_EQ(blank->status, 400);
    EXPECT_EQ(json_of(blank)["message"], "Query parameter 'q' is required");
    EXPECT_EQ(client.Get("/api/search?q=red&top_k=abc")->status, 500);

    // Search by example: the upload is gone afterwards, whatever happened.
    auto by_green = upload(client, "holiday.JPG", read_file(root / "trip" / "GREEN.JPG"), "?media_type=image");
    ASSERT_EQ(by_green->status, 200) << by_green->body;
    auto green = json_of(by_green)["data"];
    EXPECT_EQ(green["query"], "holiday.JPG");
    EXPECT_EQ(green["results"][0]["original_filename"], "GREEN.JPG");
    // The name has an image extension, so this upload gets past the name check and fails only at
    // decoding. It covers clean-up after a file has been accepted.
    auto broken = upload(client, "broken.jpg", "this is no picture");
    EXPECT_EQ(broken->status, 500);
    EXPECT_EQ(json_of(broken)["message"], "Failed to generate image embedding");
    struct Refusal {
        std::string filename, message;
    };
    // The content is the same "x" each time, so the different answers depend on the filename
    // alone.
    for (const auto& [filename, message] : std::vector<Refusal>{
             {"clip.mp4", "Only image files are supported for image search"},
             {"noextension", "Only image files are supported for image search"},
             {"", "Empty filename"}}) {
        auto refused = upload(client, filename, "x");
        EXPECT_EQ(refused->status, 400) << filename;
        EXPECT_EQ(json_of(refused)["message"], message) << filename;
    }
    httplib::MultipartFormDataItems other_part = {{"picture", "x", "a.jpg", "image/jpeg"}};
    auto no_file = client.Post("/api/search/by-image", other_part);
    EXPECT_EQ(json_of(no_file)["message"], "No file provided");
    // Checked after the successful, the undecodable and the refused uploads, so one check covers
    // the clean-up of each path.
    EXPECT_TRUE(home.tmp_empty());

    // Media that is no longer indexed drops out even though its vector is stored.
    db.execute("UPDATE media_files SET status = 'pending' WHERE filename = 'red.jpg'");
    auto after = search(client, "q=red")["data"]["results"];
    for (auto& r : after) EXPECT_NE(r["original_filename"], "red.jpg");
}

// Refused requests must leave no job behind: the paging checks further down expect a total of
// exactly the three jobs started there.
TEST(ImageRoad, ImportRequestsAreCheckedAndPaged) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    write_text(library.path() / "file.jpg", "x");
    RunningApp app(home.dir.path(), home.env());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();

    struct Case {
        std::string path, body;
        int status;
        std::string message;
    };
    // An existing path that is a file and not a directory; as a folder to import it must get the
    // same 404 as a path that does not exist.
    const std::string file = (library.path() / "file.jpg").string();
    // Bodies are raw strings and not `Json` values, so that an empty body and one that is not JSON
    // can be sent as well.
    for (const auto& c : std::vector<Case>{
             {"/api/media/import/folder", R"({"folder": "   "})", 400, "Folder path is required"},
             {"/api/media/import/folder", "", 400, "Folder path is required"},
             {"/api/media/import/folder", "not json", 400, "Folder path is required"},
             {"/api/media/import/folder", R"({"folder": "/no/such/dir"})", 404, "Folder not found: /no/such/dir"},
             {"/api/media/import/folder", Json{{"folder", file}}.dump(), 404, "Folder not found: " + file},
             {"/api/media/import/files", R"({"paths": []})", 400, "No file paths provided"},
             {"/api/media/import/files", R"({"paths": null})", 400, "No file paths provided"},
             {"/api/media/import/files", R"({"paths": "a.jpg"})", 400, "No file paths provided"},
         }) {
        auto r = client.Post(c.path.c_str(), c.body, "application/json");
        EXPECT_EQ(r->status, c.status) << c.body;
        EXPECT_EQ(json_of(r)["message"], c.message) << c.body;
        EXPECT_EQ(json_of(r)["data"], nullptr);
    }
    EXPECT_EQ(json_of(client.Get("/api/media/import/active"))["data"], Json({{"job", nullptr}}));
    // An id of 32 hexadecimal digits and a short number get the same answer, so the form of the id
    // makes no difference.
    for (const char* id : {"/api/media/import/0123456789abcdef0123456789abcdef", "/api/media/import/42"}) {
        auto r = client.Get(id);
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(json_of(r)["message"], "Import job not found");
    }

    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        // A list with nothing importable still creates a job, and that job completes. Waiting for
        // each one before starting the next matters, because an import requested while another is
        // active can be answered with 409.
        auto started = post_json(client, "/api/media/import/files", {{"paths", {"none.txt"}}});
        ids.push_back(started["data"]["job_id"]);
        EXPECT_EQ(wait_for_job(client, ids.back())["status"], "completed");
    }
    struct Page {
        std::string query;
        int page, page_size;
        std::size_t listed;
    };
    // With three jobs in total, page 0 and page -4 become 1, and a page size of 0 becomes 1 while
    // 1000 becomes 100. Page 2 with two per page holds the one job left over. Page 9 is not pulled
    // back: it keeps its number and lists nothing.
    for (const auto& p : std::vector<Page>{{"", 1, 20, 3},
                                           {"?page=0&page_size=0", 1, 1, 1},
                                           {"?page=-4&page_size=1000", 1, 100, 3},
                                           {"?page=2&page_size=2", 2, 2, 1},
                                           {"?page=9", 9, 20, 0}}) {
        auto data = json_of(client.Get(("/api/media/import" + p.query).c_str()))["data"];
        EXPECT_EQ(data["page"], p.page) << p.query;
        EXPECT_EQ(data["page_size"], p.page_size) << p.query;
        EXPECT_EQ(data["total"], 3) << p.query;
        EXPECT_EQ(data["list"].size(), p.listed) << p.query;
    }
    // `ordered_json` keeps the keys as they stand in the answer, where plain `nlohmann::json`
    // would sort them by name. The check below therefore covers the order of the fields as well as
    // their names.
    auto job = nlohmann::ordered_json::parse(client.Get(("/api/media/import/" + ids[0]).c_str())->body)["data"];
    std::vector<std::string> keys;
    for (auto& [k, v] : job.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "source_type", "folder_path", "status", "error_code", "error_detail",
                                              "files_found", "files_added", "files_skipped", "created_at",
                                              "updated_at"}));
    EXPECT_EQ(client.Get("/api/media/import?page=x")->status, 500);
}

// Two import requests that arrive together start exactly one job. The test holds the database's
// write lock so that both requests are in flight before either can create its job.
TEST(ImageRoad, SimultaneousImportsStartOneJob) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    write_jpeg(library.path() / "seed.jpg", 32, 32, {10, 20, 30});
    // Hard links give 401 directory entries for the cost of one picture, which makes the folder
    // import long enough to keep the worker busy until the stop at the end.
    for (int i = 0; i < 400; ++i) fs::create_hard_link(library.path() / "seed.jpg", library.path() / ("p" + std::to_string(i) + ".jpg"));
    RunningApp app(home.dir.path(), home.env());
    ASSERT_TRUE(app.wait_ready());

    Database db(database_file(app.data_dir()));
    // IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would take it only at the first
    // write, and the requests could get through before then.
    db.execute("BEGIN IMMEDIATE");
    // Sized before the threads start. Each thread writes only its own element and the vector is
    // read after both joins, so no lock is needed.
    std::vector<int> statuses(2);
    std::vector<std::thread> requests;
    for (int i = 0; i < 2; ++i) {
        requests.emplace_back([&, i] {
            // A client for each thread, so that neither request has to wait for the other on a
            // shared connection.
            auto client = app.client();
            const Json body = i == 0 ? Json{{"folder", library.path().string()}}
                                     : Json{{"paths", {(library.path() / "seed.jpg").string()}}};
            auto r = client.Post(i == 0 ? "/api/media/import/folder" : "/api/media/import/files", body.dump(),
                                 "application/json");
            // -1 stands for no answer at all. It cannot match 200 or 409, so a lost connection
            // shows up in the comparison below.
            statuses[i] = r ? r->status : -1;
        });
    }
    // Time for both requests to reach the server and run into the held lock before COMMIT releases
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    db.execute("COMMIT");
    for (auto& t : requests) t.join();
    // Either request may win, so the statuses are compared as a multiset, without regard to which
    // thread got which.
    std::multiset<int> got(statuses.begin(), statuses.end());
    EXPECT_EQ(got, (std::multiset<int>{200, 409}));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM import_jobs"), 1);
    auto client = app.client();
    // Waits for the scan to end first, so that the stop below meets a program whose remaining work
    // is indexing.
    ASSERT_TRUE(wait_for([&] { return json_of(client.Get("/api/media/import/active"))["data"]["job"].is_null(); }));
    // Ending the program while the worker is busy neither waits for it nor crashes.
    ASSERT_TRUE(wait_for([&] { return db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexing'") > 0; }));
    EXPECT_EQ(app.stop(), 0);
}

// Covers three ways to a file: by media id, by full path and by path relative to the data
// directory. The full path is accepted for files the library knows or that lie inside the data
// directory; others get 403. A known file that has since been deleted gets 404.
TEST(ImageRoad, FilesAreServedOnlyWhenAuthorised) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    const fs::path picture = library.path() / "Album" / "sunset.jpg";
    write_jpeg(picture, 120, 90, {250, 120, 30}, 20);
    const fs::path heic = library.path() / "Album" / "IMG_0042.HEIC";
    {
        // Runs the external `heif-enc` tool, which must be on the machine; without a good exit
        // code the test stops here.
        auto enc = process::run({"heif-enc", "-q", "60", "-o", heic.string(), picture.string()}, {});
        ASSERT_EQ(enc.exit_code, 0) << enc.stderr_text;
    }
    const fs::path gone = library.path() / "Album" / "gone.jpg";
    write_jpeg(gone, 20, 20, {1, 2, 3});

    RunningApp app(home.dir.path(), home.env());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    auto job = wait_for_job(client, post_json(client, "/api/media/import/folder",
                                              {{"folder", library.path().string()}})["data"]["job_id"]);
    ASSERT_EQ(job["files_added"], 3);
    Database db(database_file(app.data_dir()));
    ASSERT_TRUE(wait_for([&] { return all_settled(db); }));
    auto rows = rows_by_name(db);
    EXPECT_EQ(rows["IMG_0042.HEIC"]["status"], "indexed") << rows["IMG_0042.HEIC"]["error_message"].value_or("");
    // Removed only after its row has settled, so the library still knows a file that is no longer
    // on disk.
    fs::remove(gone);

    const std::string bytes = read_file(picture);
    const std::string picture_id = *rows["sunset.jpg"]["id"];
    auto by_id = client.Get(("/api/files/media/" + picture_id).c_str());
    ASSERT_EQ(by_id->status, 200);
    EXPECT_EQ(by_id->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(by_id->body, bytes);
    // Both ends of an HTTP byte range are included, so 10-19 is ten bytes, the same as `substr(10,
    // 10)`.
    auto part = client.Get(("/api/files/media/" + picture_id).c_str(), {{"Range", "bytes=10-19"}});
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, bytes.substr(10, 10));
    EXPECT_EQ(client.Get("/api/files/media/999")->status, 404);
    EXPECT_EQ(json_of(client.Get("/api/files/media/999"))["message"], "Media file not found");
    auto gone_by_id = client.Get(("/api/files/media/" + *rows["gone.jpg"]["id"]).c_str());
    EXPECT_EQ(gone_by_id->status, 404);
    EXPECT_EQ(json_of(gone_by_id)["message"], "The original file has been moved or deleted");

    // The HEIC picture is requested by id and by path, and both must deliver it converted. FF D8
    // are the bytes every JPEG starts with, so the body is checked and not only the header.
    for (const std::string& url : {"/api/files/media/" + *rows["IMG_0042.HEIC"]["id"],
                                   "/api/files/media-frame?path=" + httplib::detail::encode_query_param(heic.string())}) {
        auto converted = client.Get(url.c_str());
        ASSERT_EQ(converted->status, 200) << url;
        EXPECT_EQ(converted->get_header_value("Content-Type"), "image/jpeg");
        EXPECT_EQ(converted->body.substr(0, 2), "\xFF\xD8");
    }

    const std::string p = picture.string();
    const std::string dir = picture.parent_path().string();
    std::string upper = p;
    // ".jpg" takes the last four characters, so the fifth from the end is the final "t" of
    // "sunset".
    upper[upper.size() - 5] = 'T';  // sunseT.jpg
    struct Case {
        std::string path;
        int status;
    };
    // Different spellings of the same path (a doubled slash, "/./", "/../Album", outer blanks) all
    // resolve to the known picture. Changing one letter's case makes it another, unknown path. The
    // entry built from the data directory starts with an allowed prefix but climbs out of it, so a
    // bare comparison of prefixes would let it through.
    for (const auto& c : std::vector<Case>{
             {p, 200},
             {dir + "//sunset.jpg", 200},
             {dir + "/./sunset.jpg", 200},
             {dir + "/../Album/sunset.jpg", 200},
             {"  " + p + " ", 200},
             {upper, 403},
             {"/etc/passwd", 403},
             {app.data_dir().string() + "/frames/../../../../etc/passwd", 403},
             {gone.string(), 404},
             {"   ", 400},
         }) {
        auto r = client.Get(("/api/files/media-frame?path=" + httplib::detail::encode_query_param(c.path)).c_str());
        EXPECT_EQ(r->status, c.status) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(r->body, bytes) << c.path;
        }
        if (c.status == 403) {
            EXPECT_EQ(json_of(r)["data"], nullptr);
        }
    }
    EXPECT_EQ(json_of(client.Get("/api/files/media-frame"))["message"], "path parameter required");
    // The path is 300 characters long with its slash. The log line is expected to hold the slash,
    // 199 letters and then the line end, so the logged path is cut at 200 characters.
    const std::string long_path = "/" + std::string(299, 'q');
    EXPECT_EQ(client.Get(("/api/files/media-frame?path=" + long_path).c_str())->status, 403);
    EXPECT_NE(app.log_text().find("Refused unauthorised frame path: /" + std::string(199, 'q') + "\n"),
              std::string::npos);

    // Anything inside the data directory may be fetched by relative path; nothing outside it.
    const fs::path frame = app.data_dir() / "frames" / "77" / "clip_t000003.jpg";
    // Written straight to disk, with no database row for it: being inside the data directory is
    // enough for it to be served.
    write_jpeg(frame, 16, 16, {0, 0, 0});
    auto by_relative = client.Get("/api/files/frame/frames/77/clip_t000003.jpg");
    ASSERT_EQ(by_relative->status, 200);
    EXPECT_EQ(by_relative->body, read_file(frame));
    EXPECT_EQ(client.Get(("/api/files/media-frame?path=" + frame.string()).c_str())->status, 200);
    EXPECT_EQ(client.Get("/api/files/frame/frames/77/none.jpg")->status, 404);
    EXPECT_EQ(client.Get("/api/files/frame/frames/../../secret.jpg")->status, 403);
    // The same picture was served by full path above. This route ignores what the library knows
    // and goes by the data directory alone.
    EXPECT_EQ(client.Get(("/api/files/frame/" + p).c_str())->status, 403);  // an absolute path outside
}

// SIGKILL while a scan and an indexing run are under way; the next start fails the job, indexes
// the interrupted row again and loses or duplicates nothing. A file missing at that start is
// failed as missing, and retried at the first start after it is back.
TEST(ImageRoad, RecoversAfterBeingKilled) {
    SKIP_WITHOUT_MODELS();
    Home home;
    TempDir library;
    // Large pictures keep the worker busy on one row while a scan of many small ones runs.
    const fs::path slow = library.path() / "slow";
    const fs::path many = library.path() / "many";
    write_jpeg(library.path() / "large.jpg", 1600, 1200, {90, 90, 200}, 60);
    write_jpeg(library.path() / "small.jpg", 32, 32, {200, 90, 90});
    const int kFiles = 3000;
    fs::create_directories(slow);
    fs::create_directories(many);
    for (int i = 0; i < 20; ++i) fs::create_hard_link(library.path() / "large.jpg", slow / ("big" + std::to_string(i) + ".jpg"));
    for (int i = 0; i < kFiles; ++i) fs::create_hard_link(library.path() / "small.jpg", many / ("shot" + std::to_string(i) + ".jpg"));
    // Spelled out from the home directory because it is also used between runs, when there is no
    // `RunningApp` to ask for its data directory.
    const fs::path db_file = database_file(home.dir.path() / ".larkmoor");
    // Kept outside the blocks below, since the later runs check the two rows that were chosen at
    // the kill.
    std::string interrupted_id, missing_path;
    {
        RunningApp app(home.dir.path(), home.env());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        // The large pictures are registered completely before the second import starts, so the
        // worker already has slow rows to work on while that scan runs.
        EXPECT_EQ(wait_for_job(client, post_json(client, "/api/media/import/folder",
                                                 {{"folder", slow.string()}})["data"]["job_id"])["status"],
                  "completed");
        Database db(db_file);
        ASSERT_TRUE(wait_for([&] { return db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexing'") > 0; }));
        // The condition matches only inserts from the second folder. The trigger is stored in the
        // database file and outlives the killed program, so it has to be dropped before the next
        // start.
        db.slow_down_writes("slow_many", "INSERT ON media_files", "NEW.file_path LIKE '%/many/%'");
        ASSERT_TRUE(post_json(client, "/api/media/import/folder", {{"folder", many.string()}})["success"]);
        // Each file of the scan is its own write, slowed down above: the kill lands after the
        // first few, long before the last. Reading needs no lock, so nothing is held up.
        ASSERT_TRUE(wait_for([&] {
            return db.count("SELECT COUNT(*) FROM media_files WHERE file_path LIKE '%/many/%'") > 0;
        }));
        app.child().kill();
        // The process must be gone before the database is read and altered below; otherwise it
        // might still change a row after it was counted.
        app.child().wait();
        db.drop_trigger("slow_many");
        auto indexing = db.rows("SELECT id FROM media_files WHERE status = 'indexing'");
        if (indexing.empty()) {
            // The worker was between rows, or waiting for a picture's decoding (done ahead of the
            // row's turn): the kill then landed just before it marked its next row, which is done
            // here in its place, so that the state at the kill has a row being indexed.
            db.execute("UPDATE media_files SET status = 'indexing' WHERE id = "
                       "(SELECT MIN(id) FROM media_files WHERE status = 'pending')");
            indexing = db.rows("SELECT id FROM media_files WHERE status = 'indexing'");
        }
        auto scanning = db.count("SELECT COUNT(*) FROM import_jobs WHERE status = 'scanning'");
        // Read after the update above, so a row just set to 'indexing' cannot be picked here as
        // well. The interrupted file and the one that goes missing are thus two different rows.
        auto pending = db.rows("SELECT file_path FROM media_files WHERE status = 'pending' ORDER BY id DESC LIMIT 1");
        ASSERT_EQ(indexing.size(), 1u);
        ASSERT_EQ(scanning, 1) << "the scan ended before the kill; the fixture needs more files";
        ASSERT_EQ(pending.size(), 1u);
        interrupted_id = *indexing[0]["id"];
        missing_path = *pending[0]["file_path"];
    }
    // The number of rows the kill left behind, which the later runs must neither lose nor add to.
    // Being below `kFiles`, it also proves that the scan was cut short.
    const std::int64_t registered = Database(db_file).count("SELECT COUNT(*) FROM media_files");
    ASSERT_LT(registered, kFiles);
    // Done while no program is running, so the next start finds a pending row whose file is not
    // there.
    fs::rename(missing_path, missing_path + ".away");

    {
        RunningApp app(home.dir.path(), home.env());
        ASSERT_TRUE(app.wait_ready());
        Database db(db_file);
        // The pattern ends in "/many", which leaves out the completed job for the other folder.
        auto job = db.rows("SELECT * FROM import_jobs WHERE folder_path LIKE '%/many'");
        ASSERT_EQ(job.size(), 1u);
        EXPECT_EQ(job[0]["status"], "failed");
        EXPECT_EQ(job[0]["error_code"], "JOB_INTERRUPTED");
        EXPECT_EQ(job[0]["error_detail"],
                  "The application closed before this scan finished. Rescan the folder to pick up the rest.");
        ASSERT_TRUE(wait_for([&] { return all_settled(db); }));
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files"), registered);
        // If 25 rows were registered, 24 end as indexed, each with one vector, and the missing
        // file is the single error.
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'"), registered - 1);
        EXPECT_EQ(db.rows("SELECT status FROM media_files WHERE id = " + interrupted_id)[0]["status"], "indexed");
        auto missing = db.rows("SELECT * FROM media_files WHERE status = 'error'");
        ASSERT_EQ(missing.size(), 1u);
        EXPECT_EQ(missing[0]["file_path"], missing_path);
        EXPECT_EQ(missing[0]["error_code"], "SOURCE_MISSING");
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings"), registered - 1);
        const std::string log = app.log_text();
        EXPECT_NE(log.find("Marked 1 interrupted import job(s) as failed"), std::string::npos);
        EXPECT_NE(log.find("Reset 1 stale 'indexing' records back to 'pending'"), std::string::npos);
        // The number is left out of the check because the count of pending rows depends on the
        // moment of the kill.
        EXPECT_NE(log.find("Re-queued "), std::string::npos);
        EXPECT_EQ(app.stop(), 0);
    }

    {   // Still missing: left alone.
        RunningApp app(home.dir.path(), home.env());
        ASSERT_TRUE(app.wait_ready());
        EXPECT_EQ(app.stop(), 0);
        Database db(db_file);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'error'"), 1);
    }
    // Put back between two runs, because the retry happens at a start.
    fs::rename(missing_path + ".away", missing_path);
    {
        RunningApp app(home.dir.path(), home.env());
        ASSERT_TRUE(app.wait_ready());
        Database db(db_file);
        // Waits for the full count and not for `all_settled`: a row in error counts as settled
        // there, so that wait could end before the retry has run.
        ASSERT_TRUE(wait_for([&] { return db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'") == registered; }));
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM frame_embeddings"), registered);
        EXPECT_NE(app.log_text().find("Re-queued 1 recovered file(s) that previously failed"), std::string::npos);

        // A rescan registers the rest and nothing twice.
        auto client = app.client();
        // Counted before the rescan, which adds to it. With 5 rows known, the scan finds 3000
        // files, skips 5 and adds 2995.
        const auto known = db.count("SELECT COUNT(*) FROM media_files WHERE file_path LIKE '%/many/%'");
        auto job = wait_for_job(client, post_json(client, "/api/media/import/folder",
                                                  {{"folder", many.string()}})["data"]["job_id"]);
        EXPECT_EQ(job["files_found"], kFiles);
        EXPECT_EQ(job["files_skipped"], known);
        EXPECT_EQ(job["files_added"], kFiles - known);
    }
}

// Sends one upload above the configured limit and one below it. The first must be refused by size,
// the second must get as far as the decoder, and neither may leave a file in the temporary
// directory.
TEST(ImageRoad, OversizedUploadIsRefusedUnstored) {
    SKIP_WITHOUT_MODELS();
    Home home;
    // The limit is lowered to 4096 bytes, so an upload of 65536 bytes is enough to exceed it.
    RunningApp app(home.dir.path(), home.env({{"MAX_CONTENT_LENGTH", "4096"}}));
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    auto r = upload(client, "big.jpg", std::string(64 * 1024, 'x'));
    // The refusal must arrive as a real HTTP answer: a connection dropped in the middle of the
    // upload would give an empty result and stop the test here.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(home.tmp_empty());
    EXPECT_EQ(upload(client, "small.jpg", "tiny")->status, 500);  // within the limit: read, fails to decode
    EXPECT_TRUE(home.tmp_empty());
}
