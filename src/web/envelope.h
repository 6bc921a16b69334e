/*
 * Builds success and failure answers through one function, so both carry the same three keys;
 * ordered_json keeps them in the order they are assigned, and an answer given no data still sends
 * "data" as null.
 */
#pragma once
// The JSON envelope nearly every answer travels in: {"success", "message", "data"}.
#include "web/response.h"

#include <nlohmann/json.hpp>

#include <string>

namespace larkmoor::web {

using Json = nlohmann::ordered_json;

inline Response envelope(bool success, const std::string& message, Json data, int status) {
    Json body = Json::object();
    body["success"] = success;
    body["message"] = message;
    body["data"] = std::move(data);
    return Response::json(body, status);
}

inline Response envelope_ok(Json data = nullptr, const std::string& message = "ok", int status = 200) {
    return envelope(true, message, std::move(data), status);
}

inline Response envelope_err(const std::string& message, int status = 400) {
    return envelope(false, message, nullptr, status);
}

}  // namespace larkmoor::web
