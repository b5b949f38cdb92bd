#pragma once
// libcurl's process-wide set-up, done once before the first request, and
// owners of its easy handles, URL handles and header lists.
#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vantrel::platform {

inline void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace vantrel::platform
