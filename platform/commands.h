#pragma once
// Page commands: what a page sends through window.__vantrelHost.invoke(command, args)
// and how it is routed. No GTK here; the transport (bridge_transport.h) builds the
// Invocation and a Reply and hands them to CommandRouter::dispatch.
//
// Routing:
// - "plugin:<service>|<command>" is a service command. The permission check runs
//   first; a refusal answers "Command <key> not allowed by ACL". A granted command
//   goes to the registered service's handler; a granted command that no service
//   provides answers "Command <key> is not available in this host".
// - Any other name is an application command, looked up by exact name without a
//   permission check; an unknown name answers "Command <name> not found".
//
// Handlers run on the UI thread. Slow work goes to invocation.app.executor(); the
// Reply may be answered from any thread (it hops to the UI thread itself).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"

namespace vantrel::platform {

enum class OriginContext { local, remote };

// Who sends a command: the window and web view labels and the page's origin.
struct Caller {
    std::string window_label;
    std::string webview_label;
    OriginContext origin = OriginContext::remote;
    std::string url;  // the page's main-frame URL
};

struct Invocation {
    std::string command;
    nlohmann::json args;
    Caller caller;
    AppHandle app;
};

// One-shot answer to a command. The first resolve/reject wins; later calls are
// ignored. Failure values reach the page exactly as given (host messages are
// plain strings). If every copy is dropped unanswered, the page gets
// "Command <name> ended without a reply".
class Reply {
public:
    using Sink = std::function<void(bool ok, nlohmann::json value)>;
    Reply(std::string command, Sink sink);

    void resolve(nlohmann::json value) const;
    void reject(nlohmann::json failure) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

using CommandHandler = std::function<void(Invocation, Reply)>;

struct Service {
    std::string name;
    // JavaScript run in asset-origin pages before any page script (may be empty).
    std::string init_script;
    std::map<std::string, CommandHandler> commands;
};

// Decides whether `command_key` ("plugin:<service>|<command>") may run for `caller`.
using PermissionCheck = std::function<bool(std::string_view command_key, const Caller& caller)>;

struct CommandKey {
    std::string service;
    std::string command;
};

// "plugin:opener|open_url" -> {"opener", "open_url"}; nullopt for other names.
std::optional<CommandKey> parse_command_key(std::string_view name);

class CommandRouter {
public:
    CommandRouter(std::vector<Service> services, std::map<std::string, CommandHandler> app_commands,
                  PermissionCheck permission_check);

    void dispatch(Invocation invocation, Reply reply) const;
    const std::vector<Service>& services() const { return services_; }

private:
    std::vector<Service> services_;
    std::map<std::string, CommandHandler> app_commands_;
    PermissionCheck permission_check_;
};

}  // namespace vantrel::platform
