#include "shell/opener_service.h"

#include <filesystem>
#include <string>
#include <vector>

#include "platform/executor.h"
#include "platform/process.h"
#include "platform/url_opener.h"

namespace vantrel::shell {

// Listens on window in the bubble phase, so handlers of the page's own
// elements have run (and may have cancelled the click) before it looks.
const std::string_view link_interception_script = R"js((() => {
  const leavesThePage = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.hasAttribute('href') || !anchor.href) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    if (!leavesThePage.has(anchor.protocol)) return;
    event.preventDefault();
    window.__vantrelHost.invoke('plugin:opener|open_url', { url: anchor.href }).catch((error) => console.error(error));
  });
})();)js";

namespace {

// The member `name` of `args` when `args` is an object and that member a string.
const std::string* string_member(const nlohmann::json& args, const char* name) {
    if (!args.is_object()) return nullptr;
    auto member = args.find(name);
    return member != args.end() && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

void open_url(const PagePermissions& permissions, platform::Invocation invocation, platform::Reply reply) {
    const std::string* url = string_member(invocation.args, "url");
    if (!url) {
        reply.reject("Command plugin:opener|open_url needs a \"url\" string");
        return;
    }
    if (!opener_allows(permissions, *url)) {
        reply.reject(url_not_allowed_message(*url));
        return;
    }
    std::string program;
    if (auto with = invocation.args.find("with"); with != invocation.args.end() && !with->is_null()) {
        const std::string* name = string_member(invocation.args, "with");
        if (!name || name->empty()) {
            reply.reject("Command plugin:opener|open_url needs \"with\" to name a program");
            return;
        }
        program = *name;
    }
    // Handing over may look up desktop files or start a program: off the UI thread.
    // Programs started for it get the user's environment, not the one this
    // application changed for its web view.
    invocation.app.executor().post([url = *url, program, reply, app = invocation.app](std::stop_token) {
        const auto answer = [url, reply](const platform::Status& opened) {
            if (opened) reply.resolve(nullptr);
            else reply.reject("Could not open " + url + ": " + opened.error());
        };
        const auto& environment = app.user_environment();
        if (!program.empty()) {
            // A named program gets the URL as its one argument; no shell is involved.
            auto started =
                platform::start_detached_process(program, {url}, environment, platform::ProgramLookup::search_path);
            return answer(started ? platform::Status{} : platform::fail(started.error()));
        }
        // The browser comes to the front with a launch context of the window's display.
        if (app.display_launch_context()) {
            return platform::open_with_default_handler(url, environment, app.display_launch_context(), answer);
        }
        answer(platform::open_with_default_handler(url, environment));
    });
}

void reveal_item_in_dir(platform::Invocation invocation, platform::Reply reply) {
    std::vector<std::filesystem::path> paths;
    if (const std::string* path = string_member(invocation.args, "path")) {
        paths.emplace_back(*path);
    } else if (auto list = invocation.args.find("paths"); list != invocation.args.end() && list->is_array()) {
        for (const auto& path : *list) {
            if (!path.is_string()) {
                paths.clear();
                break;
            }
            paths.emplace_back(path.get<std::string>());
        }
    }
    if (paths.empty()) {
        reply.reject("Command plugin:opener|reveal_item_in_dir needs a \"path\" string or \"paths\" strings");
        return;
    }
    invocation.app.executor().post([paths, reply, app = invocation.app](std::stop_token) {
        for (const auto& path : paths) {
            if (auto shown = platform::reveal_in_file_manager(path, app.user_environment()); !shown) {
                reply.reject("Could not reveal " + path.string() + ": " + shown.error());
                return;
            }
        }
        reply.resolve(nullptr);
    });
}

}  // namespace

platform::Service opener_service(const PagePermissions& permissions) {
    return {
        .name = "opener",
        .init_script = std::string(link_interception_script),
        .commands =
            {
                {"open_url",
                 [&permissions](platform::Invocation invocation, platform::Reply reply) {
                     open_url(permissions, std::move(invocation), std::move(reply));
                 }},
                {"reveal_item_in_dir", reveal_item_in_dir},
            },
    };
}

}  // namespace vantrel::shell
