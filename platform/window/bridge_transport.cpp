#include "platform/window/bridge_transport.h"

#include <string_view>

#include "platform/asset_origin.h"
#include "platform/executor.h"

namespace vantrel::platform {
namespace {

constexpr const char* channel_name = "vantrelHost";

// Every answer travels as JSON text {"ok":bool,"value"|"error":...} so that the
// page receives failure values exactly as the host gave them.
constexpr std::string_view bridge_script = R"js((() => {
  const channel = window.webkit.messageHandlers.vantrelHost;
  const invoke = async (command, args) => {
    const answer = JSON.parse(await channel.postMessage(
      JSON.stringify({ command: String(command), args: args === undefined ? {} : args })));
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  Object.defineProperty(window, '__vantrelHost', { value: Object.freeze({ invoke }) });
})();)js";

void add_script(WebKitUserContentManager* manager, const std::string& source, const std::string& pattern) {
    const char* allow_list[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// For the asset origin, and for the development server's origin when there is
// one. WebKit's URL patterns cannot name a port, so the development server's
// copy is allowed for its host and checks the page's origin itself.
void add_own_pages_script(WebKitUserContentManager* manager, const std::string& source,
                          const std::string& dev_server_origin) {
    add_script(manager, source, std::string(asset_origin) + "/*");
    if (dev_server_origin.empty()) return;
    const auto host_end = dev_server_origin.rfind(':');
    const auto scheme_end = dev_server_origin.find("://");
    const std::string host_pattern =
        (host_end > scheme_end + 1 ? dev_server_origin.substr(0, host_end) : dev_server_origin) + "/*";
    add_script(manager,
               "if (window.location.origin === " + nlohmann::json(dev_server_origin).dump() + ") {\n" + source + "\n}",
               host_pattern);
}

std::string answer_text(bool ok, const nlohmann::json& value) {
    nlohmann::json answer = {{"ok", ok}, {ok ? "value" : "error", value}};
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Answers are made as values of one JavaScript context kept for the process
// (UI thread only); WebKit serialises them into the page. Never one context per
// answer: destroying such contexts corrupted the UI thread's string table, and a
// later answer crashed inside webkit_script_message_reply_return_value.
JSCContext* answer_context() {
    static JSCContext* context = jsc_context_new();
    return context;
}

// Hands the answer to WebKit on the UI thread, whatever thread answers.
Reply::Sink reply_sink(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    return [reply](bool ok, nlohmann::json value) {
        post_to_ui([reply, text = answer_text(ok, value)] {
            JSCValue* reply_value = jsc_value_new_string(answer_context(), text.c_str());
            webkit_script_message_reply_return_value(reply, reply_value);
            g_object_unref(reply_value);
            webkit_script_message_reply_unref(reply);
        });
    };
}

}  // namespace

BridgeTransport::BridgeTransport(WebKitUserContentManager* manager, WebKitWebView* web_view, std::string window_label,
                                 std::string dev_server_url, const CommandRouter& router, AppHandle app)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))),
      web_view_(web_view),
      window_label_(std::move(window_label)),
      dev_server_origin_(dev_server_url.empty() ? std::string() : origin_of(dev_server_url)),
      router_(router),
      app_(app) {
    add_own_pages_script(manager_, std::string(bridge_script), dev_server_origin_);
    for (const auto& service : router_.services()) {
        if (!service.init_script.empty()) add_own_pages_script(manager_, service.init_script, dev_server_origin_);
    }
    handler_id_ =
        g_signal_connect(manager_, "script-message-with-reply-received::vantrelHost", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager_, channel_name, nullptr);
}

BridgeTransport::~BridgeTransport() {
    g_signal_handler_disconnect(manager_, handler_id_);
    webkit_user_content_manager_unregister_script_message_handler(manager_, channel_name);
    g_object_unref(manager_);
}

gboolean BridgeTransport::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer self) {
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    static_cast<BridgeTransport*>(self)->receive(text != nullptr ? text : "", reply);
    g_free(text);
    return TRUE;
}

void BridgeTransport::receive(const std::string& message, WebKitScriptMessageReply* reply) {
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
        Reply("(unreadable)", reply_sink(reply)).reject("Command message is not readable");
        return;
    }
    const char* uri = webkit_web_view_get_uri(web_view_);
    const bool own_page =
        uri != nullptr &&
        (is_asset_origin_uri(uri) || (!dev_server_origin_.empty() && is_uri_of_origin(uri, dev_server_origin_)));
    Caller caller{window_label_, window_label_, own_page ? OriginContext::local : OriginContext::remote,
                  uri != nullptr ? uri : ""};
    std::string command = parsed["command"].get<std::string>();
    Reply answer(command, reply_sink(reply));
    router_.dispatch(Invocation{std::move(command), std::move(parsed["args"]), std::move(caller), app_},
                     std::move(answer));
}

}  // namespace vantrel::platform
