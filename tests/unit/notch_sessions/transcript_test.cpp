// Claude transcript state: the tail's classification and the memo.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "notch/sessions/transcript_state.h"
#include "support/temp_dir.h"

using namespace velmor::notch;
namespace fs = std::filesystem;

namespace {

// The tests use this id both as the session id and as the file's stem, so a transcript sits at
// projects/<folder>/<kId>.jsonl.
const std::string kId = "0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011";

// Creates the parent folders first, so a test can name a project folder that does not exist yet.
// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the next call sets the time or reads the file.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets the file's modification time to a fixed second, so a rewrite of equal size looks unchanged.
void set_mtime(const fs::path& p, time_t sec) {
  // The microseconds are zero for both access and modification time. A later write moves the time
  // again, so this has to follow the write it belongs to.
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ::utimes(p.c_str(), tv);
}

// "tool_use" and "end_turn" both have eight characters, so the two lines are equally long.
// Swapping one for the other changes the verdict but not the file size, which the memo test relies
// on.
const std::string kToolUse = R"({"type":"assistant","message":{"stop_reason":"tool_use"}})";
const std::string kEndTurn = R"({"type":"assistant","message":{"stop_reason":"end_turn"}})";

}  // namespace

TEST(TranscriptTail, DecisiveLines) {
  struct Case {
    std::string text;
    TurnVerdict verdict;
  };
  using V = TurnVerdict;
  // The last decisive line wins. An assistant line means Working for "tool_use" and Ended for the
  // other stop reasons tried here, including null, absent and a number. A user line means Working
  // unless its text carries the interruption marker. In the side chain pair, the boolean true
  // hides the later end_turn, while the string "true" does not count, so that tool_use overrides
  // the end_turn before it. The case starting with `ant"` imitates a tail cut in the middle of a
  // line.
  const std::vector<Case> cases = {
      {kToolUse, V::Working},
      {kEndTurn, V::Ended},
      {R"({"type":"assistant","message":{"stop_reason":null}})", V::Ended},
      {R"({"type":"assistant","message":{}})", V::Ended},
      {R"({"type":"assistant","message":{"stop_reason":7}})", V::Ended},
      {R"({"type":"user","message":{"content":"[Request interrupted by user for tool use]"}})", V::Ended},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user"}]}})", V::Ended},
      {R"({"type":"user","message":{"content":"fix the bug"}})", V::Working},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})", V::Working},
      {R"({"type":"user"})", V::Working},
      // Side chains, other types and non-JSON lines are passed over.
      {kToolUse + "\n" + R"({"type":"assistant","isSidechain":true,"message":{"stop_reason":"end_turn"}})", V::Working},
      {kEndTurn + "\n" + R"({"type":"assistant","isSidechain":"true","message":{"stop_reason":"tool_use"}})",
       V::Working},
      {kToolUse + "\r\n" + R"({"type":"summary"})" + "\r\n" + R"({"type":"Assistant"})" +
           "\nnot json\n{\"type\":\"user\",",
       V::Working},
      {"ant\",\"message\":{}}\n" + kEndTurn + "\n\n", V::Ended},
      {"", V::Undecided},
      {R"({"type":"system"})" + std::string("\n[1,2]\n\"user\""), V::Undecided},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_transcript_tail(c.text), c.verdict) << c.text;
}

TEST(TranscriptTail, FolderName) {
  // Slashes and dots both turn into hyphens, so the leading slash yields the leading hyphen. The
  // backslashes and colon of the next path are left as they are.
  EXPECT_EQ(transcript_folder_name("/home/a/proj.x"), "-home-a-proj-x");
  EXPECT_EQ(transcript_folder_name("C:\\work\\app"), "C:\\work\\app");
  EXPECT_EQ(transcript_folder_name(""), "");
}

