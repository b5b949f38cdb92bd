#pragma once
// Small helpers for tests that touch real files, processes and the environment.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

// A fresh folder under the system's temp folder, removed with its contents.
class TempFolder {
public:
    explicit TempFolder(const std::string& name_prefix = "vantrel-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) an environment variable; restores it on destruction.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

void write_file(const std::filesystem::path& file, const std::string& contents);
std::string read_file(const std::filesystem::path& file);

// The lines of `text`, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

// Polls `condition` until it holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vantrel::testing
