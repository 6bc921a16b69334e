// The window toolkit on Linux: GTK 3 with a WebKitGTK 4.1 web view. Everything that touches GTK
// runs on the loop thread; other threads hand their work to it through the main context.
#include "core/logging.h"
#include "desktop/toolkit.h"
#include "platform/desktop_open.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <stdexcept>
#include <chrono>
#include <thread>

namespace larkmoor::desktop {
namespace {

spdlog::logger& log() { return logging::lasting("main"); }

// Runs `work` on the loop thread (at once when already there).
void on_loop(std::function<void()> work) {
    // The work may run after the caller has returned, so it lives on the heap. GLib calls the last
    // function below to delete it once the source is done, also when the work threw.
    auto* task = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // An exception must not travel up through GLib's C frames, so it ends here as a log
            // entry.
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (const std::exception& e) {
                log().error("Window task failed: {}", e.what());
            }
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Builds the script that gives a page its window.larkmoor object. A call travels as the JSON text
// of {method, args} to on_script_message, and the promise it returns yields the parsed JSON
// answer. The origin is written with dump(), which quotes and escapes it into a valid script
// literal. While the origin is still empty, no page but about:blank gets past the first check. The
// object is frozen and its property not writable, so later page scripts cannot swap its functions.
std::string bridge_script(const std::string& trusted_origin) {
    // Defined only in the top frame of the loading page and of pages of the trusted origin.
    return "(function () {\n"
           "  var trusted = " + nlohmann::json(trusted_origin).dump() + ";\n"
           "  if (location.href !== 'about:blank' && location.origin !== trusted) return;\n"
           "  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.larkmoor;\n"
           "  if (!handler || window.larkmoor) return;\n"
           "  function call(method, args) {\n"
           "    return handler.postMessage(JSON.stringify({method: method, args: args}))\n"
           "      .then(function (answer) { return JSON.parse(answer); });\n"
           "  }\n"
           "  Object.defineProperty(window, 'larkmoor', {value: Object.freeze({\n"
           "    set_title: function (text) { return call('set_title', [String(text)]).then(function () {}); },\n"
           "    open_folder_dialog: function () { return call('open_folder_dialog', []); },\n"
           "    open_file_dialog: function () { return call('open_file_dialog', []); }\n"
           "  })});\n"
           "})();\n";
}

// GTK's patterns match letter case exactly; "*.jpg" becomes "*.[jJ][pP][gG]".
std::string any_case_pattern(const std::string& pattern) {
    std::string out;
    for (char c : pattern) {
        // std::isalpha is undefined for negative values, which a signed char holds for bytes above
        // 127.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else {
            // Wildcards, dots and digits pass unchanged: "*.mp4" becomes "*.[mM][pP]4".
            out += c;
        }
    }
    return out;
}

// The application window with its single web view. The origin given to load_url decides three
// things together: where the bridge script defines its object, which pages on_script_message
// answers, and how on_decide_policy judges a navigation. The public methods queue their work
// through on_loop and return without waiting for a dialog's answer; the signal handlers get the
// object as their last argument, so it has to stay alive as long as the loop runs.
class GtkAppWindow : public Window {
public:
    // Has to run on the loop thread: the thread that constructs the window is remembered as that
    // thread, and GTK is called directly here.
    GtkAppWindow(const WindowSpec& spec, ScriptBridge& bridge) : bridge_(bridge), loop_thread_(std::this_thread::get_id()) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, spec.title.c_str());
        gtk_window_set_default_size(window_, spec.width, spec.height);
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        // A missing icon is skipped, and the null error argument means one that cannot be read is
        // ignored as well.
        if (!spec.icon_file.empty() && g_file_test(spec.icon_file.c_str(), G_FILE_TEST_IS_REGULAR)) {
            gtk_window_set_icon_from_file(window_, spec.icon_file.c_str(), nullptr);
        }
        // Closing ends the loop at once; the window is left for the process's end to take away,
        // which spares the web view's slow teardown.
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             gtk_main_quit();
                             // TRUE stops GTK's default handling, which would destroy the window.
                             return TRUE;
                         }), nullptr);

        content_ = webkit_user_content_manager_new();
        // The name must be the same here, in the signal's detail below and in the messageHandlers
        // lookup of bridge_script. The null world is the default one, where the page's own scripts
        // run.
        webkit_user_content_manager_register_script_message_handler_with_reply(content_, "larkmoor", nullptr);
        g_signal_connect(content_, "script-message-with-reply-received::larkmoor", G_CALLBACK(on_script_message), this);
        // The script is in place before the view exists, so the very first page already gets the
        // bridge.
        install_bridge_script();

        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // Lets a page start playback from script, without a click first.
        webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

        // Without a base address the page counts as about:blank, which the bridge script and
        // page_is_trusted accept before an origin is set.
        webkit_web_view_load_html(view_, spec.html.c_str(), nullptr);
        gtk_widget_show_all(GTK_WIDGET(window_));
    }

    void load_url(const std::string& url) override {
        on_loop([this, url] {
            // The order matters: the script is built from the origin and runs at document start,
            // so both must be renewed before the load begins. on_decide_policy then judges this
            // very load against the new origin.
            trusted_origin_ = url_origin(url);
            install_bridge_script();
            webkit_web_view_load_uri(view_, url.c_str());
        });
    }

    void set_title(const std::string& title) override {
        on_loop([this, title] { gtk_window_set_title(window_, title.c_str()); });
    }

    // Returns at once; `done` runs later on the loop thread, with no path when the dialog was
    // cancelled.
    void choose_folder_async(FolderChosen done) override {
        on_loop([this, done = std::move(done)] {
            auto* dialog = gtk_file_chooser_native_new("Choose a folder", window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                       "_Select", "_Cancel");
            run_dialog(dialog, [done](GtkFileChooser* chooser, bool accepted) {
                std::optional<std::string> path;
                if (accepted) {
                    if (char* name = gtk_file_chooser_get_filename(chooser)) {
                        // GTK hands over this string, so it is copied and then freed here.
                        path = name;
                        g_free(name);
                    }
                }
                done(std::move(path));
            });
        });
    }

    // Works like choose_folder_async, but a cancelled dialog gives an empty list.
    void choose_files_async(const std::string& filter_text, FilesChosen done) override {
        on_loop([this, filter_text, done = std::move(done)] {
            auto* dialog = gtk_file_chooser_native_new("Choose media files", window_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                       "_Open", "_Cancel");
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
            const FileFilter parsed = parse_file_filter(filter_text);
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, parsed.name.c_str());
            for (const auto& pattern : parsed.patterns) gtk_file_filter_add_pattern(filter, any_case_pattern(pattern).c_str());
            // The chooser takes over the filter's floating reference, so it is not released here.
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
            run_dialog(dialog, [done](GtkFileChooser* chooser, bool accepted) {
                std::vector<std::string> paths;
                if (accepted) {
                    GSList* names = gtk_file_chooser_get_filenames(chooser);
                    for (GSList* item = names; item; item = item->next) {
                        paths.emplace_back(static_cast<char*>(item->data));
                        // The names and the list are separate allocations: g_slist_free releases
                        // the nodes but not the strings they point to.
                        g_free(item->data);
                    }
                    g_slist_free(names);
                }
                done(std::move(paths));
            });
        });
    }

