#pragma once
// Small owners of libcurl's handles. The library is initialised once per process, on first use.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace larkmoor::curl_handles {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// A new easy handle; initialises libcurl first when needed. Throws when libcurl cannot start.
Easy make_easy();

// Appends a header line to a list, keeping ownership in `list`.
void append(List& list, const std::string& line);

}  // namespace larkmoor::curl_handles
