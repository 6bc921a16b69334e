// The desktop mode of the built program under a private X display: the window with its loading
// page, the server it starts on loopback, the script bridge seen from a page the program serves,
// video playback inside the window, and closing the window in every phase.
#include "blackbox/api_test_support.h"
#include "blackbox/library_support.h"
#include "support/access_token.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <csignal>
#include <fstream>
#include <set>

using namespace larkmoor;
using namespace larkmoor::test_support;

namespace {

const fs::path kScreenshots = fs::path(LARKMOOR_BINARY).parent_path() / "screenshots";

// A packaged layout: the program with sql/schema.sql beside it, and `dist` as its interface.
class PackagedLayout {
public:
    explicit PackagedLayout(const std::optional<fs::path>& dist) {
        fs::create_directories(root_.path() / "sql");
        fs::copy_file(fs::path(LARKMOOR_SOURCE_DIR) / "sql" / "schema.sql", root_.path() / "sql" / "schema.sql");
        // The program and the tool it starts to try a model, as an installation has them.
        for (const auto& [built, placed] : {std::pair<fs::path, fs::path>{LARKMOOR_BINARY, program()},
                                            {LARKMOOR_TOOL_BINARY, root_.path() / "larkmoor-tool"}}) {
            std::error_code ec;
            fs::create_hard_link(built, placed, ec);
            if (ec) fs::copy_file(built, placed);
        }
        fs::create_directories(root_.path() / "frontend");
        if (dist) fs::copy(*dist, root_.path() / "frontend" / "dist", fs::copy_options::recursive);
    }
    fs::path program() const { return root_.path() / "larkmoor"; }
    fs::path dist() const { return root_.path() / "frontend" / "dist"; }

private:
    TempDir root_;
};


// The program started in desktop mode on `display`.
class DesktopApp {
public:
    DesktopApp(const XDisplay& display, const fs::path& program, const fs::path& home,
               std::map<std::string, std::string> env = {})
        : home_(home) {
        env["HOME"] = home.string();
        env["DISPLAY"] = display.name();
        process::Options options;
        options.env = std::move(env);
        options.stdout_mode = process::Output::discard;
        options.stderr_mode = process::Output::discard;
        child_ = std::make_unique<process::Child>(process::Child::start({program.string()}, options));
    }
    ~DesktopApp() {
        if (child_->running()) child_->stop(std::chrono::milliseconds(500));
    }
    process::Child& child() { return *child_; }
    int pid() const { return child_->pid(); }
    fs::path data_dir() const { return home_ / ".larkmoor"; }

    // Closes the window through the window manager; the exit status if the process ended in time.
    // Ending "at once" means waiting for no work in progress (a transcode runs for minutes here);
    // the bound leaves room for a busy machine to deliver the close, and the time taken is shown.
    std::optional<int> close_and_wait(const XDisplay& display, const ManagedWindow& window) {
        const auto start = std::chrono::steady_clock::now();
        display.close(window);
        auto status = child_->wait_for(std::chrono::seconds(10));
        std::cout << "[ closed   ] the program ended "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                  << " ms after the close" << std::endl;
        return status;
    }

private:
    fs::path home_;
    std::unique_ptr<process::Child> child_;
};

// For a failure: whether the program still runs, its windows, every window, and its log's end.
std::string what_the_program_shows(const XDisplay& display, DesktopApp& app) {
    std::ostringstream out;
    out << "program running: " << (app.child().running() ? "yes" : "no") << "\nits windows:";
    for (const auto& w : display.windows_of(app.pid())) out << " [" << w.title << "]";
    out << "\nall windows:\n" << display.run({"wmctrl", "-lpG"}).stdout_text;
    std::ifstream in(app.data_dir() / "larkmoor.log");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    out << "log (end):\n" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    return out.str();
}

// TCP sockets process `pid` listens on, as "address:port" from /proc (IPv4 in hexadecimal).
std::vector<std::string> listening_sockets(int pid) {
    std::set<std::string> inodes;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode)) found.push_back(local);
        }
    }
    return found;
}

// Waits for the one loopback listening socket and returns its port (0 when none came).
int wait_for_loopback_port(int pid) {
    int port = 0;
    wait_for([&] {
        auto sockets = listening_sockets(pid);
        if (sockets.size() != 1) return false;
        EXPECT_EQ(sockets[0].substr(0, 9), "0100007F:") << "listens beyond 127.0.0.1: " << sockets[0];
        port = std::stoi(sockets[0].substr(9), nullptr, 16);
        return true;
    }, std::chrono::seconds(60));
    return port;
}

