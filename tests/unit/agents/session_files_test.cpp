/*
 * Checks the readers that turn Claude session JSON and Codex rollout files into session details
 * and states. The Claude entry reader is lenient about optional fields and falls back from one to
 * another, whereas the session file reader rejects a wrong type in the fields tried here. The
 * Codex tests read single records, take the UUID out of file names and derive the turn state from
 * the end of a file. Fixtures are found under VELMOR_FIXTURES, which the build has to define, and
 * the other rollout files are written to a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/atomic_file.h"
#include "agents/session_files.h"

using namespace velmor::agents;

namespace {

// The extra text is spliced in before the closing brace, so it must be empty or begin with a
// comma.
std::optional<ClaudeSessionEntry> entry(const std::string& extra) {
  return read_claude_session_entry(R"({"pid":7,"cwd":"/w/app")" + extra + "}");
}

TEST(ClaudeSessionEntry, StateWordsInOrder) {
  struct Case {
    std::string fields;
    bool known;
    SessionState state;
  };
  // Waiting or blocked in either field wins, then busy or active, then idle. An unknown word or a
  // status that is not a string keeps the entry but leaves the state marked as not known.
  const std::vector<Case> cases = {
      {R"(,"status":"busy","tempo":"blocked")", true, SessionState::Waiting},
      {R"(,"status":"idle","tempo":"active")", true, SessionState::Busy},
      {R"(,"status":"waiting","tempo":"active")", true, SessionState::Waiting},
      {R"(,"status":"busy","tempo":"idle")", true, SessionState::Busy},
      {R"(,"status":"idle")", true, SessionState::Idle},
      {R"(,"status":"done")", false, SessionState::Idle},
      {R"(,"status":5)", false, SessionState::Idle},
  };
  for (const auto& c : cases) {
    auto e = entry(c.fields);
    ASSERT_TRUE(e) << c.fields;
    EXPECT_EQ(e->state_known, c.known) << c.fields;
    EXPECT_EQ(e->state, c.state) << c.fields;
  }
}

TEST(ClaudeSessionEntry, RequiredFieldsTimesNamesAndWaiting) {
  for (const char* bad : {R"({"pid":-1,"cwd":"/a"})", R"({"pid":12.5,"cwd":"/a"})", R"({"pid":"7","cwd":"/a"})",
                          R"({"pid":7,"cwd":null})", "not json"})
    EXPECT_FALSE(read_claude_session_entry(bad)) << bad;

  EXPECT_EQ(entry(R"(,"startedAt":5)")->started_at_ms, 5u);
  // The text is read as UTC: midnight on that day is 1704067200 s, and ten hours add 36000 s,
  // giving 1704103200000 ms.
  EXPECT_EQ(entry(R"(,"procStart":"Mon Jan  1 10:00:00 2024")")->started_at_ms, 1704103200000u);
  EXPECT_FALSE(entry(R"(,"procStart":"yesterday")")->started_at_ms);
  // The status time comes from updatedAt, then from the start time, and is 0 when neither is
  // there.
  EXPECT_EQ(entry(R"(,"updatedAt":5)")->status_at_ms, 5u);
  EXPECT_EQ(entry(R"(,"startedAt":9)")->status_at_ms, 9u);
  EXPECT_EQ(entry("")->status_at_ms, 0u);
  EXPECT_EQ(entry(R"(,"entrypoint":"claude-vscode")")->surface, "vscode");
  EXPECT_EQ(entry(R"(,"entrypoint":"cli")")->surface, "terminal");
  // A blank name falls back to the last folder of cwd, with the trailing backslash ignored.
  EXPECT_EQ(read_claude_session_entry(R"({"pid":7,"cwd":"C:\\work\\app\\","name":"  "})")->name, "app");
  // A waitingFor that is present but null still counts, so needs is read only when waitingFor is
  // absent.
  EXPECT_FALSE(entry(R"(,"waitingFor":null,"needs":"x")")->waiting_for);
  EXPECT_EQ(entry(R"(,"needs":"x")")->waiting_for, "x");

  std::string text;
  ASSERT_TRUE(velmor::read_file(std::filesystem::path(VELMOR_FIXTURES) / "agents/claude-session.json", text));
  auto e = read_claude_session_entry(text);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, SessionState::Waiting);
  EXPECT_EQ(e->waiting_for, "permission");
  EXPECT_EQ(e->name, "app");
  EXPECT_EQ(e->status_at_ms, 1735787100000u);
}

TEST(ClaudeSessionFile, StrictReading) {
  auto f =
      read_claude_session_file(R"({"pid":7,"sessionId":"s","cwd":null,"startedAt":10,"kind":"interactive","x":[1]})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, 7u);
  EXPECT_FALSE(f->cwd);
  // Besides wrong types, this covers a repeated key, a pid of 2^32, which is one past 32 bits, and
  // text after the closing brace.
  for (const char* bad : {R"({"pid":"7"})", R"({"startedAt":1.5})", R"({"startedAt":-1})", R"({"pid":1,"pid":2})",
                          R"({"pid":4294967296})", R"({"kind":3})", R"({} x)"})
    EXPECT_FALSE(read_claude_session_file(bad)) << bad;
}

TEST(CodexRollout, RecordsAndTurnState) {
  auto r = read_codex_record(R"({"type":"session_meta","payload":{"cwd":"/w"}})");
  ASSERT_TRUE(r);
  // A session_meta record may lack its id but not its cwd, as the next check shows.
  EXPECT_FALSE(r->payload.id);
  EXPECT_FALSE(read_codex_record(R"({"type":"session_meta","payload":{"id":"x"}})"));
  EXPECT_FALSE(read_codex_record(R"({"type":"session_meta","type":"x","payload":{"cwd":"/w"}})"));

  const auto fixture = std::filesystem::path(VELMOR_FIXTURES) / "agents" /
                       "rollout-2025-01-02T03-04-05-0199A1B2-C3D4-4E5F-8A9B-0C1D2E3F4A5B.jsonl";
  EXPECT_EQ(codex_turn_state(fixture), std::nullopt);  // the last turn event is an abort
  // The UUID keeps the letter case of the file name, so callers that compare ids must allow for
  // that.
  EXPECT_EQ(rollout_file_uuid(fixture.filename().string()), "0199A1B2-C3D4-4E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(rollout_file_uuid("rollout-0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b.jsonl"),
            "0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_FALSE(rollout_file_uuid("rollout-2025-01-02T03-04-05-0199a1b2-c3d4-4e5f-8a9b.jsonl"));
  EXPECT_FALSE(rollout_file_uuid("session-2025-0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b.jsonl"));

  // The checks from here on do not return early on failure, so the removal at the end is still
  // reached.
  auto dir = std::filesystem::temp_directory_path() / "velmor-rollout-test";
  std::filesystem::create_directories(dir);
  // The stream is a temporary that closes at the end of its statement, so the whole body is on
  // disk before it is read back.
  auto write = [&](const std::string& body) {
    std::ofstream(dir / "r.jsonl", std::ios::trunc) << body;
    return codex_turn_state(dir / "r.jsonl");
  };
  const std::string started = R"({"type":"event_msg","payload":{"type":"task_started"}})"
                              "\n";
  // This line ends in CRLF to show that a carriage return before the newline does not hide the
  // event.
  const std::string done = R"({"type":"event_msg","payload":{"type":"task_complete"}})"
                           "\r\n";
  EXPECT_EQ(write(started), SessionState::Busy);
  EXPECT_EQ(write(started + done), SessionState::Success);
  EXPECT_EQ(write(""), std::nullopt);
  // A deciding event more than 256 KiB before the end is not read.
  EXPECT_EQ(write(started + std::string(300000, 'x') + "\n"), std::nullopt);
  // A missing file gives no state, the same as an empty one.
  EXPECT_EQ(codex_turn_state(dir / "missing.jsonl"), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
