#pragma once
// libcurl's process-wide set-up, done once before the first request, its
// sockets made close-on-exec, and owners of its easy handles, URL handles and
// header lists.
#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace vantrel::platform {

inline void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Makes the handle's sockets close-on-exec: libcurl opens them without it,
// and a program started while a request runs must not hold its connection.
inline void open_sockets_closed_on_exec(CURL* handle) {
    const auto open = [](void*, curlsocktype, curl_sockaddr* address) -> curl_socket_t {
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    };
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, +open);
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace vantrel::platform
