/*
 * Turns one request into one response. handle wraps dispatch, which runs the host check, the token
 * gate and the cross-site check ahead of the router, so a refused request reaches no endpoint. A
 * GET or HEAD whose path no route claims falls to the built interface's files and then to its
 * index.html, which lets client-side addresses load. Endpoints can report failure by throwing:
 * handle maps the exception to an answer, then adds the CORS and page headers to whatever came
 * out, refusals included.
 */
#include "web/app.h"

#include "web/access_token.h"
#include "web/request_origin.h"

#include "core/config.h"
#include "core/logging.h"
#include "db/damage.h"
#include "web/envelope.h"
#include "web/file_response.h"
#include "web/http_error.h"
#include "web/routes.h"
#include "core/text.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace larkmoor::web {
namespace {

// Fetched at the first call and not while the program's statics are still being set up.
std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("app_core");
    return logger;
}

// The interface's pages run only our own scripts and may not be framed by another page, where a
// decoy could make the user click its buttons. Styles may be inline: the interface's components
// set them on elements.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'none'";

// Matches the start of the type, so "text/html; charset=utf-8" counts too; other types are left as
// they are.
void add_page_policy(Response& response) {
    if (response.content_type.rfind("text/html", 0) != 0) return;
    response.set_header("Content-Security-Policy", kPagePolicy);
    // Says the same as frame-ancestors, for browsers that do not know that directive.
    response.set_header("X-Frame-Options", "DENY");
}

}  // namespace

// Works on the text alone and does not ask whether the file exists. "/assets//./app.js" gives
// root/assets/app.js, while "/a/../b" is refused although it would stay inside.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, const std::string& request_path) {
    std::string rel = request_path;
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
    // "/" ends up empty here, which sends the caller on to index.html. A zero byte would cut the
    // name short in calls that take C strings.
    if (rel.empty() || rel.find('\0') != std::string::npos) return std::nullopt;
    std::filesystem::path joined = root;
    std::stringstream parts(rel);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        joined /= part;
    }
    return joined;
}

// settings_ must stay declared before access_gate_ in the class: members are built in that order,
// and the gate copies its token from the settings. Afterwards the gate's copy is the one requests
// are checked against; replacing it leaves settings_ unchanged.
App::App(AppSettings settings) : settings_(std::move(settings)), access_gate_(settings_.access_token) {
    const std::string& origins = settings_.cors_origins;
    if (origins == "*") {
        cors_any_ = true;
    } else {
        std::stringstream list(origins);
        std::string item;
        while (std::getline(list, item, ',')) {
            item = text::trim(item);
            // Blank entries are dropped, so "a, ,b" gives two origins and an empty setting gives
            // none.
            if (!item.empty()) cors_list_.push_back(item);
        }
    }
}

bool App::origin_allowed(const std::string& origin) const {
    // Compared as whole text: another scheme, port or spelling is another origin.
    return cors_any_ || std::find(cors_list_.begin(), cors_list_.end(), origin) != cors_list_.end();
}

void App::add_cors_headers(const Request& request, Response& response) const {
    auto origin = request.header("Origin");
    if (!origin || !origin_allowed(*origin)) return;
    response.set_header("Access-Control-Allow-Origin", cors_any_ ? "*" : *origin);
    // The answer differs by origin, so a cache must not hand one origin's copy to another.
    if (!cors_any_) response.set_header("Vary", "Origin");
}

// A foreign name can be made to resolve to this machine, and the browser then treats that page as
// being of our origin. Its Host header still carries the foreign name, which is what this looks
// at.
bool App::host_allowed(const Request& request) const {
    if (!settings_.require_loopback_host) return true;
    auto host = request.header("Host");
    if (!host) return true;  // HTTP/1.0 clients send none; a browser always does
    return is_loopback_host_header(*host);
}

Response App::serve_frontend(const Request& request) const {
    if (auto file = resolve_inside(settings_.static_dir, request.path)) {
        std::error_code ec;
        // The error code form reports a failed lookup as false instead of throwing.
        if (std::filesystem::is_regular_file(*file, ec)) {
            try {
                return file_response(request, *file);
            } catch (const std::exception&) {
                // an unreadable file is treated like a missing one
            }
        }
    }
    return not_found(request);
}

Response App::not_found(const Request& request) const {
    // A script calling a missing endpoint needs an error it can read; the interface's page would
    // look like an answer.
    if (request.path.rfind("/api", 0) == 0) return envelope_err("Not found", 404);
    auto index = settings_.static_dir / "index.html";
    std::error_code ec;
    if (std::filesystem::is_regular_file(index, ec)) {
        try {
            Response r = file_response(request, index);
            // Client-side routes always get the full page.
            if (r.status == 206) r = file_response(Request{}, index);
            return r;
        } catch (const std::exception&) {
        }
    }
    return envelope_err("Not found", 404);
}

