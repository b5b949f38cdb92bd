/*
 * Routes a command to its handler and sees that its sink gets one answer. dispatch takes names
 * like plugin:service|command through the permission check to the services, and looks up others
 * among the application's commands. The handler receives the Reply, whose shared State passes on
 * the first answer and rejects if it is destroyed unanswered.
 */
#include "platform/commands.h"

#include <atomic>

namespace vantrel::platform {

struct Reply::State {
    // Spelled out: clang 14 (the fuzz build) makes no aggregate from parentheses.
    State(std::string command, Sink sink) : command(std::move(command)), sink(std::move(sink)) {}

    std::string command;
    Sink sink;
    std::atomic<bool> answered = false;

    void answer(bool ok, nlohmann::json value) {
        // exchange sets the flag and returns its old value in one step, so when two threads answer
        // at once, one reaches the sink and the other is dropped.
        if (answered.exchange(true)) return;
        sink(ok, std::move(value));
    }
    ~State() { answer(false, "Command " + command + " ended without a reply"); }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>(std::move(command), std::move(sink))) {}

void Reply::resolve(nlohmann::json value) const { state_->answer(true, std::move(value)); }
void Reply::reject(nlohmann::json failure) const { state_->answer(false, std::move(failure)); }

std::optional<CommandKey> parse_command_key(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    auto bar = name.find('|');
    // The first bar splits: "plugin:a|b|c" gives "a" and "b|c". "plugin:|b" and "plugin:a|" have
    // an empty half and are no key.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
    return CommandKey{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

CommandRouter::CommandRouter(std::vector<Service> services, std::map<std::string, CommandHandler> app_commands,
                             PermissionCheck permission_check)
    : services_(std::move(services)),
      app_commands_(std::move(app_commands)),
      permission_check_(std::move(permission_check)) {}

void CommandRouter::dispatch(Invocation invocation, Reply reply) const {
    const std::string name = invocation.command;
    if (auto key = parse_command_key(name)) {
        // Without a permission check the command is refused. Checking before the search keeps a
        // refused caller from learning whether the command exists.
        if (!permission_check_ || !permission_check_(name, invocation.caller)) {
            reply.reject("Command " + name + " not allowed by ACL");
            return;
        }
        for (const auto& service : services_) {
            // A service without the command does not end the search; a later one of the same name
            // may have it.
            if (service.name != key->service) continue;
            if (auto handler = service.commands.find(key->command); handler != service.commands.end()) {
                handler->second(std::move(invocation), std::move(reply));
                return;
            }
        }
        reply.reject("Command " + name + " is not available in this host");
        return;
    }
    if (auto handler = app_commands_.find(name); handler != app_commands_.end()) {
        handler->second(std::move(invocation), std::move(reply));
        return;
    }
    reply.reject("Command " + name + " not found");
}

}  // namespace vantrel::platform
