// Getting the models from inside the program, against a stand-in hub on loopback: the whole
// download, then the faults a real network and disk bring (a dropped connection, a damaged file,
// a storage host that stops sending, a cancel, a restart, a full disk), and the models taken from
// a folder the user has.
#include "library_support.h"
#include "platform/host_addresses.h"
#include "support/running_app.h"
#include "support/stand_in_hub.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>

namespace larkmoor::test_support {
namespace {

const fs::path kTestModels = fs::path(LARKMOOR_TEST_DATA_DIR) / "fastembed_cache";
constexpr long long kPadding = 3'000'000;  // the picture model grows to about 3 MB

fs::path user_cache(const fs::path& home) { return home / ".larkmoor" / "fastembed_cache"; }
fs::path vision_dir(const fs::path& home) { return user_cache(home) / "models--Qdrant--clip-ViT-B-32-vision"; }
fs::path text_dir(const fs::path& home) { return user_cache(home) / "models--Qdrant--clip-ViT-B-32-text"; }

// Every file under `dir`, relative, with a name ending in `suffix`.
std::vector<std::string> files_ending(const fs::path& dir, const std::string& suffix) {
    std::vector<std::string> found;
    if (!fs::exists(dir)) return found;
    for (auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(fs::relative(entry.path(), dir).string());
        }
    }
    return found;
}

Json download_status(httplib::Client& client) { return json_of(client.Get("/api/models/download"))["data"]; }

Json wait_for_download_end(httplib::Client& client) {
    Json status;
    wait_for([&] {
        status = download_status(client);
        return status["state"] != "running";
    });
    return status;
}

Json start_and_finish(httplib::Client& client) {
    auto started = json_of(client.Post("/api/models/download", "", "application/json"));
    EXPECT_TRUE(started["success"]) << started.dump();
    return wait_for_download_end(client);
}

struct HubAndHome {
    TempDir home;
    TempDir work;
    StandInHub hub{kTestModels, work.path(), kPadding};
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
        extra["HF_ENDPOINT"] = hub.url();
        return extra;
    }
};

std::int64_t vision_size() {
    return static_cast<std::int64_t>(fs::file_size(kTestModels / "models--Qdrant--clip-ViT-B-32-vision" / "snapshots" /
                                                   "b5f9d0da033ae536eb24ddfd9b8abb253001659e" / "model.onnx")) +
           kPadding;
}

// Media that waited for the models are indexed once the download is done, and search
// works, without a restart. Nothing half-done stays in the cache, and a second request fetches
// nothing.
TEST(ModelDownload, FetchesBothModelsThenIndexesWhatWaitedAndSearches) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    HubAndHome s;
    TempDir library;
    write_jpeg(library.path() / "red.jpg", 64, 64, {230, 20, 20});
    RunningApp app(s.home.path(), s.env());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();

    auto idle = download_status(client);
    EXPECT_EQ(idle["state"], "idle");
    EXPECT_EQ(idle["estimated"], true);
    EXPECT_GT(idle["bytes_total"].get<std::int64_t>(), 500'000'000);  // what the real models weigh

    auto job = wait_for_job(client, post_json(client, "/api/media/import/folder",
                                              {{"folder", library.path().string()}})["data"]["job_id"]);
    ASSERT_EQ(job["status"], "completed");
    Database db(database_file(app.data_dir()));
    // The picture waits for the models: pending, not failed.
    ASSERT_TRUE(wait_for([&] { return app.log_text().find("waits for the picture model") != std::string::npos; }));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM media_files WHERE status = 'pending' AND error_code IS NULL"), 1);
    EXPECT_EQ(json_of(client.Get("/api/media/queue-status"))["data"]["waiting_for_models_count"], 1);

    auto done = start_and_finish(client);
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["estimated"], false);
    EXPECT_EQ(done["bytes_done"], done["bytes_total"]);
    ASSERT_EQ(done["files"].size(), 3u);
    for (auto& file : done["files"]) EXPECT_EQ(file["state"], "done") << file.dump();
    EXPECT_EQ(done["files"][0]["bytes_total"], vision_size());

    auto models = json_of(client.Get("/api/media/queue-status"))["data"]["models"];
    EXPECT_EQ(models["vision"]["state"], "ready");
    EXPECT_EQ(models["text"]["state"], "ready");
    ASSERT_TRUE(wait_for([&] { return db.count("SELECT COUNT(*) FROM media_files WHERE status = 'indexed'") == 1; }));
    auto results = json_of(client.Get("/api/search?q=red"));
    ASSERT_TRUE(results["success"]) << results.dump();
    ASSERT_FALSE(results["data"]["results"].empty());
    EXPECT_EQ(results["data"]["results"][0]["original_filename"], "red.jpg");

    // The hub layout, complete: refs/main names the snapshot that holds the files.
    const std::vector<std::pair<fs::path, std::vector<std::string>>> laid_out = {
        {vision_dir(s.home.path()), {"model.onnx"}}, {text_dir(s.home.path()), {"model.onnx", "tokenizer.json"}}};
    for (const auto& [dir, names] : laid_out) {
        std::ifstream refs(dir / "refs" / "main");
        std::string commit;
        refs >> commit;
        for (const auto& name : names) EXPECT_TRUE(fs::is_regular_file(dir / "snapshots" / commit / name)) << dir << name;
        EXPECT_TRUE(files_ending(dir, ".incomplete").empty());
        EXPECT_FALSE(fs::exists(dir / ".incoming"));
    }
    EXPECT_NE(app.log_text().find("Re-queued 1 media file(s) that waited for the models"), std::string::npos);

    const auto asked = s.hub.stats()["heads"];
    EXPECT_EQ(start_and_finish(client)["state"], "done");
    EXPECT_EQ(s.hub.stats()["heads"], asked);
}

