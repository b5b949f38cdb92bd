// The compiled configuration and the application context built from it.
#include <fstream>
#include <iterator>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/configuration.h"
#include "shell/embedding/asset_embedding.h"

namespace vantrel::shell {
namespace {

// Pins the compiled configuration to literal values, then follows it through build_desktop_context
// to the window settings, policies and asset answers that result. The configuration tests also
// open the packaging icons on disk and compare the sizes of the images compiled in for the window.
// The context tests pass either the shared configuration or an altered copy, so a changed URL or
// version cannot reach another test. Assertions on sizes and success come before indexing or
// dereferencing, since a failed ASSERT ends the test there.
const Configuration& config() { return compiled_configuration(); }

TEST(ConfigurationTest, PolicyTextHasTheDirectivesInOrder) {
    const std::string text = to_header_text(config().policy);
    EXPECT_EQ(text,
              "default-src 'self'; connect-src 'self' ipc: http://host.localhost http://127.0.0.1:*; "
              "img-src 'self' asset: http://file.localhost; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(text.size(), 163u);
}

TEST(ConfigurationTest, UpdaterSettingsCarryTheDeploymentValues) {
    const auto& updater = config().service_settings.at("updater");
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    const std::string endpoint = updater.at("endpoints")[0];
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/desktop/latest.json")) << endpoint;
    EXPECT_FALSE(updater.contains("windows"));
    EXPECT_FALSE(updater.contains("dangerousInsecureTransportProtocol"));
    EXPECT_EQ(config().service_settings.size(), 1u);

    const std::string pubkey = updater.at("pubkey");
    // 152 base64 characters are 38 groups of four, so the decoded text is at most 114 bytes, less
    // any padding.
    ASSERT_EQ(pubkey.size(), 152u);
    gsize size = 0;
    guchar* decoded = g_base64_decode(pubkey.c_str(), &size);
    // The decoded buffer is bytes with a length, not a C string, so size is passed along. The text
    // is copied here because the buffer is freed on the next line.
    const std::string key_text(reinterpret_cast<const char*>(decoded), size);
    g_free(decoded);
    EXPECT_TRUE(key_text.starts_with("untrusted comment: ")) << key_text;
    auto line_break = key_text.find('\n');
    ASSERT_NE(line_break, std::string::npos);
    // Everything after the first newline is counted, so a missing final newline or an extra line
    // would change the 57.
    EXPECT_EQ(key_text.substr(line_break + 1).size(), 57u) << "key line of 56 characters and a newline";
}

// Width and height from a PNG's header.
std::pair<int, int> png_size(const std::string& data) {
    // Width and height end at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk type,
    // then two 4-byte numbers. Shorter or non-PNG data gives {0, 0}, which matches no expected
    // icon size.
    if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        // The casts stop bytes of 0x80 and above from turning negative where char is signed. PNG
        // numbers put the high byte first: 00 00 01 00 is 1 << 8, or 256.
        return (static_cast<unsigned char>(data[at]) << 24) | (static_cast<unsigned char>(data[at + 1]) << 16) |
               (static_cast<unsigned char>(data[at + 2]) << 8) | static_cast<unsigned char>(data[at + 3]);
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

TEST(ConfigurationTest, PackagingIconsAreRealFilesAndTheWindowIconIsCompiledIn) {
    // The order must match icon_files, as the two lists are compared by index. The .ico signature
    // begins with a zero byte, so its length is given; as a plain literal it would be empty and
    // match any file.
    const std::vector<std::pair<std::string, std::string>> signatures{{"32x32.png", "\x89PNG"},
                                                                      {"128x128.png", "\x89PNG"},
                                                                      {"128x128@2x.png", "\x89PNG"},
                                                                      {"icon.icns", "icns"},
                                                                      {"icon.ico", std::string("\0\0\1\0", 4)}};
    ASSERT_EQ(config().packaging.icon_files.size(), signatures.size());
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        const auto& file = config().packaging.icon_files[i];
        EXPECT_TRUE(file.ends_with("/" + signatures[i].first)) << file;
        // Icon paths are relative to the shell's source directory, so the test does not depend on
        // where it is started.
        std::ifstream in(std::string(VANTREL_SHELL_SOURCE_DIR) + "/" + file, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(data.starts_with(signatures[i].second)) << file;
        // The @2x icon has twice the pixels its name gives, 256 for 128. The leading slash makes
        // the whole file name match, not just its ending.
        const std::vector<std::pair<std::string, int>> png_edges{
            {"/32x32.png", 32}, {"/128x128.png", 128}, {"/128x128@2x.png", 256}};
        for (const auto& [name, edge] : png_edges) {
            if (file.ends_with(name)) {
                EXPECT_EQ(png_size(data), (std::pair{edge, edge})) << file;
            }
        }
    }
    // The window carries the package's PNG icons, each size.
    std::vector<std::pair<int, int>> window_icon_sizes;
    for (auto image : window_icon_images()) window_icon_sizes.push_back(png_size({image.begin(), image.end()}));
    EXPECT_EQ(window_icon_sizes, (std::vector<std::pair<int, int>>{{32, 32}, {128, 128}, {256, 256}}));
}

TEST(ApplicationContextTest, CarriesIdentityWindowAndServesTheRoot) {
    // The stream, file list and table are named locals because the context answers asset requests
    // after it is built, so they need to outlast it.
    const std::string compressed = tools::compress("<p>", "/index.html").value();
    const std::vector<std::uint8_t> stored(compressed.begin(), compressed.end());
    const EmbeddedFile files[]{{"/index.html", stored}};
    const AssetTable assets{files, {}, {}};
    // The callback refuses every command, and the root page is still served below: asset requests
    // do not depend on command permission.
    auto context =
        build_desktop_context(config(), assets, [](std::string_view, const platform::Caller&) { return false; });
    ASSERT_TRUE(context.ok()) << context.error();

    EXPECT_EQ(context->version.to_string(), "0.1.0-build.7+569be990e358");
    const auto& app = context->platform.config;
    EXPECT_EQ(app.name, "Vantrel Test");
    EXPECT_EQ(app.version, "0.1.0-build.7+569be990e358");
    EXPECT_EQ(app.identifier, "com.vantreltest.desktop");
    EXPECT_EQ(app.window.label, "main");
    EXPECT_EQ(app.window.title, "Vantrel Test");
    EXPECT_EQ(app.window.width, 800.0);
    EXPECT_EQ(app.window.height, 600.0);
    EXPECT_TRUE(app.window.resizable);
    EXPECT_TRUE(app.window.decorated);
    EXPECT_EQ(app.window.start_path, "/");
    EXPECT_EQ(app.window.icon_images.size(), 3u);
    EXPECT_EQ(app.service_settings, config().service_settings);

    auto root = context->platform.assets("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.content_type, "text/html");
    EXPECT_EQ(root.body, "<p>");
    ASSERT_EQ(root.headers.size(), 1u);
    EXPECT_EQ(root.headers[0].first, "Content-Security-Policy");
    // The table has no hashes, so the header is the configured policy with nothing added.
    EXPECT_EQ(root.headers[0].second, to_header_text(config().policy));

    // An empty table has no index page to fall back to, and that empty resolution becomes a 404.
    auto missing = build_desktop_context(config(), AssetTable{}, {})->platform.assets("/");
    EXPECT_EQ(missing.status, 404);
}

// A shipped build never names the development server; a development build opens
// it, and its pages get the configured policy with only what the server needs
// added: inline scripts, and the module-reload socket on the server's own port.
TEST(ApplicationContextTest, OnlyADevelopmentBuildOpensTheDevelopmentServerUnderThePolicy) {
    // Leaving out the last argument gives the shipped behaviour.
    const auto shipped = build_desktop_context(config(), AssetTable{}, {});
    ASSERT_TRUE(shipped.ok()) << shipped.error();
    EXPECT_EQ(shipped->platform.config.window.dev_server_url, "");
    EXPECT_EQ(shipped->platform.config.window.dev_server_policy, "");

    const auto development = build_desktop_context(config(), AssetTable{}, {}, InterfaceSource::development_server);
    ASSERT_TRUE(development.ok()) << development.error();
    const auto& window = development->platform.config.window;
    EXPECT_EQ(window.dev_server_url, "http://127.0.0.1:1420/");
    EXPECT_EQ(window.dev_server_policy,
              "default-src 'self'; connect-src 'self' ipc: http://host.localhost http://127.0.0.1:* "
              "ws://127.0.0.1:1420; img-src 'self' asset: http://file.localhost; "
              "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
    EXPECT_EQ(window.start_path, shipped->platform.config.window.start_path);

    // A copy, because config() returns the one shared configuration that other tests read.
    Configuration elsewhere = config();
    elsewhere.packaging.dev_server_url = "https://[::1]:8443/app/";
    const auto secure = build_desktop_context(elsewhere, AssetTable{}, {}, InterfaceSource::development_server);
    ASSERT_TRUE(secure.ok()) << secure.error();
    // An https server needs wss, and the IPv6 brackets and port must survive. The semicolon in the
    // searched text shows that the source ends at the port, with /app/ dropped.
    EXPECT_NE(secure->platform.config.window.dev_server_policy.find(" wss://[::1]:8443;"), std::string::npos)
        << secure->platform.config.window.dev_server_policy;

    elsewhere.packaging.dev_server_url = "not a URL";
    // An unusable URL makes the build fail, so the mistake appears at start instead of as a window
    // that loads nothing.
    EXPECT_FALSE(build_desktop_context(elsewhere, AssetTable{}, {}, InterfaceSource::development_server).ok());
}

TEST(ApplicationContextTest, FailsOnAVersionThatDoesNotParse) {
    Configuration broken = config();
    // Two numbers are not enough for a version; the compiled one has three before its suffix,
    // 0.1.0.
    broken.identity.version = "0.1";
    auto context = build_desktop_context(broken, AssetTable{}, {});
    ASSERT_FALSE(context.ok());
    // The error must quote the rejected text so that the bad value can be found from the message.
    EXPECT_NE(context.error().find("0.1"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::shell
