#include "tests/support/test_window_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::platform {
namespace {

// The WebKit helper processes (network, web) this process started, and the
// bubblewrap processes that hold its sandboxed ones.
std::vector<pid_t> web_helpers() {
    const std::string parent = std::to_string(::getpid());
    std::vector<pid_t> helpers;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state, ppid;
        if (!(stat >> pid >> name >> state >> ppid)) continue;
        if (ppid == parent && (name.starts_with("(WebKit") || name == "(bwrap)")) helpers.push_back(std::stoi(pid));
    }
    return helpers;
}

class WebKitStorageInTempFolder : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-window-tests-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
        folder_ = buffer.data();
        ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        // GLib keeps the first answer for the process, so WebKit's storage
        // stays here even while a test points XDG_DATA_HOME elsewhere.
        g_get_user_data_dir();
        g_get_user_cache_dir();
        g_get_user_config_dir();
    }

    void TearDown() override {
        // WebKit's helpers live until this process ends and write their last
        // data as they go: end them first, or the folder would come back.
        for (pid_t helper : web_helpers()) ::kill(helper, SIGTERM);
        for (int i = 0; i < 100 && !web_helpers().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::filesystem::path folder_;
};

const auto* const storage_in_temp_folder = ::testing::AddGlobalTestEnvironment(new WebKitStorageInTempFolder);

}  // namespace

ApplicationContext test_window_context(std::string page_html) {
    ApplicationConfig config;
    config.name = "Window Test";
    config.version = "1.0.0";
    config.identifier = "com.vantreltest.windowtest";
    config.window =
        WindowSettings{.label = "main", .title = "Window Test", .width = 400, .height = 300, .start_path = "/"};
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
