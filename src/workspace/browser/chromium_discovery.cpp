/*
 * Picks the Chromium executable to start and builds its argument list. The search goes from the
 * configured path to Playwright's cache and then to PATH, and a step that finds nothing passes
 * silently to the next, so only a complete miss yields none. In the cache, newest_version_dir
 * chooses one version folder and find_version_executable then looks for the executable in its
 * platform folders. Nothing is kept between calls, so a result reflects the environment and the
 * disk at that moment.
 */
#include "workspace/browser/chromium_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "platform/process/spawn.h"

namespace velmor::browser {

namespace {

// An existing path that is not a folder (symbolic links followed).
bool names_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Reads plain decimal digits, so "1148" gives 1148, while "", "+" and "12a" give none. A number
// too large for 64 bits also gives none instead of wrapping to a small one.
std::optional<uint64_t> version_number(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // This is value * 10 + d > UINT64_MAX, rearranged so that the test itself cannot overflow.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

fs::path playwright_cache_dir(const fs::path& home) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An empty XDG_CACHE_HOME counts as unset.
  fs::path base = (xdg && *xdg) ? fs::path(xdg) : home / ".cache";
  return base / "ms-playwright";
}

std::optional<fs::path> newest_version_dir(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  uint64_t best_number = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // The prefix alone is no version. "chromium-" does not match "chromium_headless_shell-7", so
    // the two builds stay apart.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    auto number = version_number(std::string_view(name).substr(prefix.size()));
    if (!number) continue;
    // Numbers are compared, not text, so 1000 beats 999.
    if (!best || *number > best_number) {
      best = it->path();
      best_number = *number;
    }
  }
  return best;
}

std::optional<fs::path> find_version_executable(const fs::path& version_dir, std::string_view platform_prefix,
                                                std::string_view executable) {
  std::error_code ec;
  fs::directory_iterator it(version_dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.compare(0, platform_prefix.size(), platform_prefix) == 0) candidates.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice the same on every run.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& c : candidates) {
    fs::path exe = c / std::string(executable);
    if (names_file(exe)) return exe;
  }
  return std::nullopt;
}

std::optional<fs::path> find_playwright_chromium(const fs::path& home, const std::optional<std::string>& configured) {
  if (configured) {
    std::string_view path = text::trim_white_space(*configured);
    if (!path.empty() && names_file(fs::path(std::string(path)))) return fs::path(std::string(path));
  }
  const fs::path cache = playwright_cache_dir(home);
  // Only the greatest version is tried: if its folder lacks the executable, the search moves on to
  // the full Chromium, not to an older headless shell.
  if (auto dir = newest_version_dir(cache, kHeadlessShellVersionPrefix))
    if (auto exe = find_version_executable(*dir, kHeadlessShellPlatformPrefix, kHeadlessShellExecutable)) return exe;
  if (auto dir = newest_version_dir(cache, kChromiumVersionPrefix))
    if (auto exe = find_version_executable(*dir, kChromiumPlatformPrefix, kChromiumExecutable)) return exe;
  for (auto name : kInstalledBrowsers)
    if (auto found = process::find_program(std::string(name))) return fs::path(*found);
  return std::nullopt;
}

bool is_headless_shell(std::string_view executable) {
  // Playwright names the build "chromium_headless_shell-N/.../headless_shell"
  // on Linux and "chrome-headless-shell" elsewhere.
  return executable.find("headless-shell") != std::string_view::npos ||
         executable.find("headless_shell") != std::string_view::npos;
}

std::vector<std::string> chromium_launch_args(const fs::path& executable, const fs::path& profile_dir,
                                              std::string_view origin, uint32_t width, uint32_t height,
                                              std::string_view start_url) {
  // Port 0 lets Chromium pick a free port, which has to be learned from it after the start. The
  // origin and URL go in unchecked, so a caller must vet them first. is_headless_shell sees the
  // whole path, so a folder name such as "chromium_headless_shell-7" is enough to choose
  // "--headless". The start URL comes last, as the one argument that is not a switch.
  return {
      "--remote-debugging-port=0",
      "--remote-debugging-address=127.0.0.1",
      "--remote-allow-origins=" + std::string(origin),
      "--user-data-dir=" + profile_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-component-extensions-with-background-pages",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-extensions",
      "--disable-features=Translate,OptimizationHints,DialMediaRouteProvider,GlobalMediaControls,MediaRouter,"
      "PaintHolding",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-sync",
      "--enable-features=CDPScreenshotNewSurface",
      "--force-color-profile=srgb",
      "--metrics-recording-only",
      "--no-sandbox",
      "--hide-scrollbars",
      "--mute-audio",
      "--use-mock-keychain",
      "--password-store=basic",
      "--disk-cache-size=52428800",
      is_headless_shell(executable.string()) ? "--headless" : "--headless=new",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      start_url.empty() ? std::string("about:blank") : std::string(start_url),
  };
}

}  // namespace velmor::browser
