#pragma once
// A failure of an indexing step that knows what went wrong: the worker records its code and
// detail on the media row.
#include <stdexcept>
#include <string>

namespace larkmoor::indexer {

class IndexingError : public std::runtime_error {
public:
    IndexingError(std::string code, std::string detail)
        : std::runtime_error(detail), code_(std::move(code)), detail_(std::move(detail)) {}

    const std::string& code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string code_;
    std::string detail_;
};

}  // namespace larkmoor::indexer
