/*
 * Turns an update manifest's JSON into a Release and picks the artefact for this machine from it.
 * read_release parses the bytes and passes the document to read_release_object, which checks the
 * version, the optional notes and date, and then either the `platforms` map or a single top-level
 * artefact. The first invalid field ends the reading with a message naming it, so no partly read
 * release is returned. choose_artefact relies on the outcome: a release without `platforms` has
 * its single artefact set.
 */
#include "updates/release.h"

#include <nlohmann/json.hpp>

namespace vantrel::updates {

namespace {

using nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `at` as a number; -1 when they are not all digits.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
    // Text that is too short also gives -1, so callers can ask for digits at any position before
    // they have checked the length.
    if (at + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!is_digit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The month must be 1 to 12, since it indexes the table; check_rfc3339 tests it first. February
// has 28 days in 1900 and 29 in 2000.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// A null value counts as missing, while an empty string is accepted. `where` is put straight after
// the field's name in messages, so it is empty or begins with a space.
platform::Result<std::string> read_string(const json& object, const char* key, const std::string& where) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return platform::fail("`" + std::string(key) + "`" + where + " is missing");
    if (!found->is_string()) {
        return platform::fail("`" + std::string(key) + "`" + where + " must be a string");
    }
    return found->get<std::string>();
}

platform::Status check_absolute_url(const std::string& url, const std::string& where) {
    const auto colon = url.find("://");
    bool scheme_ok = colon != std::string::npos && colon > 0;
    for (std::size_t i = 0; scheme_ok && i < colon; ++i) {
        const char c = url[i];
        scheme_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && (is_digit(c) || c == '+' || c == '-' || c == '.'));
    }
    if (!scheme_ok || colon + 3 >= url.size()) {
        return platform::fail("`url`" + where + " is not an absolute URL: " + url);
    }
    return {};
}

platform::Result<Artefact> read_artefact(const json& object, const std::string& where) {
    auto url = read_string(object, "url", where);
    if (!url) return platform::fail(url.error());
    if (auto absolute = check_absolute_url(*url, where); !absolute) return platform::fail(absolute.error());
    auto signature = read_string(object, "signature", where);
    if (!signature) return platform::fail(signature.error());
    return Artefact{std::move(url).value(), std::move(signature).value()};
}

platform::Result<Release> read_release_object(const json& manifest) {
    if (!manifest.is_object()) return platform::fail("the release must be a JSON object");
    Release release;

    // "name" stands in only when "version" is absent altogether. A "version" that is null is
    // reported as missing even if "name" holds a usable value.
    auto version_key = manifest.contains("version") ? "version" : "name";
    auto version_text = read_string(manifest, version_key, "");
    if (!version_text)
        return platform::fail(manifest.contains("version") ? version_text.error() : "`version` is missing");
    // A view into version_text, so cutting off each leading 'v' copies nothing: "v1.2.3" is parsed
    // as "1.2.3".
    std::string_view version = *version_text;
    while (version.starts_with('v')) version.remove_prefix(1);
    auto parsed = versions::SemanticVersion::parse(version);
    if (!parsed)
        return platform::fail("`" + std::string(version_key) + "` is not a semantic version: " + parsed.error());
    release.version = std::move(parsed).value();

    if (auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
        if (!notes->is_string()) return platform::fail("`notes` must be a string");
        release.notes = notes->get<std::string>();
    }
    if (auto pub_date = manifest.find("pub_date"); pub_date != manifest.end() && !pub_date->is_null()) {
        if (!pub_date->is_string()) return platform::fail("`pub_date` must be a string");
        const auto text = pub_date->get<std::string>();
        if (auto checked = check_rfc3339(text); !checked) {
            return platform::fail("invalid value for `pub_date`: " + checked.error());
        }
        release.pub_date = text;
    }

    if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return platform::fail("`platforms` must be an object");
        std::map<std::string, Artefact> artefacts;
        // Each entry must be valid, those for other machines too: one malformed entry refuses the
        // whole release.
        for (const auto& [key, entry] : platforms->items()) {
            const std::string where = " in `platforms." + key + "`";
            if (!entry.is_object()) return platform::fail("the entry" + where + " must be an object");
            auto artefact = read_artefact(entry, where);
            if (!artefact) return platform::fail(artefact.error());
            artefacts.emplace(key, std::move(artefact).value());
        }
        // Set even when the object is empty; choose_artefact then finds none of its keys.
        // Returning here means a top-level `url` beside `platforms` is not read.
        release.platforms = std::move(artefacts);
        return release;
    }