void make_video(const fs::path& out, const std::string& seconds, const std::vector<std::string>& codec_args) {
    process::Command command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                "-f", "lavfi", "-i", "sine=frequency=440",
                                "-t", seconds};
    command.insert(command.end(), codec_args.begin(), codec_args.end());
    command.push_back(out.string());
    fs::create_directories(out.parent_path());
    process::Options options;
    options.timeout = std::chrono::seconds(300);
    auto result = process::run(command, options);
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
}

class DesktopWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new XDisplay(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    const XDisplay& display() { return *display_; }

    static XDisplay* display_;
};
XDisplay* DesktopWindow::display_ = nullptr;

}  // namespace

// Without an interface to show, the start-up keeps probing for a while and the loading page stays.
TEST_F(DesktopWindow, OpensAtItsSizeOnTheLoadingPageAndClosesAtOnce) {
    PackagedLayout layout(std::nullopt);
    TempDir home;
    DesktopApp app(display(), layout.program(), home.path());

    auto window = display().wait_for_window(app.pid(), "Larkmoor");
    ASSERT_TRUE(window) << "no window appeared";
    EXPECT_EQ(window->title, "Larkmoor");
    EXPECT_EQ(window->width, 1280);
    EXPECT_EQ(window->height, 800);
    // WebKit starts its web process first: under Xvfb the page paints after about a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    display().screenshot(kScreenshots / "loading-page.png");

    // The window manager keeps it at its minimum size whatever is asked for.
    display().run({"xdotool", "windowsize", window->id, "400", "300"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto shrunk = display().wait_for_window(app.pid(), "Larkmoor");
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->width, 800);
    EXPECT_EQ(shrunk->height, 600);

    // The server comes up on loopback only, at a port of the desktop range.
    const int port = wait_for_loopback_port(app.pid());
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 20000);

    EXPECT_EQ(app.close_and_wait(display(), *window), std::optional<int>(0));
}

// A page served at the server's root uses the bridge; another origin never gets into the window;
// videos play in it, an H.264/AAC original as it is and an MPEG-4 video through its proxy.
TEST_F(DesktopWindow, BridgeServesOnlyItsOwnOriginAndVideosPlay) {
    PackagedLayout layout(fs::path(LARKMOOR_SOURCE_DIR) / "tests" / "blackbox" / "desktop_page");
    TempDir home, library;
    make_video(library.path() / "original.mp4", "4",
               {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    make_video(library.path() / "old.avi", "4", {"-c:v", "mpeg4", "-c:a", "mp3"});
    // A video's copy is made once it is indexed, which needs the models.
    install_test_models(home.path());
    RecordingOpener opener(home.path());
    DesktopApp app(display(), layout.program(), home.path(), {{"PATH", path_with(opener.bin)}});
    auto step = [&](int n, const Json& what) {
        std::ofstream(layout.dist() / ("step-" + std::to_string(n) + ".json")) << what.dump();
    };

    const int port = wait_for_loopback_port(app.pid());
    ASSERT_NE(port, 0);
    const std::string root = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto loaded = display().wait_for_window(app.pid(), "r0 ", std::chrono::seconds(90));
    ASSERT_TRUE(loaded) << "the page never reported through set_title\n" << what_the_program_shows(display(), app);
    // The window was sent to the address with the token; the page stands at the plain root and
    // its own API calls are let in.
    EXPECT_EQ(loaded->title, "r0 loaded " + root + " api 200");
    EXPECT_EQ(httplib::Client("127.0.0.1", port).Get("/api/settings")->status, 401);
    display().screenshot(kScreenshots / "bridge-test-page.png");

    // Both dialogs, answered with Escape: the folder dialog gives null, the file dialog a list.
    step(1, {{"do", "folder"}});
    ASSERT_TRUE(display().wait_for_window(app.pid(), "Choose a folder", std::chrono::seconds(30)));
    display().run({"xdotool", "key", "Escape"});
    auto folder = display().wait_for_window(app.pid(), "r1 ", std::chrono::seconds(30));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->title, "r1 folder null");

    step(2, {{"do", "files"}});
    ASSERT_TRUE(display().wait_for_window(app.pid(), "Choose media files", std::chrono::seconds(30)));
    display().run({"xdotool", "key", "Escape"});
    auto files = display().wait_for_window(app.pid(), "r2 ", std::chrono::seconds(30));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->title, "r2 files []");

    // Another origin (the same server under another name): its frame never loads, and a link to
    // it opens in the user's browser while the window stays on our page.
    const std::string other = "http://localhost:" + std::to_string(port);
    step(3, {{"do", "outside"}, {"origin", other}});
    auto outside = display().wait_for_window(app.pid(), "r3 ", std::chrono::seconds(30));
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->title, "r3 still here " + root);
    EXPECT_EQ(opener.recorded(), std::vector<std::vector<std::string>>{{other + "/elsewhere.html"}});

    // Playback: import both videos and wait for the MPEG-4 video's proxy.
    auto client = authorised_client(port, app.data_dir());
    auto started = post_json(client, "/api/media/import/folder", {{"folder", library.path().string()}});
    ASSERT_TRUE(started["success"].get<bool>()) << started.dump();
    Database db(database_file(app.data_dir()));
    std::map<std::string, DbRow> rows;
    ASSERT_TRUE(wait_for([&] {
        rows = rows_by_name(db);
        return rows.size() == 2 && fs::exists(app.data_dir() / "proxies" / (*rows["old.avi"]["id"] + ".mp4"));
    }, std::chrono::seconds(180))) << what_the_program_shows(display(), app);
    const std::string original_id = *rows["original.mp4"]["id"], proxied_id = *rows["old.avi"]["id"];
    step(4, {{"do", "play"}, {"ids", {std::stoi(original_id), std::stoi(proxied_id)}}});
    auto played = display().wait_for_window(app.pid(), "r4 ", std::chrono::seconds(150));
    ASSERT_TRUE(played);
    EXPECT_EQ(played->title, "r4 " + original_id + ":playing " + proxied_id + ":playing");

    step(5, {{"do", "stop"}});
    ASSERT_TRUE(display().wait_for_window(app.pid(), "r4 ", std::chrono::seconds(5)));

    // The page's web process dies: the window loads the page anew instead of staying blank.
    for (int n = 1; n <= 5; ++n) fs::remove(layout.dist() / ("step-" + std::to_string(n) + ".json"));
    int killed = 0;
    for (const auto& child : child_processes(app.pid())) {
        if (child.name == "WebKitWebProces" && ::kill(child.pid, SIGKILL) == 0) ++killed;
    }
    ASSERT_GT(killed, 0);
    auto reloaded = display().wait_for_window(app.pid(), "r0 reloaded", std::chrono::seconds(60));
    ASSERT_TRUE(reloaded) << what_the_program_shows(display(), app);
    EXPECT_EQ(reloaded->title, "r0 reloaded " + root + " api 200");
    EXPECT_EQ(app.close_and_wait(display(), *reloaded), std::optional<int>(0));
}

