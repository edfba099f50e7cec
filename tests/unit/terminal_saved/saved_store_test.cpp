/*
 * Checks what is kept of a terminal on disk: the JSON record of its tag, the store that writes it,
 * and the journal that holds its output history. The record tests work on strings alone, while the
 * store and journal tests write real files in a temporary folder and then look at their size, mode
 * and content. Journals opened through a store are written behind the caller's back, so those
 * tests settle the journal or let it go out of scope before reading the file. Two failure tests
 * lower limits of the whole process and must put them back before other work needs them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <regex>
#include <sys/resource.h>
#include <fstream>
#include <sys/stat.h>

#include "saved_fixture.h"
#include "fakes/stderr_capture.h"
#include "workspace/terminal/history_journal.h"
#include "workspace/terminal/saved_store.h"

using namespace velmor;
using namespace velmor::terminal;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  // Zeroed, so a failed stat yields mode 0, which matches none of the modes expected below.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search moves on by one character, not by the needle's length, so overlapping matches count
  // too: "aa" is found twice in "aaa".
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

TEST(SavedRecords, TagRule) {
  // 80 characters is the longest tag, 81 is refused. The tag becomes part of file names such as
  // t.json and t.log, and a dot, a blank or a byte outside ASCII is not accepted in it.
  EXPECT_TRUE(tag_is_well_formed(std::string(80, 'a')));
  EXPECT_TRUE(tag_is_well_formed("A-z_09"));
  for (std::string bad :
       {std::string(81, 'a'), std::string(), std::string("a.b"), std::string("a b"), std::string("caf\xC3\xA9")})
    EXPECT_FALSE(tag_is_well_formed(bad)) << bad;
}

TEST(SavedRecords, ReadingTheRecordFile) {
  // The members stand in the order the serializer writes them, nulls included, so the same text
  // serves for the round trip further down.
  const std::string agent =
      R"({"agent":"Codex","sessionId":"s","cwd":null,"configDir":"/c","profileName":null,"args":["--search"]})";
  struct Case {
    std::string text;
    bool readable;
  };
  // A record may be an object or a positional array. The object may order its members freely,
  // carry unknown ones and omit the agent, but the array needs all seven places, so the one that
  // stops after 5 fails. Repeated members, another version, a size above 65535, 80.0 in place of
  // 80 and text after the end are refused too. Inside an agent, args is required while cwd,
  // configDir and profileName may be absent.
  const std::vector<Case> cases = {
      {R"({"version":1,"tag":"t","cwd":"/w","cols":80,"rows":24,"updatedAtMs":5,"agent":null})", true},
      {R"( {"rows":24,"cols":80,"tag":"t","cwd":"/w","updatedAtMs":5,"version":1,"other":[1,{}]} )"
       "\r\n",
       true},
      {R"([1,"t","/w",80,24,5,null])", true},
      {R"([1,"t","/w",80,24,5])", false},
      {R"({"version":1,"tag":"t","cwd":"/w","cols":80,"cols":81,"rows":24,"updatedAtMs":5})", false},
      {R"({"version":2,"tag":"t","cwd":"/w","cols":80,"rows":24,"updatedAtMs":5})", false},
      {R"({"version":1,"tag":"t","cwd":"/w","cols":65536,"rows":24,"updatedAtMs":5})", false},
      {R"({"version":1,"tag":"t","cwd":"/w","cols":80.0,"rows":24,"updatedAtMs":5})", false},
      {R"({"version":1,"tag":"t","cwd":"/w","cols":80,"rows":24})", false},
      {R"({"version":1,"tag":"t","cwd":"/w","cols":80,"rows":24,"updatedAtMs":5} x)", false},
      {R"({"version":1,"tag":"t","cwd":"/w","cols":80,"rows":24,"updatedAtMs":5,"agent":)" + agent + "}", true},
      {R"({"version":1,"tag":"t","cwd":"/w","cols":80,"rows":24,"updatedAtMs":5,"agent":{"agent":"Codex","sessionId":"s"}})",
       false},
      {R"({"version":1,"tag":"t","cwd":"/w","cols":80,"rows":24,"updatedAtMs":5,"agent":{"agent":"Codex","sessionId":"s","args":[]}})",
       true},
      {R"({"version":1,"tag":"t","cwd":"/w","cols":80,"rows":24,"updatedAtMs":5,"agent":["Codex","s",null,null,null,[]]})",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_saved_meta(c.text).has_value(), c.readable) << c.text;

  auto meta = read_saved_meta(R"({"version":1,"tag":"t","cwd":"/w","cols":80,"rows":24,"updatedAtMs":5,"agent":)" +
                              agent + "}");
  ASSERT_TRUE(meta && meta->agent);
  EXPECT_EQ(meta->agent->config_dir, "/c");
  // Reading and writing must give back the same bytes, with the agent's null members written out
  // and not dropped.
  EXPECT_EQ(serialize_saved_meta(*meta),
            R"({"version":1,"tag":"t","cwd":"/w","cols":80,"rows":24,"updatedAtMs":5,"agent":)" + agent + "}");
  // The fingerprint covers folder, size and agent. The time stays out of it, otherwise each save
  // would look like a change and rewrite the file.
  EXPECT_EQ(saved_meta_fingerprint(make_saved_meta("t", "C:/work", 120, 30, std::nullopt)),
            R"(["C:/work",120,30,null])");

  // The size limit: a valid record padded to 262144 bytes is read, one byte more is not.
  std::string body = R"({"version":1,"tag":"t","cwd":"/w","cols":80,"rows":24,"updatedAtMs":5})";
  // Trailing blanks are legal JSON, so the size alone decides between these two texts.
  std::string padded = body + std::string(kRecordLimit - body.size(), ' ');
  EXPECT_TRUE(read_saved_meta(padded));
  EXPECT_FALSE(read_saved_meta(padded + " "));
}

TEST(SavedStoreWrites, OncePerChangePrivateFilesAndRetryAfterFailure) {
  support::TempDir dir{"velmor-store"};
  const auto& root = dir.path();
  SavedStore store(root / "terminals");
  store.save_record("t", "/w", {80, 24});
  const auto first = store.written_fingerprint("t");
  ASSERT_TRUE(first);
  struct stat before {};
  ::stat((root / "terminals" / "t.json").c_str(), &before);
  // Lets the clock move on, so that a comparison which included the time of the save would see a
  // difference and fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store.save_record("t", "/w", {80, 24});
  struct stat after {};
  ::stat((root / "terminals" / "t.json").c_str(), &after);
  // A file replaced through a temporary one gets a new inode, so equal numbers show that the
  // second save left it in place.
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged record is not rewritten";
  EXPECT_EQ(mode_of(root / "terminals"), 0700u);
  EXPECT_EQ(mode_of(root / "terminals" / "t.json"), 0600u);

  // A store whose folder cannot be made: nothing stored, so the next save retries.
  std::ofstream(root / "blocked") << "a file where the folder should be";
  // The parent of this folder is a regular file, so creating the folder must fail whatever rights
  // the user running the test has.
  SavedStore blocked(root / "blocked" / "terminals");
  blocked.save_record("t", "/w", {80, 24});
  EXPECT_FALSE(blocked.written_fingerprint("t"));

  // The re-check can call a write off.
  store.save_if_changed(make_saved_meta("t", "/elsewhere", 80, 24, std::nullopt), [] { return false; });
  // The record offered has another folder, so only the callback's false can have stopped it. The
  // remembered fingerprint has to go on describing what is in the file, or later saves would be
  // compared with something never written.
  EXPECT_EQ(store.written_fingerprint("t"), first);
}

// A store rooted at this folder keeps the journal of tag "t" in the same t.log, so content()
// serves both journals opened directly and those opened through a store.
struct Journal : ::testing::Test {
  support::TempDir dir{"velmor-journal"};
  std::filesystem::path root = dir.path();
  std::filesystem::path log = root / "t.log";
  std::string content() {
    std::string s;
    read_file(log, s);
    return s;
  }
};

TEST_F(Journal, RewriteOnlyPastTheLimit) {
  auto j = HistoryJournal::open(log);
  ASSERT_TRUE(j);
  j->append(std::string(kHistoryLimit, 'a'));
  j->append("");
  EXPECT_EQ(j->bytes(), kHistoryLimit) << "exactly at the limit: no rewrite";
  EXPECT_EQ(content().size(), kHistoryLimit);
  // This line feed is the very last byte kept, far outside the first 64 KiB where a line start is
  // looked for, so nothing is trimmed.
  j->append("\n");
  EXPECT_EQ(content().size(), kHistoryKeep) << "one byte more: the newest 1 MiB, no line feed near its start";
  EXPECT_EQ(j->bytes(), kHistoryKeep);
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST_F(Journal, RewriteKeepsTheNewestMegabyteFromALineStart) {
  struct Case {
    std::optional<size_t> line_feed;  // in the newest 1 MiB
    size_t kept;
  };
  // Only the first 65536 bytes of the kept part are searched, and the cut falls just behind the
  // line feed. At offset 0 one byte goes, at 65535 the whole 65536 go, and at 65536 it is out of
  // reach and the full size stays, even if that starts in the middle of a line.
  const std::vector<Case> cases = {
      {0, kHistoryKeep - 1}, {65535, kHistoryKeep - 65536}, {65536, kHistoryKeep}, {std::nullopt, kHistoryKeep}};
  for (const auto& c : cases) {
    std::filesystem::remove(log);
    auto j = HistoryJournal::open(log);
    ASSERT_TRUE(j);
    std::string newest(kHistoryKeep, 'x');
    if (c.line_feed) newest[*c.line_feed] = '\n';
    // The two appends add up to one byte over the limit. The first alone stays below it, so the
    // rewrite happens on the second, and the newest 1 MiB is then exactly the string built above.
    j->append(std::string(kHistoryLimit - kHistoryKeep + 1, 'a'));
    j->append(newest);
    const std::string text = content();
    const std::string expected = newest.substr(kHistoryKeep - c.kept);
    EXPECT_EQ(text.size(), c.kept) << "line feed at " << c.line_feed.value_or(-1);
    // Compared as a plain condition so that a failure does not print a megabyte of text.
    EXPECT_TRUE(text == expected) << "line feed at " << c.line_feed.value_or(-1);
    EXPECT_EQ(j->bytes(), c.kept);
  }
}

// The disk fills up (the file-size limit plays it: writes past it fail with
// EFBIG), then space is freed: what could not be written is lost, the history
// says so once, and the output after it is recorded again.
TEST_F(Journal, AfterAFullDiskTheNextBatchIsRecordedBehindAGapLine) {
  auto j = HistoryJournal::open(log);
  ASSERT_TRUE(j);
  const std::string before(65536, 'b');  // keeps the captured log under the limit too
  j->append(before);
  velmor::fakes::StderrCapture captured;
  struct sigaction ignore {
  }, old_action{};
  // By default SIGXFSZ ends the process; once it is ignored, a write past the limit returns an
  // error that the journal can handle.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit full = old_limit;
  // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
  // limit, which the second half of the test depends on.
  full.rlim_cur = before.size() + 3;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  j->append("lost-1\n");  // only "los" fits
  j->append("lost-2\n");
  j->append("lost-3\n");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  // The gap line goes in front of the first batch that can be written again, and the batch after
  // that gets none.
  j->append("after\n");
  j->append("more\n");
  const std::string gap = history_gap_line();
  EXPECT_TRUE(gap.starts_with("\r\n") && gap.ends_with("\r\n")) << "a line of its own, after a cut batch";
  EXPECT_TRUE(content() == before + "los" + gap + "after\nmore\n") << content().substr(before.size());
  EXPECT_FALSE(j->stopped());
  // The counter has to include the three bytes of the cut batch and the gap line, since it decides
  // when the next rewrite is due.
  EXPECT_EQ(j->bytes(), content().size());
  // Three batches failed, yet the log must name the file only once.
  EXPECT_EQ(count(captured.text(), "[terminais] historico interrompido em " + log.string()), 1u) << captured.text();
}

TEST_F(Journal, AFailedRewriteLosesNothingAndIsTriedAgain) {
  auto j = HistoryJournal::open(log);
  ASSERT_TRUE(j);
  // Lines of 1024 bytes put a line feed near any cut, so the later rewrite can start at a line.
  std::string line(1023, 'a');
  line += '\n';
  std::string big;
  while (big.size() < kHistoryLimit) big += line;
  big.resize(kHistoryLimit);
  j->append(big);
  velmor::fakes::StderrCapture captured;
  // No descriptor left: the rewrite can neither read the file back nor make
  // its temporary file, while the open handle still appends.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // dup returns the lowest free descriptor number. With the limit set to that number every new
  // descriptor is refused, while those already open go on working: if it is 7, numbers 0 to 6 are
  // taken and 7 is no longer allowed. The capture above must therefore be opened first.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  struct rlimit none = old_limit;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // These 16 bytes take the file over the limit. They are appended before the rewrite is tried,
  // which is why its failure costs no output.
  j->append("\nover the limit\n");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_EQ(content().size(), kHistoryLimit + 16) << "the file keeps everything until the rewrite works";

  // The file is still over the limit, so this append triggers the rewrite again, and now
  // descriptors are available.
  j->append("next\n");
  const std::string text = content();
  EXPECT_LE(text.size(), kHistoryKeep);
  EXPECT_TRUE(text.ends_with("\nover the limit\nnext\n")) << text.substr(text.size() - 40);
  EXPECT_EQ(text.find("missing"), std::string::npos) << "nothing was lost";
  EXPECT_EQ(count(captured.text(), "historico interrompido"), 1u) << captured.text();
}

TEST_F(Journal, TerminalsSharingATagShareOneJournal) {
  SavedStore store(root);
  auto a = store.open_journal("t");
  auto b = store.open_journal("t");
  ASSERT_TRUE(a && b);
  std::string line(1023, 'a');
  line += '\n';
  for (int i = 0; i < 2100; ++i) a->append(line);  // past 2 MiB: the file is rewritten
  // A second handle still open on the replaced file would write where t.log no longer points; one
  // shared journal avoids that and also keeps the two outputs in order.
  b->append("from-b\n");
  a->append("from-a\n");
  store.settle_journal("t");  // terminals hand their output to the journal's writer
  std::string text = content();
  EXPECT_LT(text.size(), kHistoryLimit / 2 + 128 * 1024) << "rewritten once past 2 MiB";
  EXPECT_NE(text.find("from-b\nfrom-a\n"), std::string::npos) << "the second terminal's output survives the rewrite";
}

TEST_F(Journal, AStoppedJournalIsNotHandedToTheNextTerminalOfTheTag) {
  SavedStore store(root);
  auto first = store.open_journal("t");
  ASSERT_TRUE(first);
  // The rewrite past 2 MiB cannot read the history back: journaling stops.
  std::filesystem::remove(log);
  // The open handle can still append to the removed file, but reading the path back now meets a
  // directory.
  std::filesystem::create_directory(log);
  first->append(std::string(kHistoryLimit + 1, 'a'));
  // The journal has to have met the failure before the directory is taken away, or the rewrite
  // might succeed.
  store.settle_journal("t");
  std::filesystem::remove(log);
  // A terminal spawned with the tag while the first still runs keeps a history.
  auto second = store.open_journal("t");
  // The first journal is still held here, so the store cannot count on its last owner letting go;
  // it has to notice that it stopped.
  ASSERT_TRUE(second);
  second->append("again\n");
  store.settle_journal("t");
  EXPECT_EQ(content(), "again\n");
}

TEST_F(Journal, OpeningANonEmptyHistoryAppendsOneBanner) {
  SavedStore store(root);
  auto reset = terminal_reset_sequence();
  // The pattern for the banner further down skips the same 108 bytes.
  ASSERT_EQ(reset.size(), 108u);
  { auto j = store.open_journal("t"); }
  EXPECT_EQ(content(), "") << "an empty history gets no banner";
  {
    // Leaving the block releases the journal, so the next open is a real reopening and finds text
    // in the file.
    auto j = store.open_journal("t");
    j->append("hello\r\n");
  }
  { auto j = store.open_journal("t"); }
  std::string text = content();
  // Of the three openings only the last found any text, so there is one reset.
  EXPECT_EQ(count(text, reset), 1u);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(text.rfind("hello\r\n" + reset + "\x1b[2m", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 6), "\x1b[0m\r\n");
  EXPECT_EQ(store.open_journal("bad.tag"), nullptr);
}

TEST(ReopenBanner, FollowsTheLocaleAndItsPatterns) {
  auto previous = app::current_locale();
  app::set_current_locale("en");
  auto banner = history_reopen_banner();
  // The locale is shared by the whole process, so it is put back before any check that could fail.
  app::set_current_locale(previous);
  // [\s\S] stands for any byte, while a dot would not match the line breaks that a reset sequence
  // may contain.
  std::regex re("^[\\s\\S]{108}\x1b\\[2mShell reopened on \\d\\d/\\d\\d at \\d\\d:\\d\\d [AP]M\x1b\\[0m\r\n$");
  EXPECT_TRUE(std::regex_match(banner, re)) << banner.substr(108);
}

}  // namespace
