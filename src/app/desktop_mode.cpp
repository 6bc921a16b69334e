#include "app/desktop_mode.h"

#include "app/app_core.h"
#include "app/core_configuration.h"
#include "app/remote_access.h"
#include "core/config.h"
#include "core/logging.h"
#include "desktop/loading_page.h"
#include "desktop/script_bridge.h"
#include "desktop/toolkit.h"
#include "platform/native_dialogs.h"
#include "video/transcode.h"
#include "platform/user_dirs.h"
#include "platform/paths.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace larkmoor::app_core {
namespace {

// Set once, before the loop starts; only read afterwards.
desktop::Window* _window = nullptr;

// Runs on the thread the toolkit starts once the window is up. A failure ends only this thread:
// the window keeps its loading page until the user closes it.
void _background_init() {
    try {
        config::core_configure();
        const int port = find_free_port();
        run_desktop_init(port, [port] {
            const std::string address = "http://127.0.0.1:" + std::to_string(port);
            logging::get("main")->info("Showing the user interface at {}", address);
            // The first visit trades the token for the session cookie and lands on the interface
            // without it, so the user never types it and the page's address never shows it.
            if (_window) _window->load_url(browser_address("127.0.0.1", port, access_token()));
        });
    } catch (const std::exception& e) {
        logging::log_failure(*logging::get("main"), spdlog::level::critical,
                             std::string("Start-up failed: ") + e.what(), e);
    }
}

}  // namespace

void run_desktop(int& argc, char**& argv) {
    std::unique_ptr<desktop::Toolkit> toolkit;
    try {
        toolkit = desktop::Toolkit::create(argc, argv);
    } catch (const desktop::WebViewUnavailable& e) {
        const std::string reason = std::string("The window cannot open: ") + e.what() +
                                   ". Larkmoor opens in your web browser instead.";
        std::cerr << reason << "\n";
        try {
            logging::get("main")->warn("{}", reason);
        } catch (...) {
        }
        return;
    }
    static desktop::Api api;
    desktop::WindowSpec spec;
    spec.title = "Larkmoor";
    spec.html = desktop::LOADING_HTML;
    spec.width = 1280;
    spec.height = 800;
    spec.min_width = 800;
    spec.min_height = 600;
    spec.icon_file = paths::text(user_dirs::base_dir() / "resources" / "icons" / "larkmoor-256.png");
    _window = &toolkit->create_window(spec, api);
    api.attach(_window);
    native_dialogs::install(_window);

    toolkit->run(_background_init);

    // The window is closed: stop the long ffmpeg runs, then end at once, leaving the server, the
    // worker and any start-up still in progress to end with the process.
    transcode::_terminate_all_ffmpeg();
    try {
        logging::flush_all();
    } catch (...) {
    }
    std::_Exit(0);
}

}  // namespace larkmoor::app_core