Response App::dispatch(Request& request) const {
    if (!host_allowed(request)) return envelope_err(reason_phrase(403), 403);
    if (auto refusal = access_gate_.check(request)) return *refusal;
    const auto allowed = [this](const std::string& origin) { return origin_allowed(origin); };
    // A valid session shows which browser is asking, not which page made it ask, so the gate alone
    // does not settle this.
    if (is_cross_site_write(request, allowed) || is_cross_site_api_request(request, allowed)) {
        return envelope_err(reason_phrase(403), 403);
    }

    // CORS preflight from an allowed origin.
    if (request.method == "OPTIONS" && request.header("Origin") && request.header("Access-Control-Request-Method") &&
        origin_allowed(*request.header("Origin"))) {
        // Access-Control-Allow-Origin is left to add_cors_headers, which handle calls afterwards.
        // A preflight from an origin not on the list skips this block and goes to the router.
        Response r;
        r.status = 200;
        r.set_header("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
        if (auto wanted = request.header("Access-Control-Request-Headers")) {
            r.set_header("Access-Control-Allow-Headers", *wanted);
        }
        r.set_header("Access-Control-Max-Age", "600");
        return r;
    }

    auto match = router_.find(request.method, request.path);
    if (match.handler) {
        // Must happen before the handler runs, since the request is all the handler receives.
        request.path_params = std::move(match.captures);
        return (*match.handler)(request);
    }
    // The path exists under another method. This comes before the frontend fallback, so a GET on a
    // path registered only for POST gets 405 and not the page.
    if (match.path_matched) return envelope_err("Method not allowed", 405);
    if (request.method == "GET" || request.method == "HEAD") return serve_frontend(request);
    return envelope_err("Method not allowed", 405);
}

// The first catch that fits wins, so the specific types must stay above std::exception.
Response App::handle(Request& request) const {
    Response response;
    try {
        response = dispatch(request);
    } catch (const HttpError& e) {
        if (e.status() == 404) {
            // An endpoint outside /api that throws 404 can thus still end in the interface's page.
            response = not_found(request);
        } else if (e.status() == 405) {
            response = envelope_err("Method not allowed", 405);
        } else {
            response = envelope_err(reason_phrase(e.status()), e.status());
        }
    } catch (const db::DatabaseDamaged& e) {
        // Not a fault of the request: the interface already says the file is damaged.
        response = envelope_err(e.what(), 503);
    } catch (const db::DatabaseError& e) {
        // SQLite keeps the primary code in the low byte of an extended one: 266 & 0xff is 10,
        // SQLITE_IOERR. Without the mask, extended forms of a code would not match.
        if ((e.code() & 0xff) == SQLITE_FULL) {
            response = envelope_err("The disk is full: free some space, then try again", 507);
        } else {
            logging::log_failure(*log(), spdlog::level::err, std::string("Unhandled exception: ") + e.what(), e);
            response = envelope_err("Internal server error", 500);
        }
    } catch (const std::exception& e) {
        logging::log_failure(*log(), spdlog::level::err, std::string("Unhandled exception: ") + e.what(), e);
        // The details go to the log only; the client gets a fixed text.
        response = envelope_err("Internal server error", 500);
    } catch (...) {
        log()->error("Unhandled exception: unknown failure");
        response = envelope_err("Internal server error", 500);
    }
    // Done after the catches so that error answers carry the headers too; without them a browser
    // would hide the error from a page of an allowed origin.
    add_cors_headers(request, response);
    add_page_policy(response);
    return response;
}

std::unique_ptr<App> create_app(bool require_loopback_host, std::string access_token,
                                std::function<void(const std::string&)> on_token_replaced) {
    // Without a token the gate would let everyone in.
    if (access_token.empty()) throw std::invalid_argument("the HTTP application needs an access token");
    const auto& c = config::get();
    AppSettings s;
    s.static_dir = c.base_dir / "frontend" / "dist";
    s.frames_dir = c.frames_dir;
    s.proxy_dir = c.proxy_dir;
    s.max_content_length = c.max_content_length;
    s.cors_origins = c.cors_origins;
    s.require_loopback_host = require_loopback_host;
    s.access_token = std::move(access_token);
    s.on_token_replaced = std::move(on_token_replaced);
    auto app = std::make_unique<App>(std::move(s));
    // The routes are added before the application is handed out, because handle reads the router
    // without taking a lock.
    register_media_routes(*app);
    register_library_routes(*app);
    register_search_routes(*app);
    register_files_routes(*app);
    register_settings_routes(*app);
    register_models_routes(*app);
    return app;
}

}  // namespace larkmoor::web
