#pragma once
// The answer endpoints give; a file answer is streamed from disk by the server adapter.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace larkmoor::web {

struct FileBody {
    std::filesystem::path path;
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
