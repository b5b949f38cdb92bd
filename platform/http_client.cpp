/*
 * Performs one GET per call on the calling thread. http_get configures an easy handle,
 * perform_until_stopped drives it until it ends or a stop is requested, and on_body_bytes gathers
 * the body in a Body owned by http_get's frame. Afterwards the outcome is sorted in a fixed order:
 * a stop, a body over the limit, a refused redirect, another curl error, and last a response of
 * whatever status.
 */
#include "platform/http_client.h"

#include <limits>
#include <map>

#include "platform/curl_handles.h"

namespace vantrel::platform {

namespace {

// CURL and CURLM are the same type to the compiler: the multi handle has its own deleter.
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Filled by on_body_bytes during the transfer. The text never grows beyond the limit, and
// over_limit tells a refusal of ours from curl's own errors.
struct Body {
    std::string text;
    std::size_t limit = 0;
    bool over_limit = false;
};

size_t on_body_bytes(char* bytes, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t length = size * count;
    // Subtracting cannot wrap around, as the text never exceeds the limit. With a limit of 10 and
    // 8 bytes held, a chunk of 3 is more than the 2 left: it is dropped whole, the text stays at 8
    // bytes and the transfer ends with a write error.
    if (length > body->limit - body->text.size()) {
        body->over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    body->text.append(bytes, length);
    return length;
}

// Runs the transfer on a multi handle so that the wait for the network can be
// woken when stop is requested; returns the transfer's own result.
Result<CURLcode> perform_until_stopped(CURL* handle, std::stop_token stop) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return fail("could not start the request");
    // Declared after the multi handle, so it is destroyed first, and its destructor waits for a
    // callback running on another thread: the wake-up cannot reach a handle already cleaned up.
    std::stop_callback wake(stop, [&] { curl_multi_wakeup(multi.get()); });
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running > 0) {
        // Checked on every round, so a poll cut short by the wake-up leads straight here, as does
        // a stop requested before the first round.
        if (stop.stop_requested()) {
            curl_multi_remove_handle(multi.get(), handle);
            return fail("the request was abandoned because the application is closing");
        }
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        // Returns early on network activity or a wake-up; the 1000 ms is only the longest single
        // wait, not a limit on the request.
        if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    int queued = 0;
    // The transfer's own result comes only through this queue; curl_multi_perform reports just the
    // state of the multi handle.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), handle);
    return result;
}

}  // namespace

Result<HttpResponse> http_get(const HttpGet& request, std::stop_token stop) {
    initialise_curl_once();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return fail("could not create an HTTP request");
    std::unique_ptr<curl_slist, CurlDeleter> headers;
    for (const auto& header : request.headers) {
        curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
        if (!appended) return fail("could not create an HTTP request");
        // Appending to a list that has entries returns the same head, so resetting without
        // releasing first would free the list just extended. When appending fails, the old list is
        // still owned and gets freed.
        headers.release();
        headers.reset(appended);
    }

    char error_text[CURL_ERROR_SIZE] = "";
    // With a body_limit left at 0, a single body byte is already over the limit.
    Body body{{}, request.body_limit, false};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Keeps curl from serving its other schemes, such as file, through this function.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, redirect_limit);
    // No connect or handshake bound: zero would mean libcurl's 300 seconds.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::numeric_limits<long>::max());
    // Abandoning a request must not wait for a name lookup still running in
    // libcurl's resolver thread; that thread is left to end on its own.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    const bool secure = curl_strnequal(request.url.c_str(), "https://", 8);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Keeps libcurl from using signals, which act on the whole process, while requests run on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    open_sockets_closed_on_exec(h);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (request.extra_ca_file) {
        // CAINFO names one more bundle; the system's certificate folder stays trusted.
        curl_easy_setopt(h, CURLOPT_CAINFO, request.extra_ca_file->c_str());
    }

    auto performed = perform_until_stopped(h, stop);
    if (!performed) return fail(performed.error());
    const CURLcode code = *performed;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The size is judged before the curl code, because stopping at the limit itself makes curl
    // report a write error. With a limit of 1000, a 5000-byte 404 page comes back as a 404 with at
    // most 1000 bytes, while a 200 of that size fails.
    if (body.over_limit && (status < 200 || status > 299)) return HttpResponse{status, std::move(body.text)};
    if (body.over_limit) {
        return fail("the response is larger than the limit of " + std::to_string(request.body_limit) + " bytes");
    }
    // The first URL was HTTPS, so the refused protocol is taken to come from a redirect.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && secure) {
        return fail("a redirect from HTTPS to another protocol was refused (" + request.url + ")");
    }
    if (code != CURLE_OK) {
        // The buffer holds the more specific text when curl filled it; otherwise the code's
        // general description serves.
        std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return fail("the request to " + request.url + " failed: " + description);
    }
    return HttpResponse{status, std::move(body.text)};
}

std::string reason_phrase(long status) {
    static const std::map<long, std::string> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
    };
    // A lookup that adds nothing, so a code outside the table, such as 299, gives an empty string.
    auto found = phrases.find(status);
    return found == phrases.end() ? std::string() : found->second;
}

}  // namespace vantrel::platform