// A connection dropped half-way is picked up where it broke off: the file is fetched about once.
TEST(ModelDownload, ADroppedConnectionIsResumed) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    HubAndHome s;
    const std::int64_t size = vision_size();
    s.hub.control({{"drop_at", {{VISION_FILE, size / 2}}}});
    RunningApp app(s.home.path(), s.env());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    ASSERT_EQ(start_and_finish(client)["state"], "done");
    auto stats = s.hub.stats();
    EXPECT_EQ(stats["starts"][VISION_FILE], Json::array({0, size / 2}));
    EXPECT_LE(stats["sent"][VISION_FILE].get<std::int64_t>(), size + 512 * 1024);
    EXPECT_EQ(json_of(client.Get("/api/media/queue-status"))["data"]["models"]["vision"]["state"], "ready");
}

// A file whose content does not match its hash is deleted and never becomes a model; the next
// start fetches it again and succeeds.
TEST(ModelDownload, ADamagedFileFailsClearlyAndIsNeverTakenForAModel) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    HubAndHome s;
    s.hub.control({{"corrupt", {VISION_FILE}}});
    RunningApp app(s.home.path(), s.env());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    auto failed = start_and_finish(client);
    ASSERT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["error_code"], "CHECKSUM_MISMATCH");
    EXPECT_NE(failed["message"].get<std::string>().find("does not match its hash"), std::string::npos);
    EXPECT_FALSE(fs::exists(vision_dir(s.home.path()) / "snapshots"));
    EXPECT_FALSE(fs::exists(vision_dir(s.home.path()) / "refs"));
    EXPECT_TRUE(files_ending(vision_dir(s.home.path()) / "blobs", "").empty());
    EXPECT_EQ(json_of(client.Get("/api/media/queue-status"))["data"]["models"]["vision"]["state"], "missing");

    s.hub.control({{"reset", true}});
    EXPECT_EQ(start_and_finish(client)["state"], "done");
}

// Storage that stops sending is a time-out, not a hang; what arrived is kept and the next start
// resumes from it.
TEST(ModelDownload, AStalledStorageTimesOutAndTheNextStartResumes) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    HubAndHome s;
    const std::int64_t size = vision_size();
    s.hub.control({{"stall_at", {{VISION_FILE, size / 3}}}});
    RunningApp app(s.home.path(), s.env({{"MODEL_DOWNLOAD_STALL_SECONDS", "2"}}));
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    auto failed = start_and_finish(client);
    ASSERT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["error_code"], "NETWORK_TIMEOUT");
    EXPECT_EQ(failed["files"][0]["bytes_done"], size / 3);

    s.hub.control({{"reset", true}});
    ASSERT_EQ(start_and_finish(client)["state"], "done");
    EXPECT_EQ(s.hub.stats()["starts"][VISION_FILE], Json::array({size / 3}));
}

