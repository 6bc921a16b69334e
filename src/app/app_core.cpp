#include "app/app_core.h"

#include "app/core_configuration.h"
#include "app/ffmpeg_check.h"
#include "app/recovery.h"
#include "app/remote_access.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/os_error.h"
#include "core/text.h"
#include "dao/settings_dao.h"
#include "db/schema.h"
#include "embed/embedding_service.h"
#include "indexer/media_details.h"
#include "library/disk_follower.h"
#include "library/library_sync.h"
#include "library/models_arrival.h"
#include "models/model_download.h"
#include "platform/desktop_open.h"
#include "platform/exit_handlers.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/shutdown_request.h"
#include "platform/sockets.h"
#include "vector/vector_store.h"
#include "web/app.h"
#include "web/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

namespace larkmoor::app_core {
namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("app_core");
    return logger;
}

std::atomic<web::HttpServer*> g_serving{nullptr};

// Interrupt, terminate (or the console's equivalents) end the server; the process then exits.
void watch_for_shutdown_requests() {
    shutdown_request::watch([](const std::string& reason) {
        log()->info("Shutting down ({})", reason);
        if (auto* server = g_serving.load()) server->stop();
        exit_now(0);
    });
}

// Replacing the token ("sign out other devices") also replaces the copy command-line clients read.
void keep_replaced_token(const std::string& token) {
    try {
        mirror_access_token(token);
    } catch (const std::exception& e) {
        log()->error("Cannot write the new access token to {}: {}", access_token_file().string(), e.what());
    }
}

// A page in the data directory that sends the browser on to `address`. The browser is handed
// this file rather than the address itself: a program's command line is open to every account
// on the machine, and the address holds the token.
std::filesystem::path page_opening(const std::string& address) {
    const auto page = config::get().data_dir / "open-in-browser.html";
    private_files::write_private_file(
        page, "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
              "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n<title>Larkmoor</title>\n"
              "<a href=\"" + address + "\">Open Larkmoor</a>\n");
    return page;
}

// Asks the server's root until it answers with a success status: at most 60 tries, 1 s each,
// 0.2 s apart. Start-up goes on either way.
void wait_until_serving(int port, const std::string& token) {
    for (int attempt = 0; attempt < 60; ++attempt) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(1);
        client.set_read_timeout(1);
        client.set_write_timeout(1);
        client.set_bearer_token_auth(token);
        if (auto answer = client.Get("/"); answer && answer->status >= 200 && answer->status < 300) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

int find_free_port() {
    std::random_device rd;
    std::mt19937 rng(rd());
    std::uniform_int_distribution<int> dist(10000, 20000);
    while (true) {
        int port = dist(rng);
        if (!sockets::loopback_port_in_use(port)) return port;
    }
}

void _count_launch() {
    try {
        auto count = dao::increment_launch_count();
        log()->info("Launch count: {}", count);
    } catch (const std::exception& e) {
        log()->warn("Failed to record launch count: {}", e.what());
    }
}

// Models fetched or taken from a folder while the program runs: media that waited for them are
// indexed now. Those that an earlier version failed for want of a model wait like the others.
void requeue_when_models_arrive() {
    library::pend_media_that_failed_for_models();
    models::set_models_installed_handler([] { library::requeue_media_that_waited_for_models(); });
}

void preload_models() {
    try {
        embedding_service::load_models();
    } catch (const std::exception& e) {
        log()->warn("Failed to pre-load embedding models: {}", e.what());
    }
}

int run_headless(bool open_in_browser) {
    watch_for_shutdown_requests();
    shutdown_request::ignore_broken_connections();

    config::core_configure();
    db::_run_schema();
    _check_ffmpeg();  // also arranges for running ffmpeg children to end with the process
    embedding_service::load_configuration();  // a bad EMBED_THREADS stops start-up here
    _count_launch();

    const std::string host = config::env_or("HOST", "127.0.0.1");
    const bool loopback_only = web::is_loopback_host(host);
    // Every client shows it, this machine's own included: another account may reach loopback too.
    const std::string token = access_token();
    // Only ever called while serving, when PORT has been read and found good.
    auto app = web::create_app(loopback_only, token, [host](const std::string& replaced) {
        keep_replaced_token(replaced);
        const auto port = config::parse_whole_number("PORT", config::env_or("PORT", "6010"));
        log()->info("Open {} in a browser", browser_address(host, static_cast<int>(port), replaced));
    });

    requeue_when_models_arrive();
    preload_models();
    _resume_pending_indexing();
    indexer::start_details_fill();  // media indexed before dates and sizes were recorded
    // After recovery, so that the rescan sees the rows as recovery left them; and once the folders
    // are watched, so that a change during the rescan is seen by one or the other.
    library::start_following_disk([] { library::start_library_sync(); });

    const auto port = config::parse_whole_number("PORT", config::env_or("PORT", "6010"));
    const bool debug = text::ascii_lower(config::env_or("LARKMOOR_DEBUG", "false")) == "true";
    log()->info("Starting Quorvane (headless) on port {} (debug={})", port, debug ? "True" : "False");

    web::HttpServer server(*app, 48, debug);
    server.bind(host, static_cast<int>(port));
    const std::string address = browser_address(host, static_cast<int>(port), token);
    log()->info("Open {} in a browser", address);
    g_serving.store(&server);
    if (open_in_browser) {
        try {
            open_with_desktop(paths::text(page_opening(address)));
        } catch (const std::exception& e) {
            log()->warn("Cannot open the browser: {}", e.what());
        }
    }
    // Right after start-up, so that reading the vectors (gigabytes of fresh memory) does not hold
    // up the first answer. Searches wait for this load; nothing else does.
    vector_store::start_loading_cache();
    server.serve();
    return 0;
}

void run_desktop_init(int port, const std::function<void()>& on_ready) {
    shutdown_request::ignore_broken_connections();
    db::_run_schema();
    _check_ffmpeg();
    embedding_service::load_configuration();
    _count_launch();
    // Lives as long as the process: the server thread is never joined.
    const std::string token = access_token();
    static std::unique_ptr<web::App> app = web::create_app(true, token, keep_replaced_token);
    static web::HttpServer server(*app);

    log()->info("Starting Quorvane (desktop) on http://127.0.0.1:{}", port);
    std::thread([port] {
        try {
            server.bind("127.0.0.1", port);
            server.serve();
        } catch (const std::exception& e) {
            log()->error("The HTTP server stopped: {}", e.what());
        }
    }).detach();
    wait_until_serving(port, token);
    vector_store::start_loading_cache();  // as in headless mode: searches wait for it, nothing else does

    requeue_when_models_arrive();
    preload_models();
    _resume_pending_indexing();
    indexer::start_details_fill();  // media indexed before dates and sizes were recorded
    // After recovery, so that the rescan sees the rows as recovery left them; and once the folders
    // are watched, so that a change during the rescan is seen by one or the other.
    library::start_following_disk([] { library::start_library_sync(); });
    on_ready();
}

}  // namespace larkmoor::app_core
