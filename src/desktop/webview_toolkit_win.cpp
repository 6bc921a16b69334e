// The window toolkit on Windows: a Win32 window with a WebView2 web view, through the webview C
// library (webview.dll, shipped beside the program and loaded at start so that a missing piece is
// reported, not a failed start). Everything that touches the window runs on the loop thread;
// other threads hand their work to it with webview_dispatch.
#include "core/logging.h"
#include "desktop/toolkit.h"
#include "platform/desktop_open.h"
#include "platform/wide_text.h"

#include <windows.h>
#include <shobjidl.h>

#include <optional>
#include <stdexcept>
#include <thread>

namespace larkmoor::desktop {
namespace {

spdlog::logger& log() { return logging::lasting("main"); }

// The library's C interface (webview 0.12), as far as we use it.
using webview_t = void*;
using BindCallback = void (*)(const char* id, const char* request, void* arg);
using DispatchCallback = void (*)(webview_t w, void* arg);
// Filled once by load_api and then only read. Each signature has to match the library's C
// declaration, because resolve casts the address without any check of the type.
struct WebviewApi {
    webview_t (*create)(int debug, void* window);
    int (*destroy)(webview_t);
    int (*run)(webview_t);
    int (*terminate)(webview_t);
    int (*dispatch)(webview_t, DispatchCallback, void*);
    void* (*get_window)(webview_t);
    int (*set_title)(webview_t, const char*);
    int (*set_size)(webview_t, int, int, int);
    int (*navigate)(webview_t, const char*);
    int (*set_html)(webview_t, const char*);
    int (*init)(webview_t, const char*);
    int (*bind)(webview_t, const char*, BindCallback, void*);
    int (*ret)(webview_t, const char*, int, const char*);
};
constexpr int kHintNone = 0;
// A size given with this hint is the smallest the user can shrink the window to, not its current
// size.
constexpr int kHintMin = 1;

// Looks up one export and stores it with the type of the field it is given. A missing name throws,
// so a WebviewApi that load_api returns has no null pointers.
template <typename F>
void resolve(HMODULE library, const char* name, F& into) {
    into = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
    if (!into) throw WebViewUnavailable(std::string("webview.dll lacks ") + name);
}

WebviewApi load_api() {
    // The handle is not kept or freed: the library stays loaded until the process ends, and the
    // pointers taken from it stay valid as long.
    HMODULE library = ::LoadLibraryW(L"webview.dll");
    if (!library) throw WebViewUnavailable("webview.dll cannot be loaded (is the Visual C++ runtime installed?)");
    WebviewApi api{};
    resolve(library, "webview_create", api.create);
    resolve(library, "webview_destroy", api.destroy);
    resolve(library, "webview_run", api.run);
    resolve(library, "webview_terminate", api.terminate);
    resolve(library, "webview_dispatch", api.dispatch);
    resolve(library, "webview_get_window", api.get_window);
    resolve(library, "webview_set_title", api.set_title);
    resolve(library, "webview_set_size", api.set_size);
    resolve(library, "webview_navigate", api.navigate);
    resolve(library, "webview_set_html", api.set_html);
    resolve(library, "webview_init", api.init);
    resolve(library, "webview_bind", api.bind);
    resolve(library, "webview_return", api.ret);
    return api;
}

// window.larkmoor on the loading page and on pages of our own origin only: the library's binding
// is taken into this closure and removed from the page's reach. Links to other sites and new
// windows go to the user's browser instead of loading here.
std::string bridge_script(const std::string& trusted_origin) {
    // The origin is written as JSON so that it becomes a quoted JavaScript string. With an empty
    // origin the script acts only on about:blank and leaves other pages untouched, binding
    // included, for the script that load_url adds. A framed page or one of another origin loses
    // the binding and stops there. On an own page the click listener runs in the capture phase,
    // before the page's handlers, and cancels links to other origins so that the window stays on
    // its page. The replaced window.open returns null whether or not it passes the URL on.
    return "(function () {\n"
           "  var trusted = " + nlohmann::json(trusted_origin).dump() + ";\n"
           "  var blank = location.href === 'about:blank';\n"
           "  if (!trusted && !blank) return;\n"  // a script added later knows our origin and decides
           "  var raw = window.__larkmoor_bridge;\n"
           "  try { delete window.__larkmoor_bridge; } catch (e) { window.__larkmoor_bridge = undefined; }\n"
           "  var own = (blank || location.origin === trusted) && window.top === window;\n"
           "  if (!own) {\n"
           "    try { delete window.__webview__; } catch (e) { window.__webview__ = undefined; }\n"
           "    try { delete window.chrome.webview; } catch (e) {}\n"
           "    return;\n"
           "  }\n"
           "  if (!raw || window.larkmoor) return;\n"
           "  function call(method, args) { return raw(method, args); }\n"
           "  Object.defineProperty(window, 'larkmoor', {value: Object.freeze({\n"
           "    set_title: function (text) { return call('set_title', [String(text)]).then(function () {}); },\n"
           "    open_folder_dialog: function () { return call('open_folder_dialog', []); },\n"
           "    open_file_dialog: function () { return call('open_file_dialog', []); }\n"
           "  })});\n"
           "  function outside(url) { try { return new URL(url, location.href).origin !== location.origin; } catch (e) { return false; } }\n"
           "  document.addEventListener('click', function (event) {\n"
           "    var link = event.target && event.target.closest && event.target.closest('a[href]');\n"
           "    if (!link || !outside(link.href)) return;\n"
           "    event.preventDefault();\n"
           "    call('open_outside', [link.href]);\n"
           "  }, true);\n"
           "  window.open = function (url) { if (url && outside(url)) call('open_outside', [String(url)]); return null; };\n"
           "})();\n";
}

// Public calls may come from other threads, so they queue their work through on_loop. The
// constructor, run_dialog and on_call touch the view directly because they run on the loop thread.
class WebViewWindow : public Window {
public:
    // Has to run on the thread that later calls run(), since that thread's id is what
    // on_loop_thread compares with. The binding and the script are registered before set_html,
    // because an init script only reaches documents loaded after it was added.
    WebViewWindow(const WebviewApi& api, const WindowSpec& spec, ScriptBridge& bridge)
        : api_(api), bridge_(bridge), loop_thread_(std::this_thread::get_id()) {
        // Debug is off, and the null window makes the library create a window of its own.
        view_ = api_.create(0, nullptr);
        if (!view_) throw WebViewUnavailable("the WebView2 runtime did not start");
        api_.set_title(view_, spec.title.c_str());
        api_.set_size(view_, spec.min_width, spec.min_height, kHintMin);
        api_.set_size(view_, spec.width, spec.height, kHintNone);
        set_icon(spec.icon_file);
        // The library keeps this raw pointer and hands it back to on_call, so the object must not
        // move while the view exists.
        api_.bind(view_, "__larkmoor_bridge", &WebViewWindow::on_call, this);
        api_.init(view_, bridge_script("").c_str());
        api_.set_html(view_, spec.html.c_str());
    }

