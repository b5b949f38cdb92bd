#include "updates/check.h"

#include <cstdio>
#include <optional>

#include "updates/minisign.h"
#include "updates/release.h"
#include "versions/debian_version.h"

namespace vantrel::updates {

namespace {

platform::HttpGet get_request(std::string url, const char* accept, const std::string& user_agent, std::size_t limit) {
    return {std::move(url), {std::string("Accept: ") + accept, "User-Agent: " + user_agent}, limit, std::nullopt};
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The length of the well-formed UTF-8 sequence `text` starts with (no
// overlong forms, surrogates or code points above U+10FFFF), 0 when it starts
// with none.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    const unsigned char lead = at(0);
    const auto continues = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xbf) {
        return at(i) >= low && at(i) <= high;
    };
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) return continues(1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
        const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
        return continues(1, low, high) && continues(2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
        return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

platform::Result<bool> is_update(const versions::SemanticVersion& release, const UpdateInputs& inputs) {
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
            remembered_failure = response.error();
            continue;
        }
        if (response->status == 204) return std::optional<std::string>();
        if (!is_success(response->status)) continue;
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
    if (inputs.stop.stop_requested()) return platform::fail(check_abandoned_message);
    if (auto started = steps.install(download->body, release->version, *settings); !started)
        return platform::fail(started.error());
    return UpdateOutcome::installer_started;
}

std::string update_failure_line(std::string_view why) {
    return "Desktop update check failed: " + escaped_for_terminal(why) + "\n";
}

std::string escaped_for_terminal(std::string_view why) {
    std::string line;
    char escaped[8];
    for (std::size_t i = 0; i < why.size();) {
        const auto byte = static_cast<unsigned char>(why[i]);
        const auto length = utf8_sequence_length(why.substr(i));
        if (length == 0 || byte < 0x20 || byte == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            line += escaped;
            ++i;
        } else if (byte == 0xc2 && static_cast<unsigned char>(why[i + 1]) <= 0x9f) {  // U+0080 to U+009F
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(why[i + 1]));
            line += escaped;
            i += 2;
        } else {
            line.append(why.substr(i, length));
            i += length;
        }
    }
    return line;
}

}  // namespace vantrel::updates
