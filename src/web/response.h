#pragma once
// The answer endpoints give; a file answer is streamed from disk by the server adapter.
#include "platform/opened_file.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkmoor::web {

struct FileBody {
    std::filesystem::path path;                // its name, for messages and tests
    std::shared_ptr<const OpenedFile> source;  // the descriptor the bytes come from
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<FileBody> file;  // when set, the body is this slice of the file

    void set_header(const std::string& name, const std::string& value);
    std::optional<std::string> header(const std::string& name) const;

    static Response json(const nlohmann::ordered_json& value, int status = 200);
    static Response json(const nlohmann::json& value, int status = 200);
};

}  // namespace larkmoor::web