// Cancel stops the transfer at once; a new start goes on from there. So does a start after the
// program was killed in the middle of a download.
TEST(ModelDownload, CancelAndRestartBothResume) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    HubAndHome s;
    s.hub.control({{"rate", 1'000'000}});
    const auto some_bytes_arrived = [](httplib::Client& client) {
        return wait_for([&] {
            auto status = download_status(client);
            return status["files"][0]["bytes_done"].get<std::int64_t>() > 300'000;
        });
    };
    {
        RunningApp app(s.home.path(), s.env());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        ASSERT_TRUE(json_of(client.Post("/api/models/download", "", "application/json"))["success"]);
        ASSERT_TRUE(some_bytes_arrived(client));
        auto cancelled = json_of(client.Delete("/api/models/download"))["data"];
        EXPECT_EQ(cancelled["state"], "cancelled");
        EXPECT_EQ(json_of(client.Get("/api/media/queue-status"))["data"]["models"]["vision"]["state"], "missing");

        ASSERT_TRUE(json_of(client.Post("/api/models/download", "", "application/json"))["success"]);
        ASSERT_TRUE(wait_for([&] { return download_status(client)["files"][0]["bytes_done"].get<std::int64_t>() > 900'000; }));
        app.child().kill();
        app.child().wait();
    }
    auto starts = s.hub.stats()["starts"][VISION_FILE];
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GT(starts[1].get<std::int64_t>(), 300'000);  // the second start went on from the cancel

    s.hub.control({{"rate", 0}});
    RunningApp app(s.home.path(), s.env());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    EXPECT_EQ(download_status(client)["state"], "idle");
    ASSERT_EQ(start_and_finish(client)["state"], "done");
    starts = s.hub.stats()["starts"][VISION_FILE];
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GT(starts[2].get<std::int64_t>(), starts[1].get<std::int64_t>());  // after the restart, from the kill
    EXPECT_EQ(json_of(client.Get("/api/media/queue-status"))["data"]["models"]["vision"]["state"], "ready");
}

// The hub's refusals and a bad endpoint end in a failure with its code; nothing is laid out.
TEST(ModelDownload, RefusalsAndBadEndpointsFailWithTheirCode) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    HubAndHome s;
    struct Case {
        std::string name;
        Json control;
        std::string endpoint;  // empty: the stand-in
        std::string code;
    };
    const std::vector<Case> cases = {
        {"not found", {{"status", {{TOKENIZER_FILE, 404}}}}, "", "HUB_REFUSED"},
        {"server error", {{"status", {{VISION_FILE, 503}}}}, "", "HUB_REFUSED"},
        {"plain http elsewhere", Json::object(), "http://192.0.2.1", "ENDPOINT_INVALID"},
        {"nothing listening", Json::object(), "http://127.0.0.1:9", "NETWORK_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        s.hub.control({{"reset", true}});
        if (!c.control.empty()) s.hub.control(c.control);
        RunningApp app(home.path(), {{"HF_ENDPOINT", c.endpoint.empty() ? s.hub.url() : c.endpoint}});
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        auto failed = start_and_finish(client);
        EXPECT_EQ(failed["state"], "failed");
        EXPECT_EQ(failed["error_code"], c.code) << failed.dump();
        EXPECT_FALSE(failed["message"].get<std::string>().empty());
        EXPECT_TRUE(files_ending(user_cache(home.path()), "main").empty());
    }
}

// With the hub on loopback, where plain HTTP is allowed, the storage address the hub redirects
// to is judged by the same rule: a plain-HTTP address elsewhere is refused before it is asked.
TEST(ModelDownload, ARedirectToPlainHttpElsewhereIsRefusedBeforeItIsFollowed) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    HubAndHome s;
    // This machine's outward address reaches the counting server; without one, an address that
    // is no loopback still shows the refusal.
    std::string host = host_addresses::first_outward_ipv4();
    if (host.empty()) host = "198.51.100.1";
    const std::string elsewhere = "http://" + host + ":" + std::to_string(s.hub.foreign_port()) + "/blobs/x";
    s.hub.control({{"redirect", {{VISION_FILE, elsewhere}}}});
    RunningApp app(s.home.path(), s.env());
    ASSERT_TRUE(app.wait_ready());
    auto client = app.client();
    auto failed = start_and_finish(client);
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["error_code"], "HUB_ANSWER_INVALID") << failed.dump();
    EXPECT_NE(failed["message"].get<std::string>().find(elsewhere), std::string::npos) << failed.dump();
    EXPECT_EQ(s.hub.stats()["foreign"], 0);
    EXPECT_TRUE(files_ending(user_cache(s.home.path()), "main").empty());
}

process::Result run_tool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& limit_file_blocks = "") {
    process::Command command = {LARKMOOR_TOOL_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    if (!limit_file_blocks.empty()) {
        // A file-size limit stands in for a full disk; the signal it raises is ignored, so writes fail.
        command.insert(command.begin(), {"bash", "-c", "ulimit -f " + limit_file_blocks + "; trap '' XFSZ; exec \"$@\"", "tool"});
    }
    process::Options options;
    options.env = env;
    options.timeout = std::chrono::minutes(5);
    return process::run(command, options);
}

// The command-line tool downloads the models; a write that fails for want of space is a clear
// DISK_FULL, and the next run finishes what the first left.
TEST(ModelDownloadTool, DownloadsAndReportsAFullDisk) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    HubAndHome s;
    const std::map<std::string, std::string> env = {{"HOME", s.home.path().string()}, {"HF_ENDPOINT", s.hub.url()}};
    auto full = run_tool({"download-models"}, env, "1024");  // 1 MB per file
    EXPECT_EQ(full.exit_code, 1) << full.stderr_text;
    auto status = Json::parse(full.stdout_text);
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["error_code"], "DISK_FULL") << status.dump();
    EXPECT_FALSE(fs::exists(vision_dir(s.home.path()) / "snapshots"));

    auto done = run_tool({"download-models"}, env);
    ASSERT_EQ(done.exit_code, 0) << done.stderr_text;
    EXPECT_EQ(Json::parse(done.stdout_text)["state"], "done");
    EXPECT_NE(done.stderr_text.find("downloading the models: 100%"), std::string::npos);
    EXPECT_EQ(s.hub.stats()["starts"][VISION_FILE][1], 1 << 20);  // resumed at the limit
    auto embedded = run_tool({"embed-text", "red"}, env);
    EXPECT_EQ(embedded.exit_code, 0) << embedded.stderr_text;
}

