// The program's entry: reads the command line and starts the chosen run mode.
#include "app/app_core.h"
#include "app/desktop_mode.h"
#include "core/logging.h"
#include "embed/model_probe.h"
#include "platform/console.h"
#include "platform/exit_handlers.h"

#include <cstring>
#include <iostream>
#include <string>

namespace {

const char* kUsage = "usage: larkmoor [-h] [--no-window]\n";
const char* kHelp =
    "\n"
    "Quorvane\n"
    "\n"
    "options:\n"
    "  -h, --help   show this help message and exit\n"
    "  --no-window  Run in headless server mode, without the desktop window\n";

}  // namespace

int main(int argc, char** argv) {
    larkmoor::console::attach_to_parent();
    // The program never loads a model that has not passed a test run in a process of its own.
    larkmoor::embedding_service::probe_models_before_loading();
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage << kHelp;
            return 0;
        }
        if (arg == "--no-window") {
            headless = true;
            continue;
        }
        std::cerr << kUsage << "larkmoor: error: unrecognized arguments: " << arg << "\n";
        return 2;
    }

    bool headless_in_browser = false;
    if (!headless) {
        try {
            larkmoor::app_core::run_desktop(argc, argv);
            headless_in_browser = true;  // no window engine here: the user's browser shows the interface
        } catch (const std::exception& e) {
            std::cerr << "larkmoor: " << e.what() << "\n";
            return 1;
        }
    }

    try {
        int status = larkmoor::app_core::run_headless(headless_in_browser);
        larkmoor::exit_now(status);
    } catch (const std::exception& e) {
        larkmoor::logging::log_failure(*larkmoor::logging::get("main"), spdlog::level::critical,
                                       std::string("Start-up failed: ") + e.what(), e);
        std::cerr << "larkmoor: " << e.what() << "\n";
        larkmoor::exit_now(1);
    }
}
