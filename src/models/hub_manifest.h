#pragma once
// What the hub says of one file before it is fetched: the revision's commit, the size and the
// hash to check it against, and where to fetch it. Large files are answered with a redirect to
// their storage and carry X-Linked-Size and X-Linked-Etag (SHA-256); small ones are answered
// directly with Content-Length and ETag (the git blob's SHA-1).
#include "net/http_transfer.h"

#include <cstdint>
#include <string>

namespace larkmoor::models {

enum class HashKind { sha256, git_blob_sha1 };

struct RemoteFile {
    std::string commit;
    std::int64_t size = 0;
    HashKind hash_kind = HashKind::sha256;
    std::string hash;  // lower-case hexadecimal
    std::string url;   // the resolve address; fetching it follows the redirect
};

// `{endpoint}/{repo}/resolve/main/{name}`.
std::string resolve_url(const std::string& endpoint, const std::string& repo, const std::string& name);

// Reads the answer to a HEAD of `url`; throws DownloadFailure (HUB_REFUSED, HUB_ANSWER_INVALID).
RemoteFile remote_file_from_head(const http_transfer::HeadAnswer& answer, const std::string& url);

// Asks the hub; a redirect within the hub (a renamed repository) is followed, at most a few.
RemoteFile resolve_remote_file(const std::string& endpoint, const std::string& repo, const std::string& name,
                               const http_transfer::Options& options);

// A transfer failure as a DownloadFailure with its code.
[[noreturn]] void throw_as_download_failure(const http_transfer::TransferError& error);

}  // namespace larkmoor::models
