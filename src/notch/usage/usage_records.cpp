/*
 * Converts usage snapshots to JSON and keeps them, with the backoff table, in an archive file.
 * Writing builds ordered JSON trees and replaces the file through a temporary one. Reading parses
 * a tree, checks it member by member and signals a broken rule by throwing BadArchive, which
 * parse_usage_archive catches: inside a snapshot it costs that record, elsewhere the whole
 * archive. load_usage_archive then adjusts what was read for a new start. The writers and the
 * strict readers share member names and enum texts, so they have to change together.
 */
#include "notch/usage/usage_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/atomic_file.h"
#include "common/json_tree.h"
#include "common/json_writer.h"

namespace velmor::usage {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// ---- writing ---------------------------------------------------------------

ojson window_json(const LimitWindow& w) {
  // Keys come out in the order they are assigned here. An unset optional gets no key, which
  // read_window reads back as unset.
  ojson o = ojson::object();
  o["id"] = w.id;
  if (w.group) o["group"] = *w.group;
  o["label"] = w.label;
  if (w.usedFraction) o["usedFraction"] = *w.usedFraction;
  if (w.resetsAtMs) o["resetsAtMs"] = *w.resetsAtMs;
  if (w.durationMs) o["durationMs"] = *w.durationMs;
  return o;
}

ojson status_json(const ProviderStatus& s) {
  ojson o = ojson::object();
  o["kind"] = status_kind_text(s.kind);
  // These conditions mirror read_status, which requires `sinceMs` for a stale status and `message`
  // for unsupported and error ones.
  if (s.kind == StatusKind::Stale) o["sinceMs"] = s.sinceMs;
  if (s.kind == StatusKind::Unsupported || s.kind == StatusKind::Error) o["message"] = s.message;
  if (s.kind == StatusKind::Error && s.detail) o["detail"] = *s.detail;
  return o;
}

ojson snapshot_json(const ProviderSnapshot& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["provider"] = s.provider;
  o["label"] = s.label;
  if (s.account) o["account"] = *s.account;
  o["configDir"] = s.configDir;
  if (s.plan) o["plan"] = *s.plan;
  o["fidelity"] = fidelity_text(s.fidelity);
  o["status"] = status_json(s.status);
  ojson windows = ojson::array();
  for (const auto& w : s.windows) windows.push_back(window_json(w));
  o["windows"] = std::move(windows);
  if (s.headlineId) o["headlineId"] = *s.headlineId;
  if (s.weeklyId) o["weeklyId"] = *s.weeklyId;
  o["fetchedAtMs"] = s.fetchedAtMs;
  if (s.source) o["source"] = *s.source;
  return o;
}

// ---- strict reading ----------------------------------------------------------

struct BadArchive {};

// The one member of that name, nullptr when missing; a name given twice throws.
const JsonNode* member(const JsonNode& obj, std::string_view name) {
  // The scan goes on after a match to catch a duplicate. Members nobody asks for go unnoticed, so
  // an additional name doesn't fail a record.
  const JsonNode* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k != name) continue;
    if (found) throw BadArchive{};
    found = &v;
  }
  return found;
}

const JsonNode& required(const JsonNode& obj, std::string_view name) {
  const JsonNode* n = member(obj, name);
  if (!n) throw BadArchive{};
  return *n;
}

std::string as_string(const JsonNode& n) {
  if (!n.is_string()) throw BadArchive{};
  return n.scalar.get<std::string>();
}

uint64_t as_u64(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::Scalar) {
    // A non-negative integer may be held as signed or unsigned, so both forms are accepted: 5
    // passes, while -1 and 5.0 throw.
    if (n.scalar.is_number_unsigned()) return n.scalar.get<uint64_t>();
    if (n.scalar.is_number_integer() && n.scalar.get<int64_t>() >= 0)
      return static_cast<uint64_t>(n.scalar.get<int64_t>());
  }
  throw BadArchive{};
}

std::optional<std::string> optional_string(const JsonNode& obj, std::string_view name) {
  const JsonNode* n = member(obj, name);
  // Missing and null mean the same, but a value of the wrong type still throws and isn't treated
  // as unset.
  if (!n || n->is_null()) return std::nullopt;
  return as_string(*n);
}

std::optional<uint64_t> optional_u64(const JsonNode& obj, std::string_view name) {
  const JsonNode* n = member(obj, name);
  if (!n || n->is_null()) return std::nullopt;
  return as_u64(*n);
}

const JsonNode& as_object(const JsonNode& n) {
  if (!n.is_object()) throw BadArchive{};
  return n;
}

