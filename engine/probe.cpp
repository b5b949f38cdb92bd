#include "engine/probe.h"

#include <curl/curl.h>

#include <algorithm>

#include "platform/curl_handles.h"

namespace vantrel::engine {

namespace {

using platform::CurlDeleter;
using platform::initialise_curl_once;

// A header value holds visible characters, spaces and tabs only: a token with
// any other control character (line breaks, NUL, escape, delete) is never sent.
bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// Ends the transfer as soon as stop is requested (checked about once a second
// by libcurl, and on every chunk of progress).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// The answer is decided by the head of the first final response; the
// transfer is cut there, so the body is never read.
struct Head {
    CURL* handle = nullptr;
    long status = 0;
};

size_t on_header_line(char* line, size_t size, size_t count, void* user) {
    auto* head = static_cast<Head*>(user);
    std::string_view text(line, size * count);
    if (text != "\r\n" && text != "\n") return size * count;
    long status = 0;
    curl_easy_getinfo(head->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return size * count;  // an interim 1xx head; the final one follows
    head->status = status;
    return 0;
}

}  // namespace

std::string probe_url(std::string_view address) {
    while (address.ends_with('/')) address.remove_suffix(1);
    return std::string(address) + "/v1/operations";
}

bool probe_engine(const EngineConnection& connection, std::chrono::milliseconds time_limit, std::stop_token stop) {
    if (!is_valid_header_value(connection.token) || time_limit.count() <= 0 || stop.stop_requested()) return false;
    initialise_curl_once();

    // Parsed without scheme guessing: an address that is no URL is not sent.
    // A NUL would cut the text curl parses short, so another URL would be asked.
    if (connection.address.find('\0') != std::string::npos) return false;
    std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, probe_url(connection.address).c_str(), 0) != CURLUE_OK) {
        return false;
    }
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return false;
    std::string authorization = "authorization: Bearer " + connection.token;
    std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, authorization.c_str()));
    if (!headers) return false;

    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    platform::open_sockets_closed_on_exec(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Loopback traffic must not follow http_proxy and friends.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
    Head head{h};
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);

    curl_easy_perform(h);  // ends with an error once the head is taken
    return head.status >= 200 && head.status <= 299;
}

}  // namespace vantrel::engine