// The proxy settings of the environment are honoured: a proxy that does not answer fails the
// download, unless NO_PROXY names the hub.
TEST(ModelDownloadTool, ProxySettingsAreHonoured) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    TempDir work;
    StandInHub hub(kTestModels, work.path());
    struct Case {
        std::map<std::string, std::string> env;
        std::string state;
    };
    for (const auto& c : std::vector<Case>{{{{"http_proxy", "http://127.0.0.1:9"}}, "failed"},
                                           {{{"http_proxy", "http://127.0.0.1:9"}, {"NO_PROXY", "127.0.0.1"}}, "done"}}) {
        TempDir home;
        auto env = c.env;
        env["HOME"] = home.path().string();
        env["HF_ENDPOINT"] = hub.url();
        auto result = run_tool({"download-models"}, env);
        const auto status = Json::parse(result.stdout_text);
        EXPECT_EQ(status["state"], c.state) << status.dump();
        if (c.state == "failed") {
            EXPECT_NE(status["message"].get<std::string>().find("port 9"), std::string::npos);
        }
    }
}

// Over HTTPS, certificates are checked: the stand-in's test authority is trusted only when it is
// handed to the program.
TEST(ModelDownloadTool, HttpsIsVerifiedAgainstTheAuthorityGiven) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    TempDir work, home;
    const fs::path dir = work.path();
    const std::string make_certificates =
        "set -e; cd '" + dir.string() + "';"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -keyout hub.key -out hub.csr -subj '/CN=127.0.0.1' 2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext;"
        "openssl x509 -req -in hub.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out hub.pem -days 2 -extfile ext 2>/dev/null";
    ASSERT_EQ(process::run({"bash", "-c", make_certificates}).exit_code, 0);
    StandInHub hub(kTestModels, dir, 0, HubTls{dir / "hub.pem", dir / "hub.key"});
    ASSERT_EQ(hub.url().rfind("https://", 0), 0u);

    std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"HF_ENDPOINT", hub.url()}};
    auto untrusted = run_tool({"download-models"}, env);
    EXPECT_EQ(untrusted.exit_code, 1);
    EXPECT_EQ(Json::parse(untrusted.stdout_text)["error_code"], "TLS_FAILED") << untrusted.stdout_text;

    env["LARKMOOR_CA_BUNDLE"] = (dir / "ca.pem").string();
    auto trusted = run_tool({"download-models"}, env);
    EXPECT_EQ(trusted.exit_code, 0) << trusted.stderr_text;
    EXPECT_EQ(Json::parse(trusted.stdout_text)["state"], "done");
}

