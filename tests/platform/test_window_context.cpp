#include "test_window_context.h"

#include <array>
#include <cstdint>
#include <utility>

namespace vantrel::platform {

ApplicationContext test_window_context(std::string page_html) {
    static constexpr std::array<std::uint8_t, 2 * 2 * 4> icon{};
    ApplicationConfig config;
    config.name = "Window Test";
    config.version = "1.0.0";
    config.identifier = "com.vantreltest.windowtest";
    config.window = WindowSettings{.label = "main",
                                   .title = "Window Test",
                                   .width = 400,
                                   .height = 300,
                                   .start_path = "/",
                                   .icon_rgba = icon,
                                   .icon_size = 2};
    return ApplicationContext{std::move(config), {}, [page = std::move(page_html)](std::string_view) {
                                  return AssetResponse{
                                      .status = 200, .content_type = "text/html", .body = page, .headers = {}};
                              }};
}

WindowTimeout::~WindowTimeout() {
    if (source_ != 0 && !timed_out_) g_source_remove(source_);
}

void WindowTimeout::arm(MainWindow& window) {
    window_ = &window;
    source_ = g_timeout_add_seconds(
        seconds_,
        [](gpointer data) -> gboolean {
            auto& self = *static_cast<WindowTimeout*>(data);
            self.timed_out_ = true;
            gtk_window_close(self.window_->window());
            return G_SOURCE_REMOVE;
        },
        this);
}

}  // namespace vantrel::platform