protected:
    bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }

private:
    using DialogClosed = std::function<void(GtkFileChooser*, bool accepted)>;

    // Shows the dialog without a nested loop; `closed` runs once when it is answered.
    void run_dialog(GtkFileChooserNative* dialog, DialogClosed closed) {
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // The callback has to outlive this function, as the answer comes from a later turn of the
        // loop. It belongs to the signal connection, whose destroy function deletes it when the
        // connection goes away.
        auto* pending = new DialogClosed(std::move(closed));
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto* callback = static_cast<DialogClosed*>(data);
                try {
                    (*callback)(GTK_FILE_CHOOSER(d), response == GTK_RESPONSE_ACCEPT);
                } catch (const std::exception& e) {
                    log().error("Dialog answer failed: {}", e.what());
                }
                // Drops the reference held since the dialog was created. This has to come after
                // the callback, which still reads the chosen names from the dialog, and it also
                // takes the connection and its DialogClosed away.
                g_object_unref(d);
            }),
            pending, [](gpointer data, GClosure*) { delete static_cast<DialogClosed*>(data); }, GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    // Replaces the script instead of adding another: a leftover one would go on defining the
    // bridge for the former origin. The change reaches documents loaded from now on, not the one
    // on display.
    void install_bridge_script() {
        webkit_user_content_manager_remove_all_scripts(content_);
        WebKitUserScript* script =
            webkit_user_script_new(bridge_script(trusted_origin_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        // The content manager keeps its own reference, so the local one is given up.
        webkit_user_script_unref(script);
    }

    // Asks for the view's address at the time of the call. The check inside the script is not
    // enough, because the message handler belongs to the whole view and a page can post to it
    // without window.larkmoor. A view with no address yet counts as about:blank.
    bool page_is_trusted() const {
        const char* uri = webkit_web_view_get_uri(view_);
        const std::string current = uri ? uri : "about:blank";
        return current == "about:blank" || (!trusted_origin_.empty() && url_origin(current) == trusted_origin_);
    }

    // Answers one bridge call, now or later. TRUE on every path tells WebKit that the reply is
    // taken care of, so each path either replies or hands `answer` to the bridge.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self_ptr) {
        auto* self = static_cast<GtkAppWindow*>(self_ptr);
        if (!self->page_is_trusted()) {
            webkit_script_message_reply_return_error_message(reply, "not available on this page");
            return TRUE;
        }
        nlohmann::json message;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            // With exceptions turned off, bad JSON gives a discarded value. That fails the
            // is_object test below, just like the null left behind when the message is not a
            // string.
            message = nlohmann::json::parse(text, nullptr, false);
            g_free(text);
        }
        if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "malformed bridge call");
            return TRUE;
        }
        // The bridge may answer long after this handler has returned, for instance when a dialog
        // closes. The reply and the script context are therefore each held by a reference that
        // `answer` releases.
        webkit_script_message_reply_ref(reply);
        JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        // Shared by all copies of `answer`, so a second answer does nothing and the two references
        // are released only once.
        auto answered = std::make_shared<bool>(false);
        ScriptReply answer = [reply, context, answered](const nlohmann::json& result) {
            if (*answered) return;
            *answered = true;
            // The result travels as JSON text, which the script parses again: a null result
            // arrives as "null" and becomes null in the page.
            JSCValue* text = jsc_value_new_string(context, result.dump().c_str());
            webkit_script_message_reply_return_value(reply, text);
            g_object_unref(text);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        try {
            self->bridge_.call(message["method"].get<std::string>(),
                               message.value("args", nlohmann::json::array()), answer);
        } catch (const std::exception& e) {
            log().error("Script bridge call failed: {}", e.what());
            // Settles the page's promise with null so that it does not wait forever; if the bridge
            // had answered before it threw, this has no effect.
            answer(nullptr);
        }
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self_ptr) {
        // Must come before the cast below: a response decision is of another class, while
        // navigations and new windows are both navigation decisions.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default handling
        auto* self = static_cast<GtkAppWindow*>(self_ptr);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string url = uri ? uri : "";
        // A clicked link counts as the user's doing even when WebKit does not flag a gesture.
        const bool user_gesture = webkit_navigation_action_is_user_gesture(action) ||
                                  webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        switch (judge_navigation(url, self->trusted_origin_, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                 user_gesture)) {
            case Navigation::allow:
                webkit_policy_decision_use(decision);
                return TRUE;
            case Navigation::open_outside:
                try {
                    open_with_desktop(url);
                } catch (const std::exception& e) {
                    log().warn("Could not open {} outside the window: {}", url, e.what());
                }
                // From here, as after a refusal, the decision is ignored below: the view stays on
                // its page whether or not the desktop could open the address.
                break;
            case Navigation::refuse:
                // Cut to 200 bytes, as an address that carries its content inline can be very
                // long.
                log().info("Refused to load {} in the window", url.substr(0, 200));
                break;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // New windows are never made; decide-policy has already sent their address outside.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // The page's web process crashed or was ended: without a new one the window would stay blank
    // for good. The page is loaded anew (the loading page, while start-up still runs), a few
    // times a minute at most, so that a process that cannot live does not restart without end.
    static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
        auto* self = static_cast<GtkAppWindow*>(self_ptr);
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                               : "it was ended";
        const auto now = std::chrono::steady_clock::now();
        // The minute runs from the first end counted in it. Ends at 0, 10 and 20 s each bring a
        // reload, and a fourth at 30 s does not; had the fourth come at 70 s, it would have
        // started a new count at 1.
        if (now - self->reloads_since_ > std::chrono::minutes(1)) {
            self->reloads_since_ = now;
            self->recent_reloads_ = 0;
        }
        if (++self->recent_reloads_ > 3) {
            log().error("The window's web process ended ({}) again; not reloading", why);
            return;
        }
        log().warn("The window's web process ended ({}); reloading the page", why);
        webkit_web_view_reload(view);
    }

    // Held by reference, so the bridge must outlive the window.
    ScriptBridge& bridge_;
    std::thread::id loop_thread_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::chrono::steady_clock::time_point reloads_since_{};
    int recent_reloads_ = 0;
    // Empty until the first load_url; until then page_is_trusted accepts nothing but about:blank.
    std::string trusted_origin_;  // touched on the loop thread only
};

