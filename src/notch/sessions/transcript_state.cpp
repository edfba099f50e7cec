/*
 * Tells whether a session's turn is running by reading the end of its JSONL transcript.
 * read_claude_transcripts locates the file, compares its modified time and size with the
 * remembered record, and reads and classifies the tail only when either differs. It then pairs the
 * verdict with the time it was first seen. TranscriptMemo carries all of this between calls under
 * the session id, and its entries stay until prune drops them.
 */
#include "notch/sessions/transcript_state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "agents/agent_args.h"
#include "common/regular_file.h"

namespace velmor::notch {

namespace fs = std::filesystem;

namespace {

// A tail can begin in the middle of a line; a cut piece that is not valid JSON is passed over by
// the classifier.
constexpr size_t kTranscriptTail = 65536;
// Matched as a prefix, hence no closing bracket: whatever follows "user" still counts.
constexpr std::string_view kInterrupted = "[Request interrupted by user";

// `keep` must be in std::string order, because the binary search on an unsorted list could miss a
// live id and erase its entry.
template <class Map>
void keep_only(std::mutex& mu, Map& map, const std::vector<std::string>& keep) {
  std::lock_guard lk(mu);
  for (auto it = map.begin(); it != map.end();) {
    if (std::binary_search(keep.begin(), keep.end(), it->first))
      ++it;
    else
      it = map.erase(it);
  }
}

// The type check comes first since get_ref throws on a non-string. A text shorter than the marker
// simply compares unequal.
bool starts_interrupted(const nlohmann::json& v) {
  return v.is_string() &&
         std::string_view(v.get_ref<const std::string&>()).substr(0, kInterrupted.size()) == kInterrupted;
}

// The transcript's path: the direct candidate, else the remembered search.
std::optional<fs::path> find_transcript(TranscriptMemo& memo, const fs::path& projectsDir, const std::string& sessionId,
                                        const std::string& cwd) {
  const std::string file = sessionId + ".jsonl";
  fs::path direct = projectsDir / transcript_folder_name(cwd) / file;
  // Tried before the memory on every call, so a transcript that turns up here later is found even
  // after a remembered miss.
  if (stat_regular_file(direct)) return direct;
  {
    std::lock_guard lk(memo.pathsMu);
    auto it = memo.paths.find(sessionId);
    // The stored value may be empty: a remembered miss answers without another listing until prune
    // drops the id.
    if (it != memo.paths.end()) return it->second;
  }
  // One listing per session id: the outcome, hit or miss, is remembered.
  std::optional<fs::path> found;
  std::error_code ec;
  // The error_code forms do not throw; a projects folder that cannot be opened ends up as a
  // remembered miss.
  fs::directory_iterator it(projectsDir, ec), end;
  if (!ec) {
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      fs::path candidate = it->path() / file;
      if (stat_regular_file(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  std::lock_guard lk(memo.pathsMu);
  memo.paths[sessionId] = found;
  return found;
}

}  // namespace

void TranscriptMemo::prune(const std::vector<std::string>& keep) {
  keep_only(tailsMu, tails, keep);
  keep_only(statesMu, states, keep);
  keep_only(pathsMu, paths, keep);
}

// "/home/a/my.app" becomes "-home-a-my-app". Two folders can share a name ("/a.b" and "/a/b" both
// give "-a-b"); the session id in the file name still tells their transcripts apart.
std::string transcript_folder_name(std::string_view cwd) {
  std::string out(cwd);
  for (auto& c : out)
    if (c == '.' || c == '/') c = '-';
  return out;
}

// Walks the lines from the end and returns at the first one that decides, so older lines are not
// parsed. For "A\nB\n" it tries the empty piece after the last newline, then "B", then "A".
TurnVerdict classify_transcript_tail(std::string_view text) {
  size_t end = text.size();
  while (true) {
    // With end at 0, end - 1 would wrap round and rfind would search the whole text again, so a
    // text starting with a newline would loop forever.
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The last argument turns parse errors into a discarded value instead of an exception, which
    // is how blank and cut lines are skipped.
    auto v = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (!v.is_discarded() && v.is_object()) {
      auto side = v.find("isSidechain");
      bool sidechain = side != v.end() && side->is_boolean() && side->get<bool>();
      auto type = v.find("type");
      if (!sidechain && type != v.end() && type->is_string()) {
        const auto& t = type->get_ref<const std::string&>();
        // Only the stop reason "tool_use" means the turn goes on; a missing or null one counts as
        // ended.
        if (t == "assistant") {
          const auto ptr = nlohmann::json::json_pointer("/message/stop_reason");
          bool tool = v.contains(ptr) && v.at(ptr).is_string() && v.at(ptr).get<std::string>() == "tool_use";
          return tool ? TurnVerdict::Working : TurnVerdict::Ended;
        }
        // A user line means work is under way unless it carries the interruption marker, either as
        // the content itself or as the text of one of its items.
        if (t == "user") {
          const auto ptr = nlohmann::json::json_pointer("/message/content");
          if (v.contains(ptr)) {
            const auto& content = v.at(ptr);
            if (starts_interrupted(content)) return TurnVerdict::Ended;
            if (content.is_array())
              for (const auto& item : content)
                if (item.is_object() && item.contains("text") && starts_interrupted(item["text"]))
                  return TurnVerdict::Ended;
          }
          return TurnVerdict::Working;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return TurnVerdict::Undecided;
}

TranscriptAnswer read_claude_transcripts(TranscriptMemo& memo, const fs::path& projectsDir,
                                         const std::string& sessionId, const std::string& cwd, uint64_t nowMs) {
  TranscriptAnswer answer;
  if (!agents::is_uuid(sessionId)) return answer;
  auto path = find_transcript(memo, projectsDir, sessionId, cwd);
  if (!path) return answer;
  // Taken before the read: if the file grows meanwhile, the older stamp is stored and the next
  // pass reads again.
  auto st = stat_regular_file(*path);
  if (!st) return answer;

  std::optional<TurnVerdict> verdict;
  {
    std::lock_guard lk(memo.tailsMu);
    auto it = memo.tails.find(sessionId);
    if (it != memo.tails.end() && it->second.modifiedMs == st->modified_ms && it->second.size == st->size)
      verdict = it->second.verdict;
  }
  if (!verdict) {
    auto tail = read_regular_tail(*path, kTranscriptTail);
    // A failed read is remembered as undecided too, so it is not retried until the time or size
    // changes.
    verdict = tail ? classify_transcript_tail(text::lossy_utf8(*tail)) : TurnVerdict::Undecided;
    std::lock_guard lk(memo.tailsMu);
    memo.tails[sessionId] = TailRecord{st->modified_ms, st->size, *verdict};
  }
  // Leaves the states map alone, so an undecided pass does not restart the clock: Working at 1000,
  // undecided at 2000 and Working at 3000 still answers 1000.
  if (*verdict == TurnVerdict::Undecided) return answer;

  std::lock_guard lk(memo.statesMu);
  auto it = memo.states.find(sessionId);
  if (it == memo.states.end() || it->second.verdict != *verdict)
    it = memo.states.insert_or_assign(sessionId, SinceRecord{*verdict, nowMs}).first;
  answer.verdict = *verdict;
  answer.sinceMs = it->second.sinceMs;
  return answer;
}

}  // namespace velmor::notch