// Accepts exactly the texts fidelity_text produces; any other text rejects the whole snapshot.
Fidelity read_fidelity(const JsonNode& n) {
  const std::string s = as_string(n);
  if (s == "official") return Fidelity::Official;
  if (s == "derived") return Fidelity::Derived;
  if (s == "manual") return Fidelity::Manual;
  throw BadArchive{};
}

// The status has to be readable even though load_usage_archive later replaces it with Stale: an
// unknown kind costs the record.
ProviderStatus read_status(const JsonNode& n) {
  const JsonNode& obj = as_object(n);
  const std::string kind = as_string(required(obj, "kind"));
  if (kind == "ok") return ProviderStatus::ok();
  if (kind == "stale") return ProviderStatus::stale(as_u64(required(obj, "sinceMs")));
  if (kind == "needsAuth") return ProviderStatus::simple(StatusKind::NeedsAuth);
  if (kind == "signedOutByOwner") return ProviderStatus::simple(StatusKind::SignedOutByOwner);
  if (kind == "accessDenied") return ProviderStatus::simple(StatusKind::AccessDenied);
  if (kind == "unsupported") return ProviderStatus::unsupported(as_string(required(obj, "message")));
  if (kind == "error") {
    std::string message = as_string(required(obj, "message"));
    return ProviderStatus::error(std::move(message), optional_string(obj, "detail"));
  }
  throw BadArchive{};
}

LimitWindow read_window(const JsonNode& n) {
  const JsonNode& obj = as_object(n);
  LimitWindow w;
  w.id = as_string(required(obj, "id"));
  w.label = as_string(required(obj, "label"));
  w.group = optional_string(obj, "group");
  if (const JsonNode* f = member(obj, "usedFraction"); f && !f->is_null()) {
    // A whole number is read as a fraction too.
    if (!f->is_number()) throw BadArchive{};
    w.usedFraction = f->scalar.get<double>();
  }
  w.resetsAtMs = optional_u64(obj, "resetsAtMs");
  w.durationMs = optional_u64(obj, "durationMs");
  return w;
}

// One bad window rejects the snapshot, since read_window throws through this loop. An empty
// `windows` array is accepted, and headlineId and weeklyId aren't checked against the window ids.
ProviderSnapshot read_snapshot(const JsonNode& n) {
  const JsonNode& obj = as_object(n);
  ProviderSnapshot s;
  s.id = as_string(required(obj, "id"));
  s.provider = as_string(required(obj, "provider"));
  s.label = as_string(required(obj, "label"));
  s.configDir = as_string(required(obj, "configDir"));
  s.fidelity = read_fidelity(required(obj, "fidelity"));
  s.status = read_status(required(obj, "status"));
  const JsonNode& windows = required(obj, "windows");
  if (!windows.is_array()) throw BadArchive{};
  for (const auto& w : windows.items) s.windows.push_back(read_window(w));
  s.fetchedAtMs = as_u64(required(obj, "fetchedAtMs"));
  s.account = optional_string(obj, "account");
  s.plan = optional_string(obj, "plan");
  s.headlineId = optional_string(obj, "headlineId");
  s.weeklyId = optional_string(obj, "weeklyId");
  s.source = optional_string(obj, "source");
  return s;
}

// 64 MiB, or 67,108,864 bytes; an archive above it loads as empty.
constexpr size_t kArchiveReadLimit = 64 * 1024 * 1024;

}  // namespace

const char* fidelity_text(Fidelity f) {
  switch (f) {
    case Fidelity::Official:
      return "official";
    case Fidelity::Derived:
      return "derived";
    case Fidelity::Manual:
      return "manual";
  }
  // Reached only by a value outside the enum.
  return "official";
}

// A text changed here must change in read_status as well, or archived records with that status are
// skipped on load.
const char* status_kind_text(StatusKind k) {
  switch (k) {
    case StatusKind::Ok:
      return "ok";
    case StatusKind::Stale:
      return "stale";
    case StatusKind::NeedsAuth:
      return "needsAuth";
    case StatusKind::SignedOutByOwner:
      return "signedOutByOwner";
    case StatusKind::AccessDenied:
      return "accessDenied";
    case StatusKind::Unsupported:
      return "unsupported";
    case StatusKind::Error:
      return "error";
  }
  return "error";
}

std::string format_fraction(double value) { return format_f64(value); }

std::string serialize_provider_snapshots(const std::vector<ProviderSnapshot>& snapshots) {
  ojson arr = ojson::array();
  for (const auto& s : snapshots) arr.push_back(snapshot_json(s));
  return write_json(arr, -1, JsonBadUtf8::Replace);
}

