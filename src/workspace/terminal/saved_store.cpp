/*
 * Keeps one JSON record and one output history per terminal tag in a single folder. A SavedMeta
 * goes out through make_saved_meta, save_if_changed and serialize_saved_meta, and comes back
 * through read_saved_meta, which refuses anything it cannot read in full. The store remembers the
 * fingerprint of what it last wrote for a tag, so a repeated save costs no disk write. Histories
 * go through a shared HistoryJournal that the store holds only weakly. Fingerprints, forgotten
 * tags and journals each have their own mutex.
 */
#include "workspace/terminal/saved_store.h"

#include <sys/stat.h>

#include <vector>

#include "app/log.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/folders.h"
#include "common/text.h"
#include "common/json_strict.h"

namespace velmor::terminal {

namespace {

using nlohmann::ordered_json;

// The replace handler turns invalid UTF-8, which a folder name may contain, into U+FFFD. The
// default handler would throw instead.
std::string compact(const ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

ordered_json agent_json(const std::optional<agents::AgentSession>& a) {
  return a ? agents::serialize_agent_session(*a) : ordered_json(nullptr);
}

}  // namespace

// Tags become file names, so the set leaves out "/" and ".": a well-formed tag cannot step out of
// the folder, and prune can split a name at its last dot.
bool tag_is_well_formed(std::string_view tag) {
  if (tag.empty() || tag.size() > 80) return false;
  for (char c : tag)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Joins the parts without checking them, so callers test the tag first. With tag "a1" and
// extension "log" the result is <base>/a1.log.
std::filesystem::path saved_file_path(const std::filesystem::path& base, std::string_view name, std::string_view ext) {
  return base / (std::string(name) + "." + std::string(ext));
}

// Leaves updated_at_ms at 0; save_if_changed stamps the time when it really writes.
SavedMeta make_saved_meta(std::string tag, std::string cwd, uint16_t cols, uint16_t rows,
                          std::optional<agents::AgentSession> agent) {
  SavedMeta m;
  m.tag = std::move(tag);
  m.cwd = std::move(cwd);
  m.cols = cols;
  m.rows = rows;
  m.agent = std::move(agent);
  return m;
}

std::string serialize_saved_meta(const SavedMeta& m) {
  ordered_json j;
  j["version"] = m.version;
  j["tag"] = m.tag;
  j["cwd"] = m.cwd;
  j["cols"] = m.cols;
  j["rows"] = m.rows;
  j["updatedAtMs"] = m.updated_at_ms;
  j["agent"] = agent_json(m.agent);
  std::string out;
  out.reserve(128);
  out = compact(j);
  return out;
}

// The update time is left out on purpose, since with it no two saves would ever compare equal. A
// plain 80x24 terminal in /tmp gives ["/tmp",80,24,null].
std::string saved_meta_fingerprint(const SavedMeta& m) {
  ordered_json j = ordered_json::array({m.cwd, m.cols, m.rows, agent_json(m.agent)});
  return compact(j);
}

std::optional<SavedMeta> read_saved_meta(std::string_view bytes) {
  if (bytes.size() > kRecordLimit) return std::nullopt;
  auto v = parse_json_strict(bytes);
  if (!v) return std::nullopt;
  const nlohmann::json *version = nullptr, *tag = nullptr, *cwd = nullptr, *cols = nullptr, *rows = nullptr,
                       *updated = nullptr, *agent = nullptr;
  if (v->is_array()) {
    // The array form is read by position, so it must have all seven values, with null standing for
    // no agent.
    if (v->size() != 7) return std::nullopt;
    version = &(*v)[0], tag = &(*v)[1], cwd = &(*v)[2], cols = &(*v)[3], rows = &(*v)[4], updated = &(*v)[5],
    agent = &(*v)[6];
  } else if (v->is_object()) {
    auto get = [&](const char* k) -> const nlohmann::json* {
      auto it = v->find(k);
      return it == v->end() ? nullptr : &*it;
    };
    version = get("version"), tag = get("tag"), cwd = get("cwd"), cols = get("cols"), rows = get("rows"),
    updated = get("updatedAtMs"), agent = get("agent");
    // Only "agent" may be absent from the object form; a record without it describes a plain
    // terminal.
    if (!version || !tag || !cwd || !cols || !rows || !updated) return std::nullopt;
  } else {
    return std::nullopt;
  }
  SavedMeta m;
  auto ver = json_uint(*version, UINT32_MAX);
  // The limit of 65535 is the largest uint16_t, which keeps the casts below from cutting a size
  // short.
  auto c = json_uint(*cols, 65535);
  auto r = json_uint(*rows, 65535);
  auto u = json_uint(*updated);
  if (!ver || !c || !r || !u || !tag->is_string() || !cwd->is_string()) return std::nullopt;
  if (*ver != 1) return std::nullopt;
  m.version = 1;
  m.tag = tag->get<std::string>();
  m.cwd = cwd->get<std::string>();
  m.cols = static_cast<uint16_t>(*c);
  m.rows = static_cast<uint16_t>(*r);
  m.updated_at_ms = *u;
  // A missing or null agent is fine, but one that is present and unreadable rejects the whole
  // record, not just its resume part.
  if (agent && !agent->is_null()) {
    auto a = agents::deserialize_agent_session(*agent);
    if (!a) return std::nullopt;
    m.agent = std::move(*a);
  }
  return m;
}

// Touches no disk: the folder is created by the first journal or record that needs it.
SavedStore::SavedStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool SavedStore::tag_is_usable(const std::string& tag) const {
  if (!tag_is_well_formed(tag)) return false;
  std::lock_guard lk(forgotten_mu_);
  return forgotten_.count(tag) == 0;
}

std::string SavedStore::ensure_folder() const {
  auto err = ensure_private_dir(folder_, 0700);
  // Records and histories hold raw terminal output: the folder is ours alone.
  if (err.empty()) (void)::chmod(folder_.c_str(), 0700);
  return err;
}

std::unique_ptr<OutputJournal> SavedStore::open_journal(const std::string& tag) {
  if (!tag_is_usable(tag)) return nullptr;
  std::shared_ptr<HistoryJournal> journal;
  {
    // The lock stays held from the lookup until the new journal is stored. Otherwise two terminals
    // opening the same tag at once could each open the file and write to it separately.
    std::lock_guard lk(journals_mu_);
    auto it = journals_.find(tag);
    // The map holds weak pointers, so a journal lives only as long as its handles. Once the last
    // one is gone, lock() gives null and the file is opened again below.
    if (it != journals_.end()) journal = it->second.lock();
    // A journal stopped by a failure stays stopped for the terminals that
    // share it; a new terminal of the tag tries the file afresh.
    if (journal && journal->stopped()) journal.reset();
    if (!journal) {
      auto err = ensure_folder();
      if (!err.empty()) {
        app::log_bare("[terminais] pasta do historico indisponivel em " + folder_.string() + ": " + err);
        return nullptr;
      }
      journal = HistoryJournal::open(saved_file_path(folder_, tag, "log"));
      if (!journal) return nullptr;
      journals_[tag] = journal;
    }
  }
  // After what other terminals of the tag handed over, not before it.
  journal->settle();
  // A history with no bytes gets no banner, so a first session starts with its own output.
  if (journal->bytes() > 0) journal->append_later(history_reopen_banner());
  return std::make_unique<JournalHandle>(std::move(journal));
}

// The pointer is copied under the lock and the wait happens after it is released, so a slow write
// for one tag does not hold up opening another.
void SavedStore::settle_journal(const std::string& tag) {
  std::shared_ptr<HistoryJournal> journal;
  {
    std::lock_guard lk(journals_mu_);
    auto it = journals_.find(tag);
    if (it != journals_.end()) journal = it->second.lock();
  }
  if (journal) journal->settle();
}

void SavedStore::save_record(const std::string& tag, const std::string& cwd, TermSize size) {
  // With no agent the fingerprint ends in null, so it differs from that of a record with an agent
  // and replaces it.
  save_if_changed(make_saved_meta(tag, cwd, size.cols, size.rows, std::nullopt));
}

void SavedStore::save_if_changed(const SavedMeta& meta, const std::function<bool()>& still_current) {
  if (!tag_is_usable(meta.tag)) return;
  const std::string fp = saved_meta_fingerprint(meta);
  // Held across the comparison, the callback and the write, so written_ follows the order in which
  // records reach the disk. The mutex is not recursive: still_current must not call
  // save_if_changed, forget, prune or written_fingerprint on this store.
  std::lock_guard lk(fingerprints_mu_);
  auto it = written_.find(meta.tag);
  if (it != written_.end() && it->second == fp) return;
  // Asked only once the record is known to differ, so an unchanged one returns without running the
  // callback.
  if (still_current && !still_current()) return;
  SavedMeta stamped = meta;
  stamped.version = 1;
  stamped.updated_at_ms = now_ms();
  std::string err = ensure_folder();
  if (err.empty())
    err = write_file_atomic(saved_file_path(folder_, meta.tag, "json"), serialize_saved_meta(stamped), 0600);
  // A failed write leaves the old fingerprint in place, so the next save with the same content
  // tries again.
  if (!err.empty()) {
    app::log_bare("[terminais] estado da sessao " + meta.tag + " nao gravado: " + err);
    return;
  }
  written_[meta.tag] = fp;
}

// The tag is marked before its files are removed, so open_journal and save_if_changed calls that
// start afterwards refuse it. The mark lives in memory only and ends with this store. A file that
// is already gone is no error.
void SavedStore::forget(const std::string& tag) {
  if (!tag_is_well_formed(tag)) return;
  {
    std::lock_guard lk(forgotten_mu_);
    forgotten_.insert(tag);
  }
  {
    std::lock_guard lk(fingerprints_mu_);
    written_.erase(tag);
  }
  std::error_code ec;
  std::filesystem::remove(saved_file_path(folder_, tag, "log"), ec);
  std::filesystem::remove(saved_file_path(folder_, tag, "json"), ec);
}

void SavedStore::prune(const std::set<std::string>& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_, ec), end;
  if (ec) return;
  // Paths are collected first and removed after the walk, because deleting entries during
  // directory iteration may or may not show up in it.
  std::vector<std::filesystem::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!text::valid_utf8(name)) continue;
    // Splitting at the last dot makes "a.b.json" the tag "a.b", which the tag rule refuses, so
    // such a file is left alone.
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = name.substr(dot + 1), tag = name.substr(0, dot);
    if ((ext != "json" && ext != "log") || !tag_is_well_formed(tag) || keep.count(tag)) continue;
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) {
    std::error_code rec;
    std::filesystem::remove(p, rec);
  }
  // Unlike forget, prune leaves the tags usable. Dropping their fingerprints makes a later save
  // write the record again even if its content is the same as before.
  std::lock_guard lk(fingerprints_mu_);
  for (auto w = written_.begin(); w != written_.end();) w = keep.count(w->first) ? std::next(w) : written_.erase(w);
}

// None until this store has written the tag's record, and none again after forget or prune drops
// it; records from an earlier run do not count.
std::optional<std::string> SavedStore::written_fingerprint(const std::string& tag) const {
  std::lock_guard lk(fingerprints_mu_);
  auto it = written_.find(tag);
  if (it == written_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> terminal_state_folder() {
  auto data = app_data_folder();
  if (!data) return std::nullopt;
  return *data / "terminals";
}

}  // namespace velmor::terminal