    // Tests presence only. A null `url` or `signature` gets past these two checks and is reported
    // as missing by read_string.
    if (!manifest.contains("url")) return platform::fail("the `url` field was not set on the updater response");
    if (!manifest.contains("signature")) {
        return platform::fail("the `signature` field was not set on the updater response");
    }
    auto artefact = read_artefact(manifest, "");
    if (!artefact) return platform::fail(artefact.error());
    release.artefact = std::move(artefact).value();
    return release;
}

}  // namespace

// Works at fixed positions up to the seconds, then moves `at` over the optional fraction and the
// offset. In each condition the length is tested before a separator is indexed, so text that ends
// early fails instead of being read past its end. "2024-02-29T12:30:60Z" passes: the seconds end
// at 19, and the 'Z' brings `at` to 20, the text's size.
platform::Status check_rfc3339(std::string_view text) {
    // full-date "T" partial-time time-offset
    const int year = digits_at(text, 0, 4);
    if (year < 0 || text.size() < 5 || text[4] != '-') return platform::fail("invalid year or missing '-'");
    const int month = digits_at(text, 5, 2);
    if (month < 1 || month > 12 || text.size() < 8 || text[7] != '-') return platform::fail("invalid month");
    const int day = digits_at(text, 8, 2);
    if (day < 1 || day > days_in_month(year, month)) return platform::fail("invalid day of the month");
    if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
        return platform::fail("missing the time after the date");
    }
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    const int second = digits_at(text, 17, 2);
    if (hour < 0 || hour > 23 || text.size() < 14 || text[13] != ':') return platform::fail("invalid hour");
    if (minute < 0 || minute > 59 || text.size() < 17 || text[16] != ':') return platform::fail("invalid minute");
    // 60 is allowed for a leap second, in any minute. Two digits read at 17 also prove that the
    // text has at least 19 characters, where `at` starts.
    if (second < 0 || second > 60) return platform::fail("invalid second");
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        const std::size_t first_digit = ++at;
        while (at < text.size() && is_digit(text[at])) ++at;
        if (at == first_digit) return platform::fail("missing digits after the decimal point");
    }
    if (at >= text.size()) return platform::fail("missing the time offset");
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        // For "+05:30" the hour is read at +1, the colon at +3 and the minute at +4, six
        // characters in all.
        const int offset_hour = digits_at(text, at + 1, 2);
        const int offset_minute = digits_at(text, at + 4, 2);
        if (offset_hour < 0 || offset_hour > 23 || text.size() < at + 6 || text[at + 3] != ':' || offset_minute < 0 ||
            offset_minute > 59) {
            return platform::fail("invalid time offset");
        }
        at += 6;
    } else {
        return platform::fail("invalid time offset");
    }
    // Without this, text after a complete offset would be accepted.
    if (at != text.size()) return platform::fail("unexpected characters after the time");
    return {};
}

platform::Result<Release> read_release(std::string_view manifest_bytes) {
    json manifest;
    try {
        // The parser reports malformed JSON by throwing; the exception is turned into a failure
        // here, as callers expect a Result.
        manifest = json::parse(manifest_bytes);
    } catch (const json::exception& error) {
        return platform::fail(error.what());
    }
    return read_release_object(manifest);
}

platform::Result<Artefact> choose_artefact(const Release& release, const std::vector<std::string>& keys) {
    // A single artefact is returned whatever the keys are, so nothing here checks that it suits
    // this machine.
    if (!release.platforms) return *release.artefact;
    // The order of the keys is the order of preference: with keys "a" and "b" both listed in the
    // release, "a" is returned.
    for (const auto& key : keys) {
        if (auto found = release.platforms->find(key); found != release.platforms->end()) return found->second;
    }
    std::string tried;
    for (const auto& key : keys) tried += (tried.empty() ? "" : ", ") + key;
    return platform::fail("None of the fallback platforms `" + tried +
                          "` were found in the response `platforms` object");
}

}  // namespace vantrel::updates
