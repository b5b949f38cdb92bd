/*
 * Copies the compiled settings into the config the platform layer takes and pairs it with a
 * resolver for asset requests. build_desktop_context stops at the first value that fails to parse;
 * the resolver it returns runs later, once per request, and goes through answer_asset_request to
 * resolve_asset.
 */
#include "shell/app_context.h"

#include "platform/asset_origin.h"
#include "shell/asset_resolver.h"

namespace vantrel::shell {

platform::AssetResponse answer_asset_request(const AssetTable& assets, const ContentSecurityPolicy& policy,
                                             std::string_view request_path) {
    auto resolved = resolve_asset(assets, policy, request_path);
    // An unknown path normally falls back to the index page with status 200, so this 404 means
    // that page was unusable too.
    if (!resolved) return platform::AssetResponse{404, "text/plain", "Not found", {}};
    platform::AssetResponse response{200, std::move(resolved->content_type), std::move(resolved->body), {}};
    if (resolved->content_security_policy) {
        response.headers.emplace_back("Content-Security-Policy", std::move(*resolved->content_security_policy));
    }
    return response;
}

platform::Result<DesktopContext> build_desktop_context(const Configuration& configuration, const AssetTable& assets,
                                                       platform::PermissionCheck permission_check,
                                                       InterfaceSource source) {
    auto version = versions::SemanticVersion::parse(configuration.identity.version);
    if (!version) return platform::fail(version.error());

    const auto& window = configuration.window;
    // A page is named without a leading slash, since one is put in front: "settings.html" starts
    // at "/settings.html", while "index.html" starts at "/".
    platform::ApplicationConfig config{
        .name = configuration.identity.product_name,
        .version = configuration.identity.version,
        .identifier = configuration.identity.identifier,
        .window =
            {
                .label = window.label,
                .title = window.title,
                .width = window.width,
                .height = window.height,
                .resizable = window.resizable,
                .decorated = window.decorations,
                // The start page opens as the origin's root so the router sees "/".
                .start_path = window.page == "index.html" ? "/" : "/" + window.page,
                .icon_images = window_icon_images(),
            },
        .service_settings = configuration.service_settings,
    };
    // Only the window's address and policy change here; the resolver over the embedded table is
    // still installed below. The policy is built around the server's origin, so an address that
    // yields none ends the build.
    if (source == InterfaceSource::development_server) {
        const auto& url = configuration.packaging.dev_server_url;
        const auto origin = platform::origin_of(url);
        if (origin.empty()) return platform::fail("the development server's address is no URL: " + url);
        config.window.dev_server_url = url;
        config.window.dev_server_policy = to_header_text(development_server_policy(configuration.policy, origin));
    }
    // The resolver keeps a reference to the table and a pointer to the configuration's policy, not
    // copies, so both must outlive the returned context.
    const ContentSecurityPolicy* policy = &configuration.policy;
    platform::AssetResolver resolver = [&assets, policy](std::string_view path) {
        return answer_asset_request(assets, *policy, path);
    };
    return DesktopContext{std::move(version).value(),
                          {std::move(config), std::move(permission_check), std::move(resolver)}};
}

}  // namespace vantrel::shell
