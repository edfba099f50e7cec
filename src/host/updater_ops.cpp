/*
 * Answers the page's updater operations and keeps the releases that a check found between calls.
 * check stores a release in a table under a new id, and download and install later look it up by
 * that id. Network and file work goes through run_beside_loop, which keeps turning the main loop
 * until the worker is done, so a further operation can start before the first returns. Each
 * entry's busy flag guards against that overlap, and workers get copies so that the table stays
 * with the main thread.
 */
#include "host/updater_ops.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "app/log.h"
#include "app/runtime.h"
#include "common/folders.h"
#include "host/gtk_host.h"
#include "updater/updater.h"

namespace velmor::host {

namespace {

namespace fs = std::filesystem;
using app::Answer;
using nlohmann::json;
using nlohmann::ordered_json;

// One update that check found, with its package once downloaded. Main thread only.
struct Pending {
  updater::Release release;
  // Empty until a plain download succeeds, and again once it is installed or a new download
  // starts.
  fs::path package;
  // While set, find_pending refuses the entry and keep does not evict it.
  bool busy = false;
};

// Update ids start far from the ids of other resources the page holds.
constexpr uint32_t kFirstRid = 1u << 30;
constexpr size_t kMaxPending = 8;

struct Table {
  std::map<uint32_t, std::shared_ptr<Pending>> entries;
  uint32_t next = kFirstRid;
  bool swept = false;
};

Table& table() {
  static Table t;
  return t;
}

std::mutex& test_settings_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<UpdaterTestSettings>& test_settings() {
  static std::optional<UpdaterTestSettings> s;
  return s;
}

// Builds a fresh copy for each operation, so a worker does not read the host's config. Test
// settings replace the endpoints, the key and the install folder; the version and the download
// folder stay the program's own.
updater::Settings settings_for(GtkHost& h) {
  const auto& config = h.context().config;
  updater::Settings s;
  s.endpoints = config.updater.endpoints;
  s.public_key = config.updater.pubkey;
  s.current_version = config.version;
  auto data = app_local_data_folder();
  s.download_folder = (data ? *data : temp_folder()) / "updates";
  std::lock_guard lk(test_settings_mu());
  if (auto& t = test_settings()) {
    s.endpoints = t->endpoints;
    s.public_key = t->public_key;
    s.install_folder = t->install_folder;
  }
  return s;
}

void forget_package(Pending& p) {
  if (!p.package.empty()) ::unlink(p.package.c_str());
  p.package.clear();
}

// Packages left by an earlier run are of no use: no update id refers to them.
void sweep_once(const updater::Settings& s) {
  // The first call comes before the first download of this run, so the sweep cannot delete a
  // package that a pending entry still names.
  if (table().swept) return;
  table().swept = true;
  std::error_code ec;
  for (fs::directory_iterator it(s.download_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("package-", 0) == 0) fs::remove(it->path(), ec);
}

// Stores a release under the next id. At the limit the idle entry with the lowest id goes first,
// and its package file with it: with eight idle entries from 1073741824 on, a ninth evicts
// 1073741824. If all are busy, the table grows past the limit instead.
uint32_t keep(updater::Release release) {
  auto& t = table();
  while (t.entries.size() >= kMaxPending) {
    auto victim = t.entries.end();
    for (auto it = t.entries.begin(); it != t.entries.end(); ++it)
      if (!it->second->busy) {
        victim = it;
        break;
      }
    if (victim == t.entries.end()) break;
    forget_package(*victim->second);
    t.entries.erase(victim);
  }
  auto p = std::make_shared<Pending>();
  p->release = std::move(release);
  uint32_t rid = t.next++;
  t.entries[rid] = std::move(p);
  return rid;
}

// The work runs on the blocking pool while this loop turns the event loop, so
// the page, its channels and other commands go on meanwhile. An exit that starts
// in the meantime cancels the work.
template <class T, class F>
Result<T> run_beside_loop(GtkHost& h, F work) {
  struct State {
    std::optional<Result<T>> result;
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
  };
  auto state = std::make_shared<State>();
  app::Runtime::shared().spawn_blocking([state, work = std::move(work)]() mutable {
    // An exception must end as a failed result: without `done` the loop below would never stop.
    try {
      state->result.emplace(work(&state->cancel));
    } catch (const std::exception& e) {
      state->result.emplace(Result<T>::fail_text(e.what()));
    } catch (...) {
      state->result.emplace(Result<T>::fail_text("the update failed"));
    }
    // Set after the result, which the loop reads only once it sees this flag; the order stands in
    // for a lock.
    state->done = true;
    g_main_context_wakeup(nullptr);
  });
  // The empty timer makes the blocking iteration return about every 100 ms, so an exit is noticed
  // even when no other event arrives.
  guint tick = g_timeout_add(
      100, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!state->done.load()) {
    // Only a request: the loop still waits until the work returns, so the result is set when it is
    // read.
    if (h.exit_sequence().ran()) state->cancel = true;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return std::move(*state->result);
}

std::optional<uint32_t> channel_id(const std::string& text) {
  static const std::string prefix = "__CHANNEL__:";
  // At most ten digits, as in 4294967295, so the uint64_t sum cannot overflow.
  if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size() || text.size() > prefix.size() + 10)
    return std::nullopt;
  uint64_t n = 0;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // Ten digits can still be too large: 4294967296 is refused here.
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// The update the page names by its id, or the error to answer.
Result<std::shared_ptr<Pending>> find_pending(const json& args) {
  using R = Result<std::shared_ptr<Pending>>;
  auto rid = args.find("rid");
  if (rid == args.end() || !rid->is_number_unsigned()) return R::fail_text("the update's rid is missing");
  // Checked before narrowing, or 4294967297 would look up the entry with id 1.
  if (rid->get<uint64_t>() > UINT32_MAX)
    return R::fail_text("no update with rid " + std::to_string(rid->get<uint64_t>()));
  auto it = table().entries.find(rid->get<uint32_t>());
  if (it == table().entries.end()) return R::fail_text("no update with rid " + std::to_string(rid->get<uint64_t>()));
  if (it->second->busy) return R::fail_text("this update is already being downloaded or installed");
  return it->second;
}

// Progress of one download, sent to the page's channel as the framework does.
updater::DownloadEvents channel_events(const std::shared_ptr<app::OutputChannel>& ch) {
  updater::DownloadEvents ev;
  if (!ch) return ev;
  ev.started = [ch](std::optional<uint64_t> length) {
    ch->send_ordered(ordered_json{
        {"event", "Started"}, {"data", {{"contentLength", length ? ordered_json(*length) : ordered_json(nullptr)}}}});
  };
  ev.progress = [ch](uint64_t chunk) {
    ch->send_ordered(ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
  };
  ev.finished = [ch] { ch->send_ordered(ordered_json{{"event", "Finished"}}); };
  return ev;
}

Answer check(GtkHost& h) {
  auto s = settings_for(h);
  auto found = run_beside_loop<std::optional<updater::Release>>(
      h, [s](const std::atomic<bool>* cancel) { return updater::check(s, cancel); });
  if (!found) {
    app::log_line("[updater] verificacao falhou: " + error_text(found.error()));
    return Answer::fail(found.error());
  }
  if (!*found) return Answer::json(nullptr);
  const updater::Release& r = **found;
  ordered_json record = {{"currentVersion", s.current_version},
                         {"version", r.version_text},
                         {"date", r.date ? ordered_json(*r.date) : ordered_json(nullptr)},
                         {"body", r.notes ? ordered_json(*r.notes) : ordered_json(nullptr)},
                         {"rawJson", ordered_json::parse(r.raw.dump())}};
  uint32_t rid = keep(r);
  ordered_json answer = {{"rid", rid}};
  answer.update(record);
  return Answer::ordered(answer);
}

Answer download_and_maybe_install(GtkHost& h, const json& args, bool then_install) {
  auto pending = find_pending(args);
  if (!pending) return Answer::fail(pending.error());
  std::shared_ptr<app::OutputChannel> ch;
  // A missing or null onEvent means no progress events; any other value must name a channel, and
  // is checked before the entry is marked busy.
  if (auto on_event = args.find("onEvent"); on_event != args.end() && !on_event->is_null()) {
    auto id = on_event->is_string() ? channel_id(on_event->get<std::string>()) : std::nullopt;
    if (!id)
      return Answer::fail_text("invalid channel value for onEvent, expected a string in the `__CHANNEL__:ID` format");
    ch = h.channel(*id);
  }
  auto s = settings_for(h);
  sweep_once(s);
  auto entry = *pending;
  entry->busy = true;
  // A repeated download starts without the old package, so if it fails, install has nothing to
  // use.
  forget_package(*entry);
  auto release = entry->release;
  auto events = channel_events(ch);
  auto got = run_beside_loop<fs::path>(h, [s, release, events, then_install](const std::atomic<bool>* cancel) {
    auto file = updater::download(s, release, events, cancel);
    if (!file || !then_install) return file;
    auto st = updater::install(s, release, *file);
    ::unlink(file->c_str());
    // The package is gone by now in either case, so after a failed install the page has to
    // download again.
    if (!st) return Result<fs::path>::fail(st.error());
    return Result<fs::path>(fs::path());
  });
  // Cleared on failure too, or the id would stay refused and could not be evicted.
  entry->busy = false;
  if (!got) {
    app::log_line("[updater] atualizacao " + release.version_text + " recusada: " + error_text(got.error()));
    return Answer::fail(got.error());
  }
  if (then_install)
    app::log_line("[updater] versao " + release.version_text + " instalada");
  else
    entry->package = *got;
  return Answer::json(nullptr);
}

Answer install(GtkHost& h, const json& args) {
  auto pending = find_pending(args);
  if (!pending) return Answer::fail(pending.error());
  auto entry = *pending;
  if (entry->package.empty()) return Answer::fail_text("this update has not been downloaded");
  auto s = settings_for(h);
  entry->busy = true;
  auto release = entry->release;
  auto package = entry->package;
  // The work ignores the cancel flag, so when an exit starts meanwhile this loop still waits for
  // the install to end.
  auto done = run_beside_loop<std::monostate>(
      h, [s, release, package](const std::atomic<bool>*) { return updater::install(s, release, package); });
  entry->busy = false;
  // On failure the package stays, so install can be called again without another download.
  if (!done) {
    app::log_line("[updater] instalacao de " + release.version_text + " falhou: " + error_text(done.error()));
    return Answer::fail(done.error());
  }
  forget_package(*entry);
  app::log_line("[updater] versao " + release.version_text + " instalada");
  return Answer::json(nullptr);
}

}  // namespace

Answer run_updater_operation(GtkHost& host, const std::string& op, const json& args) {
  if (op == "check") return check(host);
  if (op == "download") return download_and_maybe_install(host, args, false);
  if (op == "download_and_install") return download_and_maybe_install(host, args, true);
  if (op == "install") return install(host, args);
  return Answer::fail_text("updater operation " + op + " is not available");
}

// Takes effect at the next operation; one already running keeps the copy it was given.
void set_updater_test_settings(UpdaterTestSettings settings) {
  std::lock_guard lk(test_settings_mu());
  test_settings() = std::move(settings);
}

}  // namespace velmor::host