// Follows one session through several rewrites. The verdict's start time moves when the verdict
// changes, not when the file does. Each rewrite gets its own second, so the memo sees a changed
// file and classifies it again.
TEST(TranscriptMemoTest, SinceIsKeptWhileTheAnswerHolds) {
  velmor::support::TempDir d{"velmor-transcript"};
  const fs::path projects = d.path() / "projects";
  const fs::path file = projects / "-w-app" / (kId + ".jsonl");
  TranscriptMemo memo;
  write(file, kEndTurn + "\n");
  set_mtime(file, 1000);
  auto a = read_claude_transcripts(memo, projects, kId, "/w/app", 100);
  EXPECT_EQ(a.verdict, TurnVerdict::Ended);
  EXPECT_EQ(a.sinceMs, 100u);
  write(file, kEndTurn + "\n" + kEndTurn + "\n");
  set_mtime(file, 1001);
  a = read_claude_transcripts(memo, projects, kId, "/w/app", 200);
  EXPECT_EQ(a.verdict, TurnVerdict::Ended);
  EXPECT_EQ(a.sinceMs, 100u) << "a repeated ended keeps the first time";

  write(file, "{}\n");  // no decisive line: undecided leaves the record alone
  set_mtime(file, 1002);
  EXPECT_EQ(read_claude_transcripts(memo, projects, kId, "/w/app", 250).verdict, TurnVerdict::Undecided);
  write(file, kEndTurn + "\n");
  set_mtime(file, 1003);
  // Ended at 100, undecided at 250 and ended again at 260 still reports 100. Had the undecided
  // read cleared the record, this would be 260.
  EXPECT_EQ(read_claude_transcripts(memo, projects, kId, "/w/app", 260).sinceMs, 100u);

  write(file, kToolUse + "\n");
  set_mtime(file, 1004);
  a = read_claude_transcripts(memo, projects, kId, "/w/app", 300);
  EXPECT_EQ(a.verdict, TurnVerdict::Working);
  // The change from Ended to Working starts a new period, so the time of this call is taken.
  EXPECT_EQ(a.sinceMs, 300u);

  // Same size and time: the stored answer stands, the file is not read.
  std::string same_size = kEndTurn.substr(0, kToolUse.size());
  // The literals already have the same length, so neither the cut nor the padding changes anything
  // here. They keep the sizes equal should one literal grow.
  same_size.resize(kToolUse.size(), ' ');
  write(file, same_size + "\n");
  set_mtime(file, 5000);
  // This read has to come between the two writes, because it stores the Ended answer for this size
  // and time.
  auto first = read_claude_transcripts(memo, projects, kId, "/w/app", 400);
  write(file, kToolUse + "\n");
  set_mtime(file, 5000);
  // The file now says tool_use, yet size and second match the stored ones, so the earlier verdict
  // comes back.
  EXPECT_EQ(read_claude_transcripts(memo, projects, kId, "/w/app", 500).verdict, first.verdict);
}