std::string usage_archive_text(const SnapshotMap& snapshots, const BackoffMap& backoff) {
  ojson doc = ojson::object();
  ojson arr = ojson::array();
  // A placeholder_snapshot left without windows therefore never reaches the file.
  for (const auto& [id, s] : snapshots)
    if (!s.windows.empty()) arr.push_back(snapshot_json(s));
  doc["snapshots"] = std::move(arr);
  ojson table = ojson::object();
  // Ends already past are written too; load_usage_archive drops them.
  for (const auto& [id, until] : backoff) table[id] = until;
  doc["backoff"] = std::move(table);
  return write_json(doc, 2, JsonBadUtf8::Replace);
}

fs::path usage_archive_path(const fs::path& app_data_dir) { return app_data_dir / "notch" / "usage.json"; }

void write_usage_archive(const fs::path& app_data_dir, const SnapshotMap& snapshots, const BackoffMap& backoff) {
  const fs::path path = usage_archive_path(app_data_dir);
  (void)ensure_private_dir(path.parent_path());
  const std::string text = usage_archive_text(snapshots, backoff);
  // Kept in the same folder as the archive, because a rename replaces a file atomically only
  // within one filesystem.
  const fs::path tmp = path.parent_path() / "usage.tmp";
  // Never through a link planted under the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  bool ok = true;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text: with 10,000 bytes left and 4,096 taken, the next
    // round starts 4,096 bytes on with 5,904 left.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the archive's name on
  // an incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Runs after a failed write too, so the descriptor isn't leaked; an error reported only at close
  // also cancels the rename.
  if (::close(fd) != 0) ok = false;
  // The temporary file stays behind; the next write truncates it.
  if (!ok) return;
  (void)::rename(tmp.c_str(), path.c_str());
}

std::optional<Archive> parse_usage_archive(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return std::nullopt;
  try {
    const JsonNode& root = as_object(*tree);
    Archive archive;
    // A missing member leaves the map empty, but one of the wrong type voids the archive.
    if (const JsonNode* snaps = member(root, "snapshots")) {
      if (!snaps->is_array()) return std::nullopt;
      for (const auto& item : snaps->items) {
        // A record that breaks the rules (a status kind of a later version,
        // a damaged member) is passed over; the others still count.
        std::optional<ProviderSnapshot> s;
        // Catches BadArchive for this record alone; other exceptions reach the outer handlers and
        // void the archive.
        try {
          s = read_snapshot(item);
        } catch (const BadArchive&) {
          continue;
        }
        // Copied first, because the next statement moves the snapshot that holds it.
        std::string id = s->id;
        archive.snapshots[id] = std::move(*s);  // a later snapshot of an id wins
      }
    }
    if (const JsonNode* table = member(root, "backoff")) {
      if (!table->is_object()) return std::nullopt;
      // Unlike a bad snapshot, one bad value here throws to the outer handler and discards the
      // snapshots already read.
      for (const auto& [id, value] : table->members) archive.backoff[id] = as_u64(value);  // the later value wins
    }
    return archive;
  } catch (const BadArchive&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Archive load_usage_archive(const fs::path& app_data_dir, uint64_t now_ms) {
  std::string text;
  if (!read_file(usage_archive_path(app_data_dir), text, kArchiveReadLimit) || text.size() > kArchiveReadLimit)
    return {};
  auto archive = parse_usage_archive(text);
  if (!archive) return {};
  // Whatever status was saved, a snapshot fetched at 1000 becomes stale since 1000.
  for (auto& [id, s] : archive->snapshots) s.status = ProviderStatus::stale(s.fetchedAtMs);
  // With `now_ms` at 5000, an end of 5000 is dropped and 5001 stays.
  std::erase_if(archive->backoff, [&](const auto& entry) { return entry.second <= now_ms; });
  // The explicit move avoids copying both maps out of the optional.
  return std::move(*archive);
}

Archive load_usage_archive(const fs::path& app_data_dir) { return load_usage_archive(app_data_dir, now_unix_ms()); }

// Windows, source and the headline and weekly ids stay unset and fetchedAtMs stays 0; only the
// target's own details and the given status are filled in.
ProviderSnapshot placeholder_snapshot(const UsageTarget& target, ProviderStatus status) {
  ProviderSnapshot s;
  s.id = target.id;
  s.provider = prefs::agent_text(target.provider);
  s.label = target.label;
  s.account = target.account;
  s.configDir = target.configDir;
  s.plan = target.plan;
  s.fidelity = Fidelity::Official;
  s.status = std::move(status);
  return s;
}

uint64_t now_unix_ms() { return now_ms(); }

}  // namespace velmor::usage
