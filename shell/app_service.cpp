/*
 * Builds a service whose handlers keep no state: each reads one string from the config behind the
 * invocation's app handle and resolves the reply before it returns.
 */
#include "shell/app_service.h"

namespace vantrel::shell {

platform::Service app_service() {
    return {
        .name = "app",
        .init_script = {},
        .commands =
            {
                {"name", [](platform::Invocation i, platform::Reply r) { r.resolve(i.app.config().name); }},
                {"version", [](platform::Invocation i, platform::Reply r) { r.resolve(i.app.config().version); }},
                {"identifier", [](platform::Invocation i, platform::Reply r) { r.resolve(i.app.config().identifier); }},
            },
    };
}

}  // namespace vantrel::shell