    ~WebViewWindow() override {
        if (view_) api_.destroy(view_);
    }

    void load_url(const std::string& url) override {
        // The URL is captured by value, because load_url returns before the queued work runs.
        on_loop([this, url] {
            // Scripts added at creation stay: each checks the origin it finds, and the newest
            // knows the trusted one.
            api_.init(view_, bridge_script(url_origin(url)).c_str());
            // Comes after init, so that the page being loaded already gets the script that knows
            // its origin.
            api_.navigate(view_, url.c_str());
        });
    }

    void set_title(const std::string& title) override {
        on_loop([this, title] { api_.set_title(view_, title.c_str()); });
    }

    void choose_folder_async(FolderChosen done) override {
        on_loop([this, done = std::move(done)] {
            // The empty filter sets no file types. A cancelled or failed dialog gives an empty
            // list, which becomes nullopt; without multiple selection, the first entry is the only
            // one.
            auto chosen = run_dialog(FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM, {});
            done(chosen.empty() ? std::nullopt : std::optional<std::string>(chosen.front()));
        });
    }

    void choose_files_async(const std::string& filter_text, FilesChosen done) override {
        on_loop([this, filter_text, done = std::move(done)] {
            done(run_dialog(FOS_ALLOWMULTISELECT | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST, parse_file_filter(filter_text)));
        });
    }

