/*
 * Creates libcurl objects under owning pointers and turns null results into exceptions.
 */
#include "net/curl_handles.h"

#include <mutex>
#include <stdexcept>

namespace larkmoor::curl_handles {

Easy make_easy() {
    static std::once_flag initialised;
    // Kept for the whole process: call_once does not retry, so after a failed start each later
    // call throws the same error.
    static CURLcode init_result = CURLE_OK;
    std::call_once(initialised, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_result != CURLE_OK) throw std::runtime_error(std::string("libcurl: ") + curl_easy_strerror(init_result));
    Easy easy(curl_easy_init());
    if (!easy) throw std::runtime_error("libcurl: cannot create a transfer");
    return easy;
}

void append(List& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // A failed append leaves the old list intact and still owned.
    if (!grown) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

}  // namespace larkmoor::curl_handles
