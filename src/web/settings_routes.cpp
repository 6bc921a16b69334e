// Preferences, the state of the data and maintenance of the index: /api/settings (logger
// "web.settings"). The two single-key endpoints answer plain objects; the rest the envelope.
#include "core/config.h"
#include "core/legacy_data.h"
#include "core/logging.h"
#include "dao/media_file_dao.h"
#include "dao/settings_dao.h"
#include "library/data_size.h"
#include "library/media_service.h"
#include "platform/desktop_open.h"
#include "platform/remove_tree.h"
#include "core/text.h"
#include "vector/vector_store.h"
#include "web/app.h"
#include "web/envelope.h"
#include "web/query_number.h"
#include "web/routes.h"
#include "web/settings_values.h"
#include "platform/paths.h"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace larkmoor::web {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return logging::lasting("web.settings"); }

Response _ok(Json data = nullptr, const std::string& message = "ok", int status = 200) {
    return envelope_ok(std::move(data), message, status);
}
Response _err(const std::string& message, int status = 400) { return envelope_err(message, status); }

// min_score and min_score_picture: the relevance cuts the user interface applies to the results of
// text queries and of picture queries (0..1); the two score on different scales.
constexpr std::array<std::string_view, 7> ALLOWED_KEYS = {"language",           "launch_count",
                                                          "review_prompt",      "scene_change_threshold",
                                                          "legacy_notice_dismissed", "min_score",
                                                          "min_score_picture"};
constexpr std::array<std::string_view, 3> _ALLOWED_SCHEMES = {"https://", "mailto:", "ms-windows-store://"};

// Exact, case-sensitive match. Both single-key endpoints ask here first, so a name outside the
// list gets the same 404 whether or not the store holds a row for it.
bool is_allowed_key(const std::string& key) {
    for (auto allowed : ALLOWED_KEYS) {
        if (key == allowed) return true;
    }
    return false;
}

Response plain(Json body, int status = 200) { return Response::json(body, status); }
Response unknown_key() { return plain({{"error", "Unknown setting key"}}, 404); }

Response get_one(Request& request) {
    const std::string& key = request.path_params.at(0);
    if (!is_allowed_key(key)) return unknown_key();
    // An allowed key that was never stored is still a 200, with a null value; 404 is kept for
    // unknown names. A stored value comes back as text: after a PUT of 7 this answers "7", while
    // get_all turns launch_count into a number.
    auto value = dao::get_setting(key);
    return plain({{"key", key}, {"value", value ? Json(*value) : Json(nullptr)}});
}

Response put_one(Request& request) {
    const std::string& key = request.path_params.at(0);
    if (!is_allowed_key(key)) return unknown_key();  // before the body is read
    const Json body = request.json_object();
    auto it = body.find("value");
    // Null counts as missing, which keeps it away from setting_text, where it would throw. The
    // values false, 0 and "" are present and are stored.
    if (it == body.end() || it->is_null()) return plain({{"error", "Missing 'value' in request body"}}, 400);
    dao::set_setting(key, settings::setting_text(*it));
    // The answer echoes the JSON value as it was sent, not the stored text: a PUT of true stores
    // "True" and answers true, and a later GET answers "True".
    return plain({{"key", key}, {"value", *it}});
}

