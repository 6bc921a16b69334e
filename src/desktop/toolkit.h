#pragma once
// The window toolkit as the desktop mode sees it: one window that hosts a web view, its event
// loop, and the script bridge between the page and the program. Each platform supplies one
// implementation (GTK with WebKitGTK here); the rest of the program knows only this interface.
#include "platform/native_dialogs.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkmoor::desktop {

// The window's web engine is missing on this machine; the interface can still be used in a browser.
class WebViewUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WindowSpec {
    std::string title;
    std::string html;  // the first content, shown before any URL is loaded
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::string icon_file;  // the window's icon, when the file exists
};

// Answers one script call; runs on the loop thread, exactly once per call.
using ScriptReply = std::function<void(const nlohmann::json& result)>;

// The program's side of the script bridge. The window calls it on the loop thread for every
// call that a trusted page makes; the answer may come later (after a dialog closes).
class ScriptBridge {
public:
    virtual ~ScriptBridge() = default;
    virtual void call(const std::string& method, const nlohmann::json& args, ScriptReply reply) = 0;
};

class Window : public native_dialogs::Provider {
public:
    using FolderChosen = std::function<void(std::optional<std::string>)>;
    using FilesChosen = std::function<void(std::vector<std::string>)>;

    // From any thread; carried to the loop. Loading a URL also makes its origin the one origin
    // whose pages may use the script bridge.
    virtual void load_url(const std::string& url) = 0;
    virtual void set_title(const std::string& title) = 0;

    // Open a dialog from any thread; `done` runs on the loop thread when it closes.
    virtual void choose_folder_async(FolderChosen done) = 0;
    virtual void choose_files_async(const std::string& filter, FilesChosen done) = 0;

    // The blocking forms for other threads (request threads).
    std::optional<std::string> choose_folder() override;
    std::vector<std::string> choose_files(const std::string& filter) override;

protected:
    virtual bool on_loop_thread() const = 0;
};

class Toolkit {
public:
    virtual ~Toolkit() = default;

    // The platform's toolkit, initialised; throws std::runtime_error when it cannot start (for
    // example without a display).
    static std::unique_ptr<Toolkit> create(int& argc, char**& argv);

    // The one window; `bridge` must outlive it.
    virtual Window& create_window(const WindowSpec& spec, ScriptBridge& bridge) = 0;

    // Runs the event loop on the calling thread until the window is closed (or the process is
    // asked to end by SIGINT or SIGTERM); `start` runs on a thread of its own once the loop is up.
    virtual void run(std::function<void()> start) = 0;
};

// The file dialog's filter text "Name (*.a;*.b)" split into its name (the whole text) and patterns.
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
};
FileFilter parse_file_filter(const std::string& text);

// "scheme://host[:port]" of a URL, scheme and host in lower case; empty when it has none.
std::string url_origin(const std::string& url);

// What the window does with a navigation (a link, a script, a frame, a new window) to `url`
// while pages of `trusted_origin` are its own: only those, and the blank pages, load inside;
// an outside web or mail address the user asked for opens in the user's own programs.
enum class Navigation { allow, open_outside, refuse };
Navigation judge_navigation(const std::string& url, const std::string& trusted_origin, bool new_window,
                            bool user_gesture);

}  // namespace larkmoor::desktop