// "I already have them": a hub cache, or folders holding the files, are checked by loading them
// and copied into the user's cache; what does not load changes nothing.
TEST(ModelImport, TakesTheModelsFromAFolderTheUserHas) {
    if (!test_models_present()) GTEST_SKIP() << "generated test models are missing";
    TempDir folders;
    const fs::path vision_snapshot = kTestModels / "models--Qdrant--clip-ViT-B-32-vision" / "snapshots" / "b5f9d0da033ae536eb24ddfd9b8abb253001659e";
    const fs::path text_snapshot = kTestModels / "models--Qdrant--clip-ViT-B-32-text" / "snapshots" / "6f827c1d18915fb5b2178a7d686cac3897f0d8eb";
    const fs::path plain = folders.path() / "plain", swapped = folders.path() / "swapped", empty = folders.path() / "empty";
    fs::create_directories(plain / "clip-vision");
    fs::create_directories(plain / "clip-text");
    fs::copy_file(vision_snapshot / "model.onnx", plain / "clip-vision" / "model.onnx");
    fs::copy_file(text_snapshot / "model.onnx", plain / "clip-text" / "model.onnx");
    fs::copy_file(text_snapshot / "tokenizer.json", plain / "clip-text" / "tokenizer.json");
    fs::create_directories(swapped);  // the picture model with a tokenizer beside it passes for the text model
    fs::copy_file(vision_snapshot / "model.onnx", swapped / "model.onnx");
    fs::copy_file(text_snapshot / "tokenizer.json", swapped / "tokenizer.json");
    fs::create_directories(empty);

    struct Case {
        fs::path folder;
        int status;
        Json answer;  // data
    };
    const std::vector<Case> cases = {
        {kTestModels, 200, {{"vision", "installed"}, {"text", "installed"}}},
        {plain, 200, {{"vision", "installed"}, {"text", "installed"}}},
        {kTestModels / "models--Qdrant--clip-ViT-B-32-text", 200, {{"vision", "not_found"}, {"text", "installed"}}},
        {swapped, 400, {{"error_code", "MODEL_LOAD_FAILED"}}},
        {empty, 400, {{"error_code", "MODELS_NOT_FOUND"}}},
        {folders.path() / "nowhere", 400, {{"error_code", "FOLDER_NOT_FOUND"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        TempDir home;
        RunningApp app(home.path());
        ASSERT_TRUE(app.wait_ready());
        auto client = app.client();
        auto answer = client.Post("/api/models/import", Json({{"folder", c.folder.string()}}).dump(), "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
        EXPECT_EQ(json_of(answer)["data"], c.answer);
        auto models = json_of(client.Get("/api/media/queue-status"))["data"]["models"];
        EXPECT_EQ(models["vision"]["state"], c.answer.value("vision", "") == "installed" ? "ready" : "missing");
        EXPECT_EQ(models["text"]["state"], c.answer.value("text", "") == "installed" ? "ready" : "missing");
        if (c.status == 200) {
            // Copied, not linked to the user's folder.
            for (auto& entry : fs::recursive_directory_iterator(user_cache(home.path()))) {
                EXPECT_FALSE(entry.is_symlink()) << entry.path();
            }
        } else {
            EXPECT_FALSE(fs::exists(user_cache(home.path())));
        }
    }
}

}  // namespace
}  // namespace larkmoor::test_support
