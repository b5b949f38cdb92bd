/*
 * Connects WebKit's requests for the custom scheme to the application's resolver. Registration
 * passes the resolver's address as callback data, and WebKit hands it back with each request. The
 * callback then refuses a foreign host or turns the resolver's answer into a WebKit response.
 */
#include "platform/window/asset_scheme.h"

#include <string>

#include "platform/asset_origin.h"

namespace vantrel::platform {
namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void answer(WebKitURISchemeRequest* request, gpointer data) {
    const auto& resolver = *static_cast<const AssetResolver*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_asset_origin_uri(uri)) return finish_not_found(request, "unknown host of the asset scheme");

    // The path exactly as sent: decoding is the resolver's business.
    AssetResponse resolved = resolver(asset_request_path(uri));
    // The body moves to the heap so that the bytes can point into it without a copy. WebKit may
    // still read the stream after this function returns, so the string is deleted only when the
    // last reference to the bytes goes.
    auto* body = new std::string(std::move(resolved.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(resolved.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, resolved.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : resolved.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops only the references made here; the request and the stream hold their own for as long
    // as they need them.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetResolver* resolver) {
    const std::string scheme(asset_scheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The cast only fits the untyped callback data, since the callback reads it back as const.
    // With no destroy function given, WebKit never frees the resolver.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, const_cast<AssetResolver*>(resolver),
                                           nullptr);
}

}  // namespace vantrel::platform