// Closing while a playback proxy is being written stops that ffmpeg run with the program. The
// window shows the built interface here when there is one.
TEST_F(DesktopWindow, ClosingDuringATranscodeLeavesNoFfmpegBehind) {
    const fs::path dist = fs::path(LARKMOOR_SOURCE_DIR) / "frontend" / "dist";
    PackagedLayout layout(fs::exists(dist / "index.html") ? std::optional<fs::path>(dist) : std::nullopt);
    TempDir home, library;
    make_video(library.path() / "long.avi", "240", {"-c:v", "mpeg4", "-q:v", "2", "-c:a", "mp3"});
    install_test_models(home.path());
    DesktopApp app(display(), layout.program(), home.path());
    const int port = wait_for_loopback_port(app.pid());
    ASSERT_NE(port, 0);
    if (fs::exists(layout.dist() / "index.html")) {
        // The interface shows once the start-up is done; give it a moment to draw.
        ASSERT_TRUE(wait_for([&] {
            std::ifstream in(app.data_dir() / "larkmoor.log");
            std::string log((std::istreambuf_iterator<char>(in)), {});
            return log.find("Showing the user interface") != std::string::npos;
        }, std::chrono::seconds(90)));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        display().screenshot(kScreenshots / "user-interface.png");
    }

    auto client = authorised_client(port, app.data_dir());
    auto started = post_json(client, "/api/media/import/folder", {{"folder", library.path().string()}});
    ASSERT_TRUE(started["success"].get<bool>()) << started.dump();
    const std::string proxies = (app.data_dir() / "proxies").string();
    ASSERT_TRUE(wait_for([&] { return processes_mentioning(proxies) > 0; }, std::chrono::seconds(120)))
        << "no transcode started\n" << what_the_program_shows(display(), app);

    // One listing can miss a window (the window manager's list changes while it is read): ask
    // until it is seen.
    auto window = display().wait_for_window(app.pid(), "", std::chrono::seconds(30));
    ASSERT_TRUE(window) << what_the_program_shows(display(), app);
    EXPECT_EQ(app.close_and_wait(display(), *window), std::optional<int>(0));
    EXPECT_TRUE(wait_for([&] { return processes_mentioning(proxies) == 0; }, std::chrono::seconds(10)))
        << "an ffmpeg run outlived the program";
}
