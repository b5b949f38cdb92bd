#pragma once
// One HTTP GET with libcurl, for requests that may wait as long as the server
// keeps them waiting: no time-out of ours (connecting and the TLS handshake
// included; libcurl's own 300-second connect bound is lifted), but every wait,
// the name lookup's too, ends as soon as `stop` is requested (the application
// is closing).
//
// - Only the headers given are added (curl itself sends Host and, unless the
//   headers replace them, nothing else); the system's proxy settings apply.
// - HTTPS is checked against the system's trust store, plus `extra_ca_file`
//   when set (a demonstration build trusts its local feed that way).
// - Redirects are followed, at most `redirect_limit` in a row, and only to
//   HTTPS once the request started as HTTPS: a redirect would otherwise turn a
//   secure endpoint into a plain one.
// - The body is held in memory and bounded by `body_limit`; a larger body
//   fails the request instead of exhausting memory, unless the status is
//   outside 2xx: such an answer is returned with its status and the body cut
//   at the limit, so that a large error page stays the error it is.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vantrel::platform {

inline constexpr long redirect_limit = 10;

struct HttpGet {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::size_t body_limit = 0;
    std::optional<std::filesystem::path> extra_ca_file;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// A response of any status, or why none arrived (the client's description).
Result<HttpResponse> http_get(const HttpGet& request, std::stop_token stop);

// The standard reason phrase of a status code ("Not Found" for 404); empty for
// codes without one. HTTP/2 responses carry none, so it is never read from the wire.
std::string reason_phrase(long status);

}  // namespace vantrel::platform
