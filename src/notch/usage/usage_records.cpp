#include "notch/usage/usage_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/atomic_file.h"
#include "common/json_limits.h"

namespace velmor::usage {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// ---- writing ---------------------------------------------------------------

ojson window_json(const LimitWindow& w) {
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

std::string string_text(const std::string& s) { return ojson(s).dump(-1, ' ', false, ojson::error_handler_t::replace); }

// A JSON writer whose only difference from the library's is the number form of
// doubles. `indent` < 0 is the compact form.
void dump(const ojson& v, std::string& out, int indent, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case ojson::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(level + 1);
        out += string_text(key);
        out += indent >= 0 ? ": " : ":";
        dump(value, out, indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += '}';
      return;
    }
    case ojson::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& value : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(level + 1);
        dump(value, out, indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += ']';
      return;
    }
    case ojson::value_t::number_float:
      out += format_fraction(v.get<double>());
      return;
    case ojson::value_t::string:
      out += string_text(v.get_ref<const std::string&>());
      return;
    default:
      out += v.dump();
      return;
  }
}

// ---- strict reading ----------------------------------------------------------

// A JSON value that keeps every member of an object, repeated names included,
// so the reader can tell a record's member given twice.
struct Node {
  enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object } type = Type::Null;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;

  bool null() override { return put(Node{}); }
  bool boolean(bool) override { return put(make(Node::Type::Bool)); }
  bool number_integer(number_integer_t v) override {
    Node n = make(Node::Type::Int);
    n.i = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n = make(Node::Type::UInt);
    n.u = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n = make(Node::Type::Float);
    n.d = v;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n = make(Node::Type::String);
    n.s = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (stack_.size() >= kMaxJsonDepth) return false;
    stack_.push_back(put_ref(make(Node::Type::Object)));
    return true;
  }
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), Node{});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxJsonDepth) return false;
    stack_.push_back(put_ref(make(Node::Type::Array)));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static Node make(Node::Type t) {
    Node n;
    n.type = t;
    return n;
  }
  bool put(Node n) {
    put_ref(std::move(n));
    return true;
  }
  // Places the value where the parser stands; the parent's vectors only grow
  // while none of their elements is on the stack.
  Node* put_ref(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->type == Node::Type::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.back().second = std::move(n);
    return &parent->members.back().second;
  }
  std::vector<Node*> stack_;
};

struct BadArchive {};

// The one member of that name, nullptr when missing; a name given twice throws.
const Node* member(const Node& obj, std::string_view name) {
  const Node* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k != name) continue;
    if (found) throw BadArchive{};
    found = &v;
  }
  return found;
}

const Node& required(const Node& obj, std::string_view name) {
  const Node* n = member(obj, name);
  if (!n) throw BadArchive{};
  return *n;
}

std::string as_string(const Node& n) {
  if (n.type != Node::Type::String) throw BadArchive{};
  return n.s;
}

uint64_t as_u64(const Node& n) {
  if (n.type == Node::Type::UInt) return n.u;
  if (n.type == Node::Type::Int && n.i >= 0) return static_cast<uint64_t>(n.i);
  throw BadArchive{};
}

std::optional<std::string> optional_string(const Node& obj, std::string_view name) {
  const Node* n = member(obj, name);
  if (!n || n->type == Node::Type::Null) return std::nullopt;
  return as_string(*n);
}

std::optional<uint64_t> optional_u64(const Node& obj, std::string_view name) {
  const Node* n = member(obj, name);
  if (!n || n->type == Node::Type::Null) return std::nullopt;
  return as_u64(*n);
}

const Node& as_object(const Node& n) {
  if (n.type != Node::Type::Object) throw BadArchive{};
  return n;
}

Fidelity read_fidelity(const Node& n) {
  const std::string s = as_string(n);
  if (s == "official") return Fidelity::Official;
  if (s == "derived") return Fidelity::Derived;
  if (s == "manual") return Fidelity::Manual;
  throw BadArchive{};
}

