// Saving a copy goes only where the user chose: the download folder the server offers, or a
// folder the native dialog returned in this run, known by what it is, not by its name. The copy
// is always a new file, never written through a link. The dialog is the one part stood in for.
#include "app/core_configuration.h"
#include "core/config.h"
#include "platform/chosen_folders.h"
#include "platform/native_dialogs.h"
#include "support/temp_db.h"
#include "support/temp_dir.h"
#include "unit/embedding_test_support.h"
#include "web/app.h"
#include "web/envelope.h"
#include "web/routes.h"

#include <gtest/gtest.h>

#include <fstream>

namespace larkmoor {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The window's folder dialog, answering what the test says the user picked.
class PickedFolder : public native_dialogs::Provider {
public:
    std::optional<std::string> answer;
    std::optional<std::string> choose_folder() override { return answer; }
    std::vector<std::string> choose_files(const std::string&) override { return {}; }
};

class SaveIntoChosenFolder : public ::testing::Test {
protected:
    SaveIntoChosenFolder() {
        // The core configuration runs once per process, whichever test runs it first.
        {
            test_support::ScopedEnv configured_home("HOME", first_home().path().string());
            config::core_configure();
        }
        db_ = std::make_unique<test_support::TempDb>();
        app_ = std::make_unique<web::App>(web::AppSettings{});
        web::register_media_routes(*app_);
        chosen_folders::forget_all();
        native_dialogs::install(&dialog_);
        frame_ = config::get().data_dir / "frames" / "41" / "clip_t000004.jpg";
        fs::create_directories(frame_.parent_path());
        std::ofstream(frame_, std::ios::binary) << "frame bytes";
    }
    ~SaveIntoChosenFolder() override {
        native_dialogs::install(nullptr);
        chosen_folders::forget_all();
    }

    static test_support::TempDir& first_home() {
        static test_support::TempDir home;
        return home;
    }

    web::Response post(const std::string& path, const web::Json& body = nullptr) {
        web::Request request;
        request.method = "POST";
        request.path = path;
        request.remote_addr = "127.0.0.1";
        const std::string text = body.is_null() ? std::string() : body.dump();
        if (!text.empty()) {
            request.headers.emplace("Content-Type", "application/json");
            request.headers.emplace("Content-Length", std::to_string(text.size()));
            request.body_reader = [text](const std::function<bool(const char*, std::size_t)>& on_data) {
                return on_data(text.data(), text.size());
            };
        }
        return app_->handle(request);
    }
    web::Json save(const fs::path& folder, const std::string& filename, int* status) {
        auto answer = post("/api/media/save-file",
                           {{"src_path", frame_.string()}, {"save_dir", folder.string()}, {"filename", filename}});
        *status = answer.status;
        return web::Json::parse(answer.body);
    }
    // The user picks `folder` in the dialog the interface opens through the server.
    void pick(const fs::path& folder) {
        dialog_.answer = folder.string();
        ASSERT_EQ(post("/api/media/browse-folder").status, 200);
    }

    test_support::TempDir home_;
    test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    PickedFolder dialog_;
    std::unique_ptr<test_support::TempDb> db_;
    std::unique_ptr<web::App> app_;
    fs::path frame_;
};

TEST_F(SaveIntoChosenFolder, OnlyTheOfferedFolderAndFoldersPickedInTheDialogTakeACopy) {
    test_support::TempDir picked, named;
    const fs::path downloads = home_.path() / "Downloads";
    fs::create_directory(downloads);
    int status = 0;

    // A folder the request names by itself, however real.
    auto refused = save(named.path(), "authorized_keys", &status);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(refused["message"],
              "Copies are saved only into the download folder or a folder chosen in Larkmoor's folder dialog");
    EXPECT_TRUE(fs::is_empty(named.path()));

    // A cancelled dialog chooses nothing.
    dialog_.answer.reset();
    ASSERT_EQ(post("/api/media/browse-folder").status, 200);
    save(named.path(), "x.jpg", &status);
    EXPECT_EQ(status, 403);

    pick(picked.path());
    auto saved = save(picked.path(), "clip.jpg", &status);
    EXPECT_EQ(status, 200) << saved.dump();
    EXPECT_EQ(saved["data"]["saved_path"], (picked.path() / "clip.jpg").string());
    EXPECT_EQ(read_text(picked.path() / "clip.jpg"), "frame bytes");
    // The same folder by another spelling of its name is still that folder.
    save(picked.path() / "." / "", "again.jpg", &status);
    EXPECT_EQ(status, 200);

    save(downloads, "", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(read_text(downloads / "clip_t000004.jpg"), "frame bytes");

    save(named.path(), "x.jpg", &status);
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(fs::is_empty(named.path()));
}

TEST_F(SaveIntoChosenFolder, APickedNameThatNowLeadsElsewhereIsRefused) {
    test_support::TempDir parent, other;
    const fs::path picked = parent.path() / "pictures";
    fs::create_directory(picked);
    pick(picked);

    // The name is given to another folder, through a link and in person.
    fs::rename(picked, parent.path() / "moved");
    fs::create_directory_symlink(other.path(), picked);
    int status = 0;
    save(picked, "clip.jpg", &status);
    EXPECT_EQ(status, 403);
    fs::remove(picked);
    fs::create_directory(picked);
    save(picked, "clip.jpg", &status);
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(fs::is_empty(other.path()));
    EXPECT_TRUE(fs::is_empty(picked));

    // The folder itself, under its new name, is still the one picked.
    save(parent.path() / "moved", "clip.jpg", &status);
    EXPECT_EQ(status, 200);
}

TEST_F(SaveIntoChosenFolder, TheCopyIsANewFileAndNeverGoesThroughALink) {
    test_support::TempDir picked, outside;
    test_support::write_text(outside.path() / "victim", "keep me");
    fs::create_symlink(outside.path() / "victim", picked.path() / "clip.jpg");
    fs::create_symlink(outside.path() / "not-yet", picked.path() / "dangling.jpg");
    pick(picked.path());

    struct Case {
        std::string wanted;
        std::string saved_as;
    };
    for (const Case& c : {Case{"clip.jpg", "clip_1.jpg"}, Case{"dangling.jpg", "dangling_1.jpg"}}) {
        int status = 0;
        auto answer = save(picked.path(), c.wanted, &status);
        ASSERT_EQ(status, 200) << answer.dump();
        EXPECT_EQ(answer["data"]["saved_path"], (picked.path() / c.saved_as).string());
        EXPECT_FALSE(fs::is_symlink(picked.path() / c.saved_as));
        EXPECT_EQ(read_text(picked.path() / c.saved_as), "frame bytes");
    }
    EXPECT_EQ(read_text(outside.path() / "victim"), "keep me");
    EXPECT_FALSE(fs::exists(outside.path() / "not-yet"));
    EXPECT_TRUE(fs::is_symlink(picked.path() / "clip.jpg"));
}

}  // namespace
}  // namespace larkmoor