    void run() { api_.run(view_); }

protected:
    bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }

private:
    // Queues work for the loop, also when called on the loop thread itself, so it has not run yet
    // when this returns.
    void on_loop(std::function<void()> work) {
        // The C interface carries only a function pointer and a void*, so the closure goes on the
        // heap and the callback takes ownership of it, freeing it even when the work throws.
        auto* task = new std::function<void()>(std::move(work));
        api_.dispatch(view_, [](webview_t, void* data) {
            std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
            try {
                (*owned)();
            } catch (const std::exception& e) {
                // Caught here because an exception must not unwind through the C library that made
                // the call.
                log().error("Window task failed: {}", e.what());
            }
        }, task);
    }

    // Receives each call of the bound function on the loop thread. A page's set_title('Hi')
    // arrives as ["set_title",["Hi"]] with an id that names the promise waiting in the page.
    static void on_call(const char* id, const char* request, void* self_pointer) {
        auto* self = static_cast<WebViewWindow*>(self_pointer);
        // Copied because the answer may be sent after a dialog closes, long after this callback
        // has returned.
        const std::string call_id = id;
        auto answer = [self, call_id](const nlohmann::json& result) {
            // Status 0 resolves the page's promise with the JSON value; another status would
            // reject it.
            self->api_.ret(self->view_, call_id.c_str(), 0, result.dump().c_str());
        };
        try {
            // The library hands the arguments as a JSON array: [method, [args...]].
            const auto parsed = nlohmann::json::parse(request);
            const std::string method = parsed.at(0).get<std::string>();
            const nlohmann::json args = parsed.size() > 1 ? parsed.at(1) : nlohmann::json::array();
            // Handled here and not passed to the bridge. With a new window and a gesture assumed,
            // judge_navigation lets only http, https and mailto through, so a file: URL is
            // dropped; the page gets null either way.
            if (method == "open_outside") {
                const std::string url = args.at(0).get<std::string>();
                if (judge_navigation(url, "", true, true) == Navigation::open_outside) open_with_desktop(url);
                answer(nullptr);
                return;
            }
            self->bridge_.call(method, args, answer);
        } catch (const std::exception& e) {
            // Malformed JSON, a missing element or a wrong type all throw and end here, so the
            // page's promise still settles, with null.
            log().warn("Window script call refused: {}", e.what());
            answer(nullptr);
        }
    }

    void set_icon(const std::string& icon_file) {
        auto* window = static_cast<HWND>(api_.get_window(view_));
        // The program's own icon (its first icon resource); the file is for other systems.
        HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
        (void)icon_file;
        // Icons from LoadIconW are shared, so nothing has to destroy them. Without a window or an
        // icon resource the default icon stays.
        if (window && icon) {
            ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
            ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
        }
    }