ProviderStatus read_status(const Node& n) {
  const Node& obj = as_object(n);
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

LimitWindow read_window(const Node& n) {
  const Node& obj = as_object(n);
  LimitWindow w;
  w.id = as_string(required(obj, "id"));
  w.label = as_string(required(obj, "label"));
  w.group = optional_string(obj, "group");
  if (const Node* f = member(obj, "usedFraction"); f && f->type != Node::Type::Null) {
    switch (f->type) {
      case Node::Type::Int:
        w.usedFraction = static_cast<double>(f->i);
        break;
      case Node::Type::UInt:
        w.usedFraction = static_cast<double>(f->u);
        break;
      case Node::Type::Float:
        w.usedFraction = f->d;
        break;
      default:
        throw BadArchive{};
    }
  }
  w.resetsAtMs = optional_u64(obj, "resetsAtMs");
  w.durationMs = optional_u64(obj, "durationMs");
  return w;
}

ProviderSnapshot read_snapshot(const Node& n) {
  const Node& obj = as_object(n);
  ProviderSnapshot s;
  s.id = as_string(required(obj, "id"));
  s.provider = as_string(required(obj, "provider"));
  s.label = as_string(required(obj, "label"));
  s.configDir = as_string(required(obj, "configDir"));
  s.fidelity = read_fidelity(required(obj, "fidelity"));
  s.status = read_status(required(obj, "status"));
  const Node& windows = required(obj, "windows");
  if (windows.type != Node::Type::Array) throw BadArchive{};
  for (const auto& w : windows.items) s.windows.push_back(read_window(w));
  s.fetchedAtMs = as_u64(required(obj, "fetchedAtMs"));
  s.account = optional_string(obj, "account");
  s.plan = optional_string(obj, "plan");
  s.headlineId = optional_string(obj, "headlineId");
  s.weeklyId = optional_string(obj, "weeklyId");
  s.source = optional_string(obj, "source");
  return s;
}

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
  return "official";
}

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

std::string format_fraction(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, res.ptr);
  std::string out;
  if (!text.empty() && text[0] == '-') {
    out += '-';
    text.erase(0, 1);
  }
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  const int exponent = std::stoi(text.substr(e + 1));
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point > 0 && point <= 16) {
    if (n <= point) {
      out += digits + std::string(static_cast<size_t>(point - n), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
  }
  return out;
}

std::string serialize_provider_snapshots(const std::vector<ProviderSnapshot>& snapshots) {
  ojson arr = ojson::array();
  for (const auto& s : snapshots) arr.push_back(snapshot_json(s));
  std::string out;
  dump(arr, out, -1, 0);
  return out;
}

std::string usage_archive_text(const SnapshotMap& snapshots, const BackoffMap& backoff) {
  ojson doc = ojson::object();
  ojson arr = ojson::array();
  for (const auto& [id, s] : snapshots)
    if (!s.windows.empty()) arr.push_back(snapshot_json(s));
  doc["snapshots"] = std::move(arr);
  ojson table = ojson::object();
  for (const auto& [id, until] : backoff) table[id] = until;
  doc["backoff"] = std::move(table);
  std::string out;
  dump(doc, out, 2, 0);
  return out;
}

fs::path usage_archive_path(const fs::path& app_data_dir) { return app_data_dir / "notch" / "usage.json"; }

void write_usage_archive(const fs::path& app_data_dir, const SnapshotMap& snapshots, const BackoffMap& backoff) {
  const fs::path path = usage_archive_path(app_data_dir);
  (void)ensure_private_dir(path.parent_path());
  const std::string text = usage_archive_text(snapshots, backoff);
  const fs::path tmp = path.parent_path() / "usage.tmp";
  // Never through a link planted under the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  bool ok = true;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) return;
  (void)::rename(tmp.c_str(), path.c_str());
}

std::optional<Archive> parse_usage_archive(std::string_view text) {
  // The library would pass over a byte-order mark; the archive never has one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    return std::nullopt;
  }
  if (!parsed) return std::nullopt;
  try {
    const Node& root = as_object(builder.root);
    Archive archive;
    if (const Node* snaps = member(root, "snapshots")) {
      if (snaps->type != Node::Type::Array) return std::nullopt;
      for (const auto& item : snaps->items) {
        ProviderSnapshot s = read_snapshot(item);
        std::string id = s.id;
        archive.snapshots[id] = std::move(s);  // a later snapshot of an id wins
      }
    }
    if (const Node* table = member(root, "backoff")) {
      if (table->type != Node::Type::Object) return std::nullopt;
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
  for (auto& [id, s] : archive->snapshots) s.status = ProviderStatus::stale(s.fetchedAtMs);
  std::erase_if(archive->backoff, [&](const auto& entry) { return entry.second <= now_ms; });
  return std::move(*archive);
}

Archive load_usage_archive(const fs::path& app_data_dir) { return load_usage_archive(app_data_dir, now_unix_ms()); }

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
