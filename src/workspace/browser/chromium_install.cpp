/*
 * Runs the Playwright installer through npx and reports its progress to the page. Under the
 * manager's install lock, install_chromium searches first, starts the installer only on a miss,
 * and searches again after a clean exit, since that second search decides which path is returned.
 * While the child runs, its output is cut into lines and passed to InstallProgress, which gives
 * messages for the page and keeps the last lines as the detail of a failure.
 */
#include "workspace/browser/chromium_install.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/i18n.h"
#include "common/atomic_file.h"
#include "common/text.h"
#include "platform/process/child_env.h"
#include "platform/process/run_child.h"
#include "workspace/browser/browser_manager.h"
#include "workspace/browser/chromium_discovery.h"

namespace velmor::browser {

namespace {

std::string_view trim(std::string_view s) { return text::trim_white_space(s); }

// A decimal number with an optional fraction, rounded half away from zero.
std::optional<long long> rounded_percent(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t digits = 0, dots = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  // A dot alone or two dots make no number. "42.5" passes and rounds to 43.
  if (digits == 0 || dots > 1 || s.size() > 32) return std::nullopt;
  double v = std::strtod(std::string(s).c_str(), nullptr);
  return static_cast<long long>(std::llround(v));
}

// "╔", "║", "╚" in UTF-8: the installer's banner frame.
bool is_decoration(std::string_view t) {
  // Percentage lines start with '|' and count as decoration, so they cannot push the installer's
  // real words out of the tail.
  if (t.empty() || t.front() == '|') return true;
  for (std::string_view box : {"\xE2\x95\x94", "\xE2\x95\x91", "\xE2\x95\x9A"})
    if (t.substr(0, box.size()) == box) return true;
  return false;
}

void emit_browser_install(app::AppHandle* app, bool running, const std::string& message) {
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["running"] = running;
  payload["message"] = message;
  app->emit_ordered("browser://install", payload);
}

}  // namespace

// A line can yield a message, join the tail, or both: a "Downloading" line does both, a percentage
// line only the first.
std::optional<std::string> InstallProgress::line(std::string_view raw) {
  std::string_view t = trim(raw);
  std::optional<std::string> message;
  constexpr std::string_view kDownloading = "Downloading ";
  if (t.substr(0, kDownloading.size()) == kDownloading) {
    std::string_view rest = t.substr(kDownloading.size());
    // Traced: "Downloading Foo 12.3 (x) from y" is cut to "Foo 12.3", loses its trailing digits
    // and dots, and after trimming leaves "Foo".
    if (size_t p = rest.find(" ("); p != std::string_view::npos) rest = rest.substr(0, p);
    if (size_t p = rest.find(" from "); p != std::string_view::npos) rest = rest.substr(0, p);
    rest = trim(rest);
    std::string_view name = rest;
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.remove_suffix(1);
    name = trim(name);
    // A name made only of digits and dots would be stripped to nothing, so the unstripped text is
    // kept.
    if (name.empty()) name = rest;
    name_ = std::string(name);
    message = app::tr("native.browser.downloading", {{"name", name_}});
  } else if (!t.empty() && t.front() == '|') {
    // In "|== | 30% of 120 MiB" the text after the second bar splits at "% of " into "30" and "120
    // MiB".
    std::string_view after = t.substr(1);
    size_t bar = after.find('|');
    if (bar != std::string_view::npos) {
      std::string_view s = trim(after.substr(bar + 1));
      size_t of = s.find("% of ");
      if (of != std::string_view::npos) {
        if (auto percent = rounded_percent(trim(s.substr(0, of)))) {
          message =
              app::tr("native.browser.downloadingProgress", {{"name", name_.empty() ? std::string("Chromium") : name_},
                                                             {"percent", std::to_string(*percent)},
                                                             {"size", std::string(trim(s.substr(of + 5)))}});
        }
      }
    }
  }
  if (!is_decoration(t)) {
    tail_.emplace_back(t);
    // Dropping one at five leaves at most four lines.
    if (tail_.size() >= 5) tail_.pop_front();
  }
  return message;
}

std::string InstallProgress::failure_detail() const {
  std::string joined;
  for (const auto& l : tail_) {
    if (!joined.empty()) joined.push_back(' ');
    joined += l;
  }
  std::string detail(trim(joined));
  while (!detail.empty() && detail.back() == '.') detail.pop_back();
  return detail;
}

std::string child_path_env() {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  auto joined = process::join_path_list(process::split_path_list(path));
  // When the list cannot be joined again, PATH is passed on unchanged.
  return joined ? *joined : std::string(path);
}

std::vector<std::string> installer_command() {
  // The shell joins the installer's standard error to its output, as its
  // failure lines are what the page is told; a missing npx exits with 127.
  return {"/bin/sh", "-c", "exec npx --yes playwright@" + std::string(kPlaywrightVersion) + " install chromium 2>&1"};
}

Result<std::filesystem::path> install_chromium(BrowserManager& manager, const std::optional<std::string>& configured) {
  std::lock_guard install(manager.install_mu);
  // Searched under the lock: a caller that waited for another's install finds its Chromium here
  // and downloads nothing.
  if (auto found = find_playwright_chromium(manager.home_dir(), configured)) return *found;
  const auto cache = playwright_cache_dir(manager.home_dir());
  // The installer runs in this folder, so it has to exist before the start.
  if (auto err = ensure_private_dir(manager.sessions_dir()); !err.empty())
    return text_error(app::tr("native.error.chromiumInstallPrepare", {{"error", err}}));

  app::AppHandle* app = manager.app().get();
  emit_browser_install(app, true, app::tr("native.browser.preparingDownload"));

  InstallProgress progress;
  std::string pending;
  bool reading = true;  // lines after one that is not UTF-8 are not read
  // Takes one line without its line feed. The first line that is not UTF-8 ends progress messages
  // and the tail for good, while the installer itself runs on.
  auto feed = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::valid_utf8(line)) {
      reading = false;
      return;
    }
    if (auto message = progress.line(line)) emit_browser_install(app, true, *message);
  };

  const auto command = installer_command();
  process::RunRequest request;
  request.program = command[0];
  request.args.assign(command.begin() + 1, command.end());
  request.cwd = manager.sessions_dir().string();
  // Points the installer at the same cache folder that find_playwright_chromium searches; a
  // different one would make the search below miss the download.
  request.env = process::child_environment({{"PLAYWRIGHT_BROWSERS_PATH", cache.string()}, {"PATH", child_path_env()}});
  request.limits.timeout = manager.install_limit;
  request.limits.stdout_cap = 0;
  request.limits.stop_at_stdout_cap = false;
  request.on_stdout = [&](std::string_view chunk) {
    if (!reading) return;
    pending.append(chunk);
    // A chunk may end inside a line. With "ab", a line feed and "cd" pending, "ab" is fed and "cd"
    // waits for the next chunk.
    size_t start = 0;
    for (size_t nl; reading && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      feed(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
  };
  auto outcome = process::run_child(request);
  // The last line may come without a line feed.
  if (reading && !pending.empty()) feed(pending);

  std::optional<std::string> error;
  if (!outcome.ok()) {
    const std::string text = error_text(outcome.error());
    error = text == std::strerror(ENOENT) ? app::tr("native.error.npxMissing")
                                          : app::tr("native.error.chromiumInstallStart", {{"error", text}});
  } else if (outcome->timed_out) {
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(manager.install_limit).count();
    error = app::tr("native.error.chromiumInstallLimit", {{"limit", std::to_string(minutes) + " min"}});
  } else if (!outcome->exited_ok()) {
    // Death by a signal is given the shell's form, so signal 9 becomes 137.
    const int code = outcome->signal ? 128 + outcome->signal : outcome->exit_code;
    if (code == 127) {
      error = app::tr("native.error.npxMissing");
    } else {
      std::string detail = progress.failure_detail();
      if (detail.empty()) detail = app::tr("native.error.exitCode", {{"code", std::to_string(code)}});
      error = app::tr("native.error.chromiumInstallFailed", {{"detail", detail}});
    }
  }
  // Sent on success and failure alike, so that the page does not stay in the running state.
  emit_browser_install(app, false, "");
  if (error) return text_error(*error);
  if (auto found = find_playwright_chromium(manager.home_dir(), configured)) return *found;
  return text_error(app::tr("native.error.chromiumMissingAfterInstall", {{"path", cache.string()}}));
}

}  // namespace velmor::browser
