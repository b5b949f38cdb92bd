/*
 * Runs one update check from the configured endpoints to the installer hand-off, reaching the
 * network and the installer only through the injected steps. The settings give the endpoints and
 * the key, the manifest gives the release, and the release gives the URL and the signature that
 * the downloaded bytes are checked against. An endpoint that yields no manifest passes the turn to
 * the next one, while a failure in a later stage ends the check with its message.
 */
#include "updates/check.h"

#include <cstdio>
#include <optional>

#include "platform/terminal_text.h"
#include "updates/minisign.h"
#include "updates/release.h"
#include "versions/debian_version.h"

namespace vantrel::updates {

namespace {

platform::HttpGet get_request(std::string url, const char* accept, const std::string& user_agent, std::size_t limit) {
    return {std::move(url), {std::string("Accept: ") + accept, "User-Agent: " + user_agent}, limit, std::nullopt};
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

platform::Result<bool> is_update(const versions::SemanticVersion& release, const UpdateInputs& inputs) {
    // An equal version is no update: running 0.2.0 and offered 0.2.0 gives false. For a Debian
    // build, a version that has no Debian form is a failure, not false.
    if (release <= inputs.current_version) return false;
    if (inputs.target.package_kind != "deb") return true;
    auto release_form = versions::debian_version_of(release);
    if (!release_form) return platform::fail(release_form.error());
    auto current_form = versions::debian_version_of(inputs.current_version);
    if (!current_form) return platform::fail(current_form.error());
    return versions::compare_debian_versions(*release_form, *current_form) == std::strong_ordering::greater;
}

namespace {

// The manifest's bytes, std::nullopt for "no update" (204), or the failure.
platform::Result<std::optional<std::string>> fetch_manifest(const UpdateInputs& inputs, const UpdateSteps& steps,
                                                            const UpdaterSettings& settings) {
    std::optional<std::string> remembered_failure;
    const std::string current = inputs.current_version.to_string();
    for (const auto& endpoint : settings.endpoints) {
        const auto url = fill_placeholders(endpoint, current, inputs.target);
        auto response = steps.fetch(get_request(url, "application/json", inputs.user_agent, manifest_size_limit));
        if (!response) {
            // Each endpoint without a response overwrites this, so the last such failure is
            // reported. If the first endpoint gives no response and the second answers 404, the
            // caller still sees the first one's failure.
            remembered_failure = response.error();
            continue;
        }
        // 204 lies within 200 to 299, so it has to be tested before is_success, or its body would
        // be taken for the manifest.
        if (response->status == 204) return std::optional<std::string>();
        if (!is_success(response->status)) continue;
        // The body is not parsed here: a 2xx answer that is no valid release record fails the
        // check later, without a further endpoint being tried.
        return std::optional<std::string>(std::move(response).value().body);
    }
    return platform::fail(remembered_failure.value_or(no_manifest_message));
}

}  // namespace

platform::Result<UpdateOutcome> check_for_update(const UpdateInputs& inputs, const UpdateSteps& steps) {
    auto settings = read_updater_settings(inputs.settings);
    if (!settings) return platform::fail(settings.error());

    auto manifest = fetch_manifest(inputs, steps, *settings);
    if (!manifest) return platform::fail(manifest.error());
    if (!manifest->has_value()) return UpdateOutcome::no_update;

    auto release = read_release(**manifest);
    if (!release) return platform::fail(release.error());
    auto update = is_update(release->version, inputs);
    if (!update) return platform::fail(update.error());
    // Decided before an artefact is chosen, so a release that is not newer ends quietly even when
    // it has nothing for this platform.
    if (!*update) return UpdateOutcome::no_update;

    auto artefact = choose_artefact(*release, platform_keys(inputs.target));
    if (!artefact) return platform::fail(artefact.error());
    if (steps.may_install) {
        if (auto allowed = steps.may_install(); !allowed) return platform::fail(allowed.error());
    }

    auto download =
        steps.fetch(get_request(artefact->url, "application/octet-stream", inputs.user_agent, inputs.artefact_limit));
    if (!download) return platform::fail(download.error());
    if (!is_success(download->status)) {
        return platform::fail("Download request failed with status: " + std::to_string(download->status) + " " +
                              platform::reason_phrase(download->status));
    }
    if (inputs.stop.stop_requested()) return platform::fail(check_abandoned_message);

    if (auto verified =
            verify_release_signature(settings->public_key, artefact->signature, download->body, inputs.stop);
        !verified) {
        return platform::fail(verified.error());
    }
    // Asked again because the application may have begun closing during verification; this is the
    // last point where a stop request keeps install from being called.
    if (inputs.stop.stop_requested()) return platform::fail(check_abandoned_message);
    if (auto started = steps.install(download->body, release->version, *settings); !started)
        return platform::fail(started.error());
    return UpdateOutcome::installer_started;
}

std::string update_failure_line(std::string_view why) {
    return "Desktop update check failed: " + platform::escaped_for_terminal(why) + "\n";
}

}  // namespace vantrel::updates
