// Finding a Chromium to start, and the fixed command line every development
// Chromium gets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::browser {

namespace fs = std::filesystem;

// Playwright's browser cache: ${XDG_CACHE_HOME:-<home>/.cache}/ms-playwright.
fs::path playwright_cache_dir(const fs::path& home);

// The entry of `folder` named `prefix` followed by the greatest decimal number
// (a single leading "+" allowed); the first listed wins a tie.
std::optional<fs::path> newest_version_dir(const fs::path& folder, std::string_view prefix);

// In a version folder: the first entry (by path) whose name begins with
// `platform_prefix` and that holds the file `executable`.
std::optional<fs::path> find_version_executable(const fs::path& version_dir, std::string_view platform_prefix,
                                                std::string_view executable);

// The configured path when it names a file, else the newest headless shell in
// the cache, else the newest full Chromium there, else an installed browser
// found on PATH.
std::optional<fs::path> find_playwright_chromium(const fs::path& home, const std::optional<std::string>& configured);

// Playwright's Linux layout and the installed browsers looked for on PATH.
inline constexpr std::string_view kHeadlessShellVersionPrefix = "chromium_headless_shell-";
inline constexpr std::string_view kHeadlessShellPlatformPrefix = "chrome-linux";
inline constexpr std::string_view kHeadlessShellExecutable = "headless_shell";
inline constexpr std::string_view kChromiumVersionPrefix = "chromium-";
inline constexpr std::string_view kChromiumPlatformPrefix = "chrome-linux";
inline constexpr std::string_view kChromiumExecutable = "chrome";
inline constexpr std::string_view kInstalledBrowsers[] = {"chromium", "google-chrome", "microsoft-edge"};

// A headless shell wants "--headless"; a full browser "--headless=new".
bool is_headless_shell(std::string_view executable);

std::vector<std::string> chromium_launch_args(const fs::path& executable, const fs::path& profile_dir,
                                              std::string_view origin, uint32_t width, uint32_t height,
                                              std::string_view start_url);

}  // namespace velmor::browser
