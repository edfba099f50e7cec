/*
 * Turns the text of session files, and the names of rollout files, into small values, giving none
 * for input that does not fit. The registry file has two readers: the lenient one skips optional
 * keys of the wrong type and falls back to others, while the strict one refuses the whole file
 * over a single known key of the wrong type. The state of a rollout's turn comes from scanning the
 * end of the file backwards. Nothing is kept between calls, so the functions can be called in any
 * order.
 */
#include "agents/session_files.h"

#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "agents/agent_args.h"
#include "common/json_strict.h"
#include "common/regular_file.h"
#include "common/paths.h"

namespace velmor::agents {

namespace {

using nlohmann::json;

// A value of another type reads the same as a missing key, so callers fall back in both cases.
std::optional<std::string> text_of(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> uint_of(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return json_uint(*it);
}

bool is_unicode_space(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
    len = 1;
    return true;
  }
  return false;
}

// "%a %b %d %H:%M:%S %Y" as UTC, blanks between the fields collapsed.
std::optional<uint64_t> parse_proc_start(std::string_view text) {
  // The fields are rejoined with single blanks, so a padded day such as "Jan  1" becomes "Jan 1"
  // before it is parsed.
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    if (is_unicode_space(text, i, len)) {
      i += len;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !is_unicode_space(text, j, len)) ++j;
    if (!joined.empty()) joined += ' ';
    joined.append(text.substr(i, j - i));
    i = j;
  }
  std::tm tm{};
  const char* end = ::strptime(joined.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
  if (!end || *end != '\0') return std::nullopt;
  time_t t = ::timegm(&tm);
  // Seconds become milliseconds: "Thu Jan 1 00:00:10 1970" gives 10, then 10000. A time at or
  // before the start of 1970 gives 0, which is a value and not none.
  if (t <= 0) return 0;
  return static_cast<uint64_t>(t) * 1000;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<ClaudeSessionEntry> read_claude_session_entry(std::string_view text) {
  // The last argument turns exceptions off: malformed JSON comes back as a discarded value, tested
  // on the next line.
  json o = json::parse(text.begin(), text.end(), nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  ClaudeSessionEntry e;
  auto pid_it = o.find("pid");
  if (pid_it == o.end() ||
      !(pid_it->is_number_unsigned() || (pid_it->is_number_integer() && pid_it->get<int64_t>() >= 0)))
    return std::nullopt;
  e.pid = static_cast<uint32_t>(pid_it->get<uint64_t>() & 0xFFFFFFFFu);
  auto cwd = text_of(o, "cwd");
  if (!cwd) return std::nullopt;
  e.cwd = *cwd;

  auto status = text_of(o, "status");
  auto tempo = text_of(o, "tempo");
  auto is = [](const std::optional<std::string>& v, const char* w) { return v && *v == w; };
  e.state_known = true;
  // The order decides when the two keys disagree: tempo "blocked" with status "busy" is Waiting,
  // and tempo "idle" with status "busy" is Busy. With no known word in either, `state` keeps its
  // default and only `state_known` tells that it means nothing.
  if (is(tempo, "blocked") || is(status, "waiting"))
    e.state = SessionState::Waiting;
  else if (is(tempo, "active") || is(status, "busy"))
    e.state = SessionState::Busy;
  else if (is(tempo, "idle") || is(status, "idle"))
    e.state = SessionState::Idle;
  else
    e.state_known = false;

  // A "startedAt" that is present but unusable also falls through to "procStart"; if that does not
  // parse either, the start stays none.
  if (auto s = uint_of(o, "startedAt"))
    e.started_at_ms = *s;
  else if (auto p = text_of(o, "procStart"))
    e.started_at_ms = parse_proc_start(*p);
  if (auto s = uint_of(o, "statusUpdatedAt"))
    e.status_at_ms = *s;
  else if (auto u = uint_of(o, "updatedAt"))
    e.status_at_ms = *u;
  else
    e.status_at_ms = e.started_at_ms.value_or(0);

  auto entry = text_of(o, "entrypoint");
  if (is(entry, "local-agent"))
    e.surface = "agent";
  else if (is(entry, "claude-vscode"))
    e.surface = "vscode";
  else if (is(entry, "claude-desktop") || is(entry, "claude-desktop-3p"))
    e.surface = "desktop";

  auto name = text_of(o, "name");
  if (name && !trim(*name).empty()) {
    e.name = *name;
  } else {
    // Without a usable name, the last non-empty piece of the folder serves: "/home/me/app/" gives
    // "app", since the empty piece after the final slash is passed over. A folder of slashes alone
    // has no piece and is used whole.
    std::string last;
    size_t start = 0;
    while (start <= e.cwd.size()) {
      size_t end = e.cwd.find_first_of("/\\", start);
      if (end == std::string::npos) end = e.cwd.size();
      if (end > start) last = e.cwd.substr(start, end - start);
      start = end + 1;
    }
    e.name = last.empty() ? e.cwd : last;
  }
  e.session_id = text_of(o, "sessionId");
  // The presence of "waitingFor" decides, not its type: a null there gives none and "needs" is not
  // consulted.
  if (o.contains("waitingFor"))
    e.waiting_for = text_of(o, "waitingFor");
  else
    e.waiting_for = text_of(o, "needs");
  return e;
}

std::optional<ClaudeSessionFile> read_claude_session_file(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  ClaudeSessionFile f;
  for (auto it = v->begin(); it != v->end(); ++it) {
    const auto& val = it.value();
    // A null counts as an absent key, and keys not named below are ignored whatever their type.
    if (val.is_null()) continue;
    const std::string& k = it.key();
    if (k == "pid") {
      auto n = json_uint(val, UINT32_MAX);
      if (!n) return std::nullopt;
      f.pid = static_cast<uint32_t>(*n);
    } else if (k == "startedAt") {
      auto n = json_uint(val);
      if (!n) return std::nullopt;
      f.started_at = *n;
    } else if (k == "sessionId" || k == "cwd" || k == "kind") {
      if (!val.is_string()) return std::nullopt;
      (k == "sessionId" ? f.session_id : k == "cwd" ? f.cwd : f.kind) = val.get<std::string>();
    }
  }
  return f;
}

std::optional<CodexRecord> read_codex_record(std::string_view line) {
  auto v = parse_json_strict(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto type = v->find("type");
  auto payload = v->find("payload");
  if (type == v->end() || payload == v->end() || !type->is_string() || !payload->is_object()) return std::nullopt;
  CodexRecord r;
  r.type = type->get<std::string>();
  auto id = payload->find("id");
  // The id may be missing or null, but an id of another type refuses the record; the folder below
  // is required.
  if (id != payload->end() && !id->is_null()) {
    if (!id->is_string()) return std::nullopt;
    r.payload.id = id->get<std::string>();
  }
  auto cwd = payload->find("cwd");
  if (cwd == payload->end() || !cwd->is_string()) return std::nullopt;
  r.payload.cwd = cwd->get<std::string>();
  return r;
}

std::optional<SessionState> codex_turn_state(const std::filesystem::path& rollout) {
  constexpr size_t kTail = 262144;
  // The tail can begin in the middle of a line. Such a fragment normally fails to parse and is
  // skipped like any other line that is not an event.
  auto bytes = read_regular_tail(rollout, kTail);
  if (!bytes) return std::nullopt;
  const std::string& raw = *bytes;
  // The last turn event decides, so the lines are read from the end and the
  // first event met ends the scan; most rounds parse a line or two. A line
  // break byte never sits inside a UTF-8 sequence, so each line is decoded
  // (invalid bytes as U+FFFD) on its own.
  size_t end = raw.size();
  while (true) {
    // `end` is one past the line being read. For "A\nB\n" the rounds see an empty line, then "B",
    // then "A". The test for 0 keeps `end - 1` from wrapping around when the text starts with a
    // line break or is empty.
    size_t nl = end == 0 ? std::string::npos : raw.rfind('\n', end - 1);
    size_t from = nl == std::string::npos ? 0 : nl + 1;
    std::string_view bytes_of_line(raw.data() + from, end - from);
    if (!bytes_of_line.empty() && bytes_of_line.back() == '\r') bytes_of_line.remove_suffix(1);
    const std::string line = text::lossy_utf8(bytes_of_line);
    json v = json::parse(line.begin(), line.end(), nullptr, false);
    if (!v.is_discarded() && v.is_object()) {
      auto t = v.find("type");
      auto p = v.find("payload");
      if (t != v.end() && t->is_string() && t->get_ref<const std::string&>() == "event_msg" && p != v.end() &&
          p->is_object()) {
        auto pt = p->find("type");
        if (pt != p->end() && pt->is_string()) {
          const auto& w = pt->get_ref<const std::string&>();
          if (w == "task_started") return SessionState::Busy;
          if (w == "task_complete") return SessionState::Success;
          // An abort ends the scan too: going on could reach the "task_started" of the aborted
          // turn and report it as Busy.
          if (w == "turn_aborted") return std::nullopt;
        }
      }
    }
    if (nl == std::string::npos) break;
    end = nl;
  }
  return std::nullopt;
}

std::optional<std::string> rollout_file_uuid(std::string_view name) {
  constexpr std::string_view kPrefix = "rollout-", kSuffix = ".jsonl";
  // 50 is the prefix (8), the UUID (36) and the suffix (6), so the text between may be empty.
  // Checking the length first also keeps the subtractions below from wrapping.
  if (name.size() < 50 || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  auto uuid = name.substr(name.size() - kSuffix.size() - 36, 36);
  if (!is_uuid(uuid)) return std::nullopt;
  return std::string(uuid);
}

}  // namespace velmor::agents
