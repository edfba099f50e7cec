/*
 * Turns an office document into a PDF with LibreOffice and keeps the result in a cache folder,
 * named by a key from the document's path, time and size. office_to_pdf checks the document,
 * answers from the cache if it can, and otherwise converts under the queue's mutex in a temporary
 * folder inside the cache. The finished PDF is moved into place, marked as just used, and older
 * entries are pruned to the size budget. Both ways end in office_result, which registers the cache
 * folder for preview and builds the URL.
 */
#include "workspace/office/office_convert.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/process/child_env.h"
#include "app/i18n.h"
#include "platform/process/run_child.h"
#include "common/atomic_file.h"
#include "common/file_time.h"
#include "common/folders.h"
#include "workspace/files/native_error.h"
#include "workspace/files/unicode_text.h"

namespace velmor::workspace {

namespace {

namespace fs = std::filesystem;

NativeError io_with(const char* key, const std::string& detail) {
  return NativeError{"io", app::tr(key) + ": " + detail};
}

std::string os_text(int err) { return files::os_error_text(err); }

// Looks at the last component only: "/a.b/c" has no extension and "x.tar.gz" gives "gz". A leading
// dot marks a hidden name, not an extension. The name ".." needs its own test because its last dot
// is not at position 0.
std::optional<std::string> extension_of(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Folders usually pass the X_OK test too, hence the check for a regular file.
bool is_executable_file(const std::string& p) { return is_file(p) && ::access(p.c_str(), X_OK) == 0; }

// The cache folder as a whole is registered, so the URL needs just the key and ".pdf" after the
// project. If the PDF cannot be read by stat, size is 0 and the call still succeeds.
Result<OfficePdf> office_result(PreviewRoots& roots, const fs::path& cache, const std::string& key, const fs::path& pdf,
                                bool cached) {
  auto project = register_preview_root(roots, cache.string());
  if (!project.ok()) return NativeError{"io", error_text(project.error())};
  struct stat st {};
  uint64_t size = ::stat(pdf.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return OfficePdf{files::lossy_utf8(pdf.string()), "preview://" + *project + "/" + key + ".pdf", cached, size};
}

// Takes whichever match readdir yields first, in no set order, so it suits a folder where one PDF
// is expected. The match is exact: "pdf" in lower case.
std::optional<fs::path> first_pdf(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  while (struct dirent* ent = ::readdir(dir.get())) {
    auto ext = extension_of(ent->d_name);
    if (ext && *ext == "pdf") return folder / ent->d_name;
  }
  return std::nullopt;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OfficePdf& p) {
  j = nlohmann::ordered_json::object();
  j["pdfPath"] = p.pdfPath;
  j["url"] = p.url;
  j["cached"] = p.cached;
  j["size"] = p.size;
}

// The hashed text looks like "/d/a.docx|5000|2048". Moving, editing or resizing the document leads
// to a new key, and the old PDF stays until pruning. An edit that keeps both time and size is not
// noticed; `force` converts regardless.
std::string office_cache_key(std::string_view resolved_path, uint64_t modified_ms, uint64_t size) {
  std::string text = files::lossy_utf8(resolved_path) + "|" + std::to_string(modified_ms) + "|" + std::to_string(size);
  return hex16(fnv1a64(text));
}

std::string office_file_url(std::string_view folder) {
  const std::string display = files::lossy_utf8(folder);
  std::string out = "file://";
  if (display.empty() || display[0] != '/') out += '/';
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : display) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '/' || c == ':' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Fixed candidates come first, in their order, then the search path. A search_path that is set
// replaces PATH even when empty. Empty pieces are skipped, so "/a::/b" tries only /a/soffice and
// /b/soffice.
std::optional<std::string> find_soffice(const OfficeOptions& options) {
  for (auto& c : options.soffice_candidates)
    if (is_executable_file(c)) return c;
  std::string path;
  if (options.search_path) {
    path = *options.search_path;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/soffice";
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Records the last use in a file beside the PDF, leaving the PDF's own times alone. Failure is
// ignored: pruning then goes by an older touch time or by the PDF's own.
void touch_cache_entry(const fs::path& cache, const std::string& key) {
  const fs::path touch = cache / (key + ".touch");
  int fd = ::open(touch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::futimens(fd, nullptr);
  ::close(fd);
}

// Removes the least recently used PDFs until the rest fits. With a budget of 100 and sizes 60, 50
// and 30 from oldest to newest, the total of 140 drops to 80 after the first removal and the loop
// stops.
void prune_office_cache(const fs::path& cache, uint64_t budget) {
  struct Entry {
    std::string name;
    uint64_t size;
    struct timespec used;
  };
  std::vector<Entry> entries;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(cache.c_str()), ::closedir);
    if (!dir) return;
    while (struct dirent* ent = ::readdir(dir.get())) {
      auto ext = extension_of(ent->d_name);
      if (!ext || *ext != "pdf") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string name = ent->d_name;
      struct stat touch {};
      // Cutting four characters is sound because the extension test above proved that the name
      // ends in ".pdf".
      std::string touch_name = name.substr(0, name.size() - 4) + ".touch";
      struct timespec used = st.st_mtim;
      if (::stat((cache / touch_name).c_str(), &touch) == 0) used = touch.st_mtim;
      entries.push_back(Entry{std::move(name), static_cast<uint64_t>(st.st_size), used});
    }
  }
  uint64_t total = 0;
  for (auto& e : entries) total += e.size;
  if (total <= budget) return;
  // Whole seconds decide first and nanoseconds break ties, so uses within the same second still
  // sort correctly.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
  });
  for (auto& e : entries) {
    if (total <= budget) break;
    std::error_code ec;
    fs::remove(cache / e.name, ec);
    fs::remove(cache / (e.name.substr(0, e.name.size() - 4) + ".touch"), ec);
    total = total > e.size ? total - e.size : 0;
  }
}

Result<OfficePdf> office_to_pdf(OfficeQueue& queue, PreviewRoots& roots, const std::string& path, bool force) {
  const OfficeOptions& opt = queue.options();
  fs::path cache;
  if (opt.cache_dir) {
    cache = *opt.cache_dir;
  } else {
    auto home = home_folder();
    if (!home.ok()) return NativeError{"io", error_text(home.error())};
    auto local = app_local_data_folder();
    if (!local.ok()) return NativeError{"io", error_text(local.error())};
    cache = *local / "office-pdf";
  }
  if (path.empty() || path[0] != '/') return files::native_error_tr("invalid", "native.error.pathRelative");
  auto ext = extension_of(path);
  // Only the document's extension is lowered, so the entries of kOfficeExtensions must be lower
  // case to match.
  const std::string lower = ext ? files::ascii_lower(*ext) : std::string();
  if (!ext || std::none_of(std::begin(kOfficeExtensions), std::end(kOfficeExtensions),
                           [&](const char* e) { return lower == e; }))
    return files::native_error_tr("unsupported", "native.error.officeUnsupported");

  // Resolving links gives a document one key whichever link it is opened through. realpath
  // allocates the buffer, so it is copied and freed here.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return io_with("native.error.fileNotFound", os_text(errno));
  const std::string resolved(r);
  std::free(r);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return io_with("native.error.openFile", os_text(errno));
  if (S_ISDIR(st.st_mode)) return files::native_error_tr("unsupported", "native.error.officePackage");
  if (static_cast<uint64_t>(st.st_size) > opt.max_document_bytes)
    return files::native_error_tr("too_large", "native.error.officeTooLarge");
  // An empty text means success. The folder must exist before the touch file, temporary folder or
  // PDF can be written.
  if (auto err = ensure_private_dir(cache); !err.empty()) return io_with("native.error.createCache", err);

  const std::string key =
      office_cache_key(resolved, unix_ms_from_timespec(st.st_mtim).value_or(0), static_cast<uint64_t>(st.st_size));
  const fs::path pdf = cache / (key + ".pdf");
  // Looked up before the lock, so a cached PDF is served without waiting for a running conversion,
  // and before the search for soffice, so it is served even without LibreOffice.
  if (!force && is_file(pdf)) {
    touch_cache_entry(cache, key);
    return office_result(roots, cache, key, pdf, true);
  }
  auto soffice = find_soffice(opt);
  if (!soffice) return files::native_error_tr("missing_tool", "native.error.libreOfficeMissingWindows");

  // Held until the function returns, so conversions sharing this queue run one at a time.
  std::lock_guard lock(queue.mutex());
  // Another caller may have made this very PDF while this one waited for the lock; the second look
  // avoids converting it again.
  if (!force && is_file(pdf)) {
    touch_cache_entry(cache, key);
    return office_result(roots, cache, key, pdf, true);
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path tmp = cache / ("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns));
  // mkdir fails on an existing name, so a folder left by another run is never reused and first_pdf
  // cannot pick up a foreign PDF.
  if (::mkdir(tmp.c_str(), 0700) != 0) return io_with("native.error.createTemporaryFolder", os_text(errno));
  // Deletes the temporary folder on every return from here on. Declared after the lock, it is
  // destroyed first, so the cleanup ends before the next conversion starts.
  struct TmpRemover {
    fs::path p;
    ~TmpRemover() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remover{tmp};
  // A profile of its own keeps this run apart from a LibreOffice the user has open, which would
  // otherwise hold the shared profile. It goes away with the temporary folder.
  const fs::path profile = tmp / "soffice-profile";
  ::mkdir(profile.c_str(), 0700);

  process::RunRequest request;
  request.program = *soffice;
  request.args = {"--headless",
                  "--norestore",
                  "--nologo",
                  "--nolockcheck",
                  "-env:UserInstallation=" + office_file_url(profile.string()),
                  "--convert-to",
                  "pdf",
                  "--outdir",
                  tmp.string(),
                  resolved};
  // Its messages are not used: keep little, and never stop it for talking.
  request.limits.stdout_cap = 4096;
  request.limits.stop_at_stdout_cap = false;
  request.limits.stderr_cap = 4096;
  request.limits.timeout = opt.timeout;
  // Whatever soffice leaves running ends with the run.
  auto run = process::run_child(request);
  if (!run.ok()) return io_with("native.error.libreOfficeStart", error_text(run.error()));
  // A death by signal is folded into the exit code: signal 9 gives 137.
  struct {
    bool timed_out;
    int exit_code;
  } outcome{run->timed_out, run->signal != 0 ? 128 + run->signal : run->exit_code};

  if (outcome.timed_out) return files::native_error_tr("timeout", "native.error.libreOfficeTimeout");
  // Success is judged by the PDF being there; the exit code only serves the error text.
  auto made = first_pdf(tmp);
  if (!made)
    return files::native_error_tr("io", "native.error.libreOfficeNoPdf", {{"code", std::to_string(outcome.exit_code)}});
  std::error_code ec;
  fs::remove(pdf, ec);
  // The temporary folder lies inside the cache, so this is normally a plain rename that shows
  // readers a complete file. Copying is the fallback, and the remover then deletes the source.
  // Each call resets ec, so a failed remove does not count here.
  fs::rename(*made, pdf, ec);
  if (ec) {
    fs::copy_file(*made, pdf, fs::copy_options::overwrite_existing, ec);
    if (ec) return io_with("native.error.savePdf", os_text(ec.value()));
  }
  // Touched before pruning, so that the new PDF sorts as the most recently used and is the last
  // candidate for removal.
  touch_cache_entry(cache, key);
  prune_office_cache(cache, opt.cache_budget_bytes);
  return office_result(roots, cache, key, pdf, false);
}

}  // namespace velmor::workspace