    // Shows the dialog modally and returns the chosen paths in UTF-8, or an empty list when it is
    // cancelled or fails. It runs on the loop thread, where Toolkit::create has set up COM; Show
    // pumps messages itself while it waits.
    std::vector<std::string> run_dialog(FILEOPENDIALOGOPTIONS wanted, const FileFilter& filter) {
        std::vector<std::string> chosen;
        IFileOpenDialog* dialog = nullptr;
        if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
            log().error("The file dialog cannot be opened");
            return chosen;
        }
        FILEOPENDIALOGOPTIONS options = 0;
        dialog->GetOptions(&options);
        // Added to the dialog's own defaults, which setting the wanted flags alone would clear.
        dialog->SetOptions(options | wanted);
        std::wstring name;
        std::wstring patterns;
        COMDLG_FILTERSPEC spec{};
        if (!filter.patterns.empty()) {
            name = wide_text::from_utf8(filter.name);
            for (const auto& pattern : filter.patterns) {
                if (!patterns.empty()) patterns += L';';
                patterns += wide_text::from_utf8(pattern);
            }
            // The spec only borrows these two strings, so both are finished before it is filled
            // and are declared outside this block to outlive the dialog's use of them.
            spec = {name.c_str(), patterns.c_str()};
            dialog->SetFileTypes(1, &spec);
        }
        // Cancelling makes Show return a failure code, so it skips the results and leaves the list
        // empty.
        if (SUCCEEDED(dialog->Show(static_cast<HWND>(api_.get_window(view_))))) {
            IShellItemArray* items = nullptr;
            if (SUCCEEDED(dialog->GetResults(&items))) {
                DWORD count = 0;
                items->GetCount(&count);
                for (DWORD i = 0; i < count; ++i) {
                    IShellItem* item = nullptr;
                    if (FAILED(items->GetItemAt(i, &item))) continue;
                    PWSTR path = nullptr;
                    // An item without a file system path fails here and is left out. The text
                    // comes from COM's allocator, so CoTaskMemFree has to release it.
                    if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
                        chosen.push_back(wide_text::to_utf8(path));
                        ::CoTaskMemFree(path);
                    }
                    item->Release();
                }
                items->Release();
            }
        }
        dialog->Release();
        return chosen;
    }

    // Refers to the toolkit's table, so the toolkit has to outlive this window.
    const WebviewApi& api_;
    ScriptBridge& bridge_;
    std::thread::id loop_thread_;
    webview_t view_ = nullptr;
};

class WebViewToolkit : public Toolkit {
public:
    WebViewToolkit() : api_(load_api()) {}

    Window& create_window(const WindowSpec& spec, ScriptBridge& bridge) override {
        // A second window would replace the first and leave the reference already handed out
        // dangling.
        if (window_) throw std::logic_error("the window exists already");
        window_ = std::make_unique<WebViewWindow>(api_, spec, bridge);
        return *window_;
    }

    void run(std::function<void()> start) override {
        // Detached, so run returns when the window closes without waiting for this thread. What it
        // asks of the window goes through on_loop and waits in the queue for the loop.
        std::thread(std::move(start)).detach();
        window_->run();  // returns once the window is closed
    }

private:
    // Declared before window_ so that it is destroyed after it: the window's destructor still
    // calls through this table.
    WebviewApi api_;
    std::unique_ptr<WebViewWindow> window_;
};

// The Evergreen runtime registers its version under this client id, per machine or per user.
std::optional<std::string> webview_runtime_missing() {
    const wchar_t* key = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    // On 64-bit Windows, the machine-wide keys of 32-bit programs are under WOW6432Node, hence two
    // places for the machine and one for the user.
    const std::pair<HKEY, std::wstring> places[] = {
        {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\WOW6432Node\\") + key},
        {HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\") + key},
        {HKEY_CURRENT_USER, std::wstring(L"Software\\") + key},
    };
    for (const auto& [root, path] : places) {
        wchar_t version[64] = {};
        // Set afresh for each place, because RegGetValueW overwrites it with the size it found.
        DWORD size = sizeof version;
        if (::RegGetValueW(root, path.c_str(), L"pv", RRF_RT_REG_SZ, nullptr, version, &size) == ERROR_SUCCESS &&
            version[0] != L'\0' && std::wstring(version) != L"0.0.0.0") {
            return std::nullopt;
        }
    }
    // The result is the reason for the failure, so nullopt above means that the runtime was found.
    return "the Microsoft Edge WebView2 runtime is not installed";
}

}  // namespace

std::unique_ptr<Toolkit> Toolkit::create(int&, char**&) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Checked before webview.dll is loaded, so a missing runtime is reported by name and not as a
    // view that did not start.
    if (auto missing = webview_runtime_missing()) throw WebViewUnavailable(*missing);
    return std::make_unique<WebViewToolkit>();
}

}  // namespace larkmoor::desktop