// Covers the two ways to a transcript: the folder derived from the working directory, and a
// listing of the project folders whose result is kept per session id, found or not.
TEST(TranscriptMemoTest, SearchOncePerSessionIdAndRememberMisses) {
  velmor::support::TempDir d{"velmor-transcript"};
  const fs::path projects = d.path() / "projects";
  fs::create_directories(projects / "elsewhere");
  TranscriptMemo memo;
  // A Windows-style folder keeps its backslashes: the direct candidate misses, the listing finds it.
  write(projects / "C--work-app" / (kId + ".jsonl"), kToolUse + "\n");
  EXPECT_EQ(read_claude_transcripts(memo, projects, kId, "C:\\work\\app", 1).verdict, TurnVerdict::Working);
  // The count is asserted first because operator[] would insert an entry for a missing id and hide
  // the failure.
  ASSERT_EQ(memo.paths.count(kId), 1u);
  EXPECT_EQ(*memo.paths[kId], projects / "C--work-app" / (kId + ".jsonl"));

  const std::string other = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  EXPECT_EQ(read_claude_transcripts(memo, projects, other, "/x", 1).verdict, TurnVerdict::Undecided);
  ASSERT_EQ(memo.paths.count(other), 1u);
  // The entry exists but holds no path, which tells "searched and not found" apart from "not
  // searched yet".
  EXPECT_FALSE(memo.paths[other]) << "a miss is remembered";
  write(projects / "elsewhere" / (other + ".jsonl"), kToolUse + "\n");
  // The folder derived from "/x" is "-x", so a file under "elsewhere" could be found by a listing
  // alone, and the remembered miss prevents that.
  EXPECT_EQ(read_claude_transcripts(memo, projects, other, "/x", 2).verdict, TurnVerdict::Undecided)
      << "no second listing";
  write(projects / "-x" / (other + ".jsonl"), kEndTurn + "\n");
  EXPECT_EQ(read_claude_transcripts(memo, projects, other, "/x", 3).verdict, TurnVerdict::Ended)
      << "the direct candidate is always tried";

  // The argument names the ids to keep. The other session must vanish from all three maps, or the
  // memo would grow with each session that ends.
  memo.prune({kId});
  EXPECT_EQ(memo.paths.count(other), 0u);
  EXPECT_EQ(memo.tails.count(other), 0u);
  EXPECT_EQ(memo.states.count(other), 0u);
  EXPECT_EQ(memo.states.count(kId), 1u);
}

TEST(TranscriptMemoTest, OnlyUuidsOnlyRegularFilesOnlyTheTail) {
  velmor::support::TempDir d{"velmor-transcript"};
  const fs::path projects = d.path() / "projects";
  TranscriptMemo memo;
  // A crafted session id must not lead the reader out of the projects folder.
  write(d.path() / "secret.jsonl", kToolUse + "\n");
  // The last id is one digit short in its final group, 11 instead of 12, so looking roughly like a
  // UUID is not enough.
  for (const std::string id : {"../secret", "../../x", "", "0F1E2D3C-4B5A-6978-8A9B-ACBDCEDF001"})
    EXPECT_EQ(read_claude_transcripts(memo, projects, id, "/w", 1).verdict, TurnVerdict::Undecided) << id;
  // A malformed id is turned away before the search, so it leaves no remembered miss, unlike a
  // well-formed id without a file.
  EXPECT_TRUE(memo.paths.empty());

  // A FIFO in the transcript's place is passed over, not waited on.
  fs::create_directories(projects / "-w");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that skipped
  // the file type check would hang this test.
  ASSERT_EQ(::mkfifo((projects / "-w" / (kId + ".jsonl")).c_str(), 0600), 0);
  EXPECT_EQ(read_claude_transcripts(memo, projects, kId, "/w", 1).verdict, TurnVerdict::Undecided);

  // Only the last 65536 bytes are read: a decisive line wholly before them is never seen.
  const fs::path big = projects / "-v" / (kId + ".jsonl");
  // The 70000 filler bytes exceed the 65536 byte window, so the tail starts inside the filler.
  // What remains is a cut line and a summary, neither of them decisive.
  std::string text = kToolUse + "\n" + std::string(70000, 'x') + "\n" + R"({"type":"summary"})" + "\n";
  write(big, text);
  // A new memo keeps the FIFO lookup for the same id from influencing this part.
  TranscriptMemo fresh;
  EXPECT_EQ(read_claude_transcripts(fresh, projects, kId, "/v", 1).verdict, TurnVerdict::Undecided);
  // The decisive line now lies inside the window. The file also has a different size than before,
  // so the memo reads it again without a set_mtime call.
  write(big, std::string(70000, 'x') + "\n" + kEndTurn + "\n");
  EXPECT_EQ(read_claude_transcripts(fresh, projects, kId, "/v", 2).verdict, TurnVerdict::Ended);
}