// put_one accepts any text for launch_count, so the stored value need not be a number. Absent text
// and text the parser rejects with std::invalid_argument both count as 0, so one odd value does
// not fail the whole settings answer.
std::int64_t whole_number_or_zero(const std::optional<std::string>& text) {
    if (!text) return 0;
    try {
        return parse_whole_number(*text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
}

std::string text_or_empty(const Json& settings, const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response get_all(Request&) {
    Json data = dao::get_all_settings();
    // The map starts as everything get_all_settings returns, without the ALLOWED_KEYS filter of
    // the single-key endpoints. Another secret kept among the settings would need its own erase
    // here.
    data.erase(dao::ACCESS_TOKEN_KEY);  // a secret, never sent back
    std::optional<std::string> launch;
    if (auto it = data.find("launch_count"); it != data.end() && it->is_string()) launch = it->get<std::string>();
    const std::string review_prompt = text_or_empty(data, "review_prompt");
    const std::string legacy_notice_dismissed = text_or_empty(data, "legacy_notice_dismissed");
    const auto& c = config::get();
    // These three members are set even when nothing is stored, as 0, "" and "", and launch_count
    // becomes a number. The other stored settings stay as get_all_settings returned them.
    data["launch_count"] = whole_number_or_zero(launch);
    data["review_prompt"] = review_prompt;
    data["legacy_notice_dismissed"] = legacy_notice_dismissed;
    data["legacy_data_present"] = app_core::legacy_data_present();
    // For display only: with the home directory /home/u, /home/u/data is sent as ~/data, which
    // file functions would not resolve.
    data["data_dir"] = settings::_display_path(paths::text(c.data_dir));
    data["legacy_data_dir"] = settings::_display_path(paths::text(c.legacy_data_dir));
    data["media_count"] = dao::count_media_total();
    data["embedding_count"] = vector_store::count_embeddings();
    data["data_size_bytes"] = library::data_directory_bytes();
    return _ok(std::move(data));
}

Response reset_index(Request&) {
    // The service reports the refusal itself. A separate busy check here could be out of date by
    // the time the reset began.
    const auto outcome = library::reset_index();
    if (outcome.refused) {
        return _err("Indexing is currently running. Please wait for it to finish before resetting.", 409);
    }
    return _ok({{"removed_media", outcome.removed_media}},
               "The index has been reset. You can now import your media again.");
}

Response remove_legacy_data(Request&) {
    const fs::path legacy = config::get().legacy_data_dir;
    std::error_code ec;
    // With an error code, is_directory answers false instead of throwing when the path is missing
    // or cannot be examined. Both cases give a 200 with removed false, so asking again after a
    // successful removal is no error.
    if (!fs::is_directory(legacy, ec)) return _ok({{"removed", false}}, "No previous data found");
    try {
        remove_tree(legacy);
    } catch (const std::exception& e) {
        logging::log_failure(log(), spdlog::level::err, "Failed to remove legacy data directory", e);
        return _err(std::string("Could not remove the old data folder: ") + e.what(), 500);
    }
    log().info("Removed legacy data directory {}", paths::text(legacy));
    return _ok({{"removed", true}}, "Previous version data removed");
}

bool has_allowed_scheme(const std::string& url) {
    for (auto scheme : _ALLOWED_SCHEMES) {
        if (url.starts_with(scheme)) return true;
    }
    return false;
}

Response open_external(Request& request) {
    const Json body = request.json_object();
    std::string url;
    // A member that is not text counts as empty.
    if (auto it = body.find("url"); it != body.end() && it->is_string()) url = text::trim(it->get<std::string>());
    // A desktop opener also accepts file paths and other kinds of link, so the scheme is tested
    // before the call. An absent, non-text or blank url is empty by now and is refused here; the
    // trimmed text is what gets both tested and opened.
    if (!has_allowed_scheme(url)) {
        // The url comes from the request and may be very long, so the log line keeps its first 120
        // characters.
        log().warn("Refused to open external URL: {}", text::first_chars(url, 120));
        return _err("Unsupported URL scheme");
    }
    try {
        open_with_desktop(url);
    } catch (const std::exception& e) {
        logging::log_failure(log(), spdlog::level::err, "Failed to open external URL", e);
        return _err(std::string("Could not open the link: ") + e.what(), 500);
    }
    return _ok({{"opened", true}});
}

// Replaces the access token: every device that signed in with the old one, or was given its
// session, has to open the new address (the log prints it). The device that asks stays signed in.
Response sign_out_other_devices(App& app, Request&) {
    AccessGate& gate = app.access_gate();
    const std::string token = new_access_token();
    // Stored before the gate changes: if this throws, the running program and the store both still
    // hold the old token.
    dao::set_setting(dao::ACCESS_TOKEN_KEY, token);
    gate.replace_token(token);
    if (app.settings().on_token_replaced) app.settings().on_token_replaced(token);
    log().info("Signed out other devices: the access token was replaced");
    Response response = _ok({{"remote_access", true}}, "Other devices have been signed out.");
    // Made after replace_token, so that the cookie belongs to the new token and the asking device
    // is not signed out with the rest. When the gate gives no cookie, the header is left out.
    if (auto cookie = gate.new_session_cookie()) response.set_header("Set-Cookie", *cookie);
    return response;
}

}  // namespace

void register_settings_routes(App& app) {
    auto& r = app.router();
    r.add("GET", "/api/settings", get_all);
    r.add("POST", "/api/settings/reset-index", reset_index);
    r.add("POST", "/api/settings/remove-legacy-data", remove_legacy_data);
    r.add("POST", "/api/settings/open-external", open_external);
    // Unlike the other handlers, this one needs the app itself, for its gate and settings. The
    // lambda keeps a reference, so the app must stay alive for as long as the route can be called.
    r.add("POST", "/api/settings/sign-out-other-devices",
          [&app](Request& request) { return sign_out_other_devices(app, request); });
    r.add("GET", "/api/settings/<str>", get_one);
    r.add("PUT", "/api/settings/<str>", put_one);
}

}  // namespace larkmoor::web