// Owns the one window and runs GTK's main loop. create_window returns a reference that lasts as
// long as this object, and a second call throws. The window should exist before run, which blocks
// until it is closed or a signal arrives.
class GtkToolkit : public Toolkit {
public:
    Window& create_window(const WindowSpec& spec, ScriptBridge& bridge) override {
        if (window_) throw std::logic_error("the window exists already");
        window_ = std::make_unique<GtkAppWindow>(spec, bridge);
        return *window_;
    }

    void run(std::function<void()> start) override {
        // Interrupt and terminate close the window like the user would.
        for (int sig : {SIGINT, SIGTERM}) {
            // GLib calls this from the main loop and not inside the signal handler itself, where
            // calling GTK would not be allowed.
            g_unix_signal_add(sig, +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }, nullptr);
        }
        auto* task = new std::function<void()>(std::move(start));
        // Waits in the idle queue, so `start` begins only once the loop is turning. It then gets a
        // thread of its own, which leaves the loop free to draw and to serve on_loop. An exception
        // must not leave `start`, as that would end the process.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                std::thread(std::move(*static_cast<std::function<void()>*>(data))).detach();
                return G_SOURCE_REMOVE;
            },
            task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        // Returns after gtk_main_quit, without waiting for the detached thread.
        gtk_main();
    }

private:
    std::unique_ptr<GtkAppWindow> window_;
};

}  // namespace

std::unique_ptr<Toolkit> Toolkit::create(int& argc, char**& argv) {
    // Set before GTK starts, because GTK derives the window's class from the program name, by
    // which desktops match a window to its launcher.
    g_set_prgname("larkmoor");
    g_set_application_name("Larkmoor");
    // Unlike gtk_init, this reports a missing display instead of ending the process. It removes
    // the options GTK understands from the arguments, which is why they are passed by reference.
    if (!gtk_init_check(&argc, &argv)) {
        throw std::runtime_error("Cannot open the display for the window; start with --no-window to run without one");
    }
    return std::make_unique<GtkToolkit>();
}

}  // namespace larkmoor::desktop
