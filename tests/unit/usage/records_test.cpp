/*
 * These tests fix the text form of provider snapshots and of the archive that keeps them, with
 * backoff end times, between runs. Snapshots are built in code, serialized and compared with exact
 * text, then written to a temporary data folder and loaded again. Parsing has two levels of
 * failure: a malformed snapshot is skipped alone, while a fault in the structure around it rejects
 * the whole archive. Loading goes beyond parsing, as it marks each snapshot stale since its fetch
 * and drops backoffs that have ended. Both builders below feed several tests, so a change to their
 * values changes the expected texts too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "fakes/temp_home.h"
#include "notch/usage/usage_records.h"

using namespace velmor::usage;
using velmor::fakes::TempHome;
namespace fs = std::filesystem;

namespace {

// Fills every optional member of the snapshot, so the round trip would show one that gets lost.
// The quotes in the label and the newline in "Opus\n" force escaping, and the two windows cover
// optional window members both present and absent. The weeklyId matches no window here, and is
// still written and read back unchanged.
ProviderSnapshot full_snapshot() {
  ProviderSnapshot s;
  s.id = "claude-work";
  s.provider = "claude";
  s.label = "work \"w\"";
  s.account = "ana@x.io";
  s.configDir = "/home/ana/.claude-work";
  s.plan = "max";
  s.fidelity = Fidelity::Derived;
  s.status = ProviderStatus::error("http", "500");
  s.windows = {LimitWindow{"session", std::nullopt, "session", 1.0, 1700000000000ull, 18000000ull},
               LimitWindow{"weekly_opus", "Opus", "Opus\n", 0.5, std::nullopt, std::nullopt}};
  s.headlineId = "session";
  s.weeklyId = "weekly_all";
  s.fetchedAtMs = 1234;
  s.source = "anthropicApi";
  return s;
}

// Leaves the optional members unset and relies on the defaults for the rest: the expected text
// shows "official" as fidelity and 0 as fetch time.
ProviderSnapshot bare_snapshot() {
  ProviderSnapshot s;
  s.id = "codex";
  s.provider = "codex";
  s.label = "Codex";
  s.configDir = "/h/.codex";
  s.status = ProviderStatus::simple(StatusKind::NeedsAuth);
  return s;
}

}  // namespace

// The whole text is compared, so member order counts as part of the format. Unset optional members
// are left out instead of being written as null.
TEST(UsageRecords, CompactFormGolden) {
  EXPECT_EQ(serialize_provider_snapshots({}), "[]");
  ProviderSnapshot nan_window = bare_snapshot();
  // JSON has no NaN, so this fraction must come out as null for the text to stay valid.
  nan_window.windows = {LimitWindow{"primary", std::nullopt, "session", std::nan(""), std::nullopt, std::nullopt}};
  EXPECT_EQ(serialize_provider_snapshots({full_snapshot(), bare_snapshot(), nan_window}),
            R"([{"id":"claude-work","provider":"claude","label":"work \"w\"","account":"ana@x.io",)"
            R"("configDir":"/home/ana/.claude-work","plan":"max","fidelity":"derived",)"
            R"("status":{"kind":"error","message":"http","detail":"500"},)"
            R"("windows":[{"id":"session","label":"session","usedFraction":1.0,"resetsAtMs":1700000000000,)"
            R"("durationMs":18000000},{"id":"weekly_opus","group":"Opus","label":"Opus\n","usedFraction":0.5}],)"
            R"("headlineId":"session","weeklyId":"weekly_all","fetchedAtMs":1234,"source":"anthropicApi"},)"
            R"({"id":"codex","provider":"codex","label":"Codex","configDir":"/h/.codex","fidelity":"official",)"
            R"("status":{"kind":"needsAuth"},"windows":[],"fetchedAtMs":0},)"
            R"({"id":"codex","provider":"codex","label":"Codex","configDir":"/h/.codex","fidelity":"official",)"
            R"("status":{"kind":"needsAuth"},"windows":[{"id":"primary","label":"session","usedFraction":null}],)"
            R"("fetchedAtMs":0}])");
}

// Each kind writes only the members that belong to it: "sinceMs" for stale, "message" for
// unsupported and error.
TEST(UsageRecords, StatusForms) {
  struct Case {
    ProviderStatus status;
    const char* text;
  } cases[] = {
      {ProviderStatus::ok(), R"({"kind":"ok"})"},
      {ProviderStatus::stale(7), R"({"kind":"stale","sinceMs":7})"},
      {ProviderStatus::simple(StatusKind::SignedOutByOwner), R"({"kind":"signedOutByOwner"})"},
      {ProviderStatus::simple(StatusKind::AccessDenied), R"({"kind":"accessDenied"})"},
      {ProviderStatus::unsupported("nothingMetered"), R"({"kind":"unsupported","message":"nothingMetered"})"},
      {ProviderStatus::error("timeout"), R"({"kind":"error","message":"timeout"})"},
  };
  for (const auto& c : cases) {
    ProviderSnapshot s = bare_snapshot();
    s.status = c.status;
    const std::string text = serialize_provider_snapshots({s});
    // The searched text runs from the member name to the closing brace and the comma after it, so
    // an extra member, such as "sinceMs" on an ok status, would break the match.
    EXPECT_NE(text.find(std::string("\"status\":") + c.text + ","), std::string::npos) << text;
  }
}

// The form is the shortest text that reads back as the same double: 0.07 stays "0.07", but 0.1 +
// 0.2 needs all 17 digits. Whole numbers keep ".0", which marks them as fractions. Large and small
// values switch to an exponent: 1e15 is still written out and 1e16 is not, 0.0001 is plain and
// 1e-7 is not. Infinity becomes null, as NaN does.
TEST(UsageRecords, FractionForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{1.0, "1.0"},
               {0.5, "0.5"},
               {0.0, "0.0"},
               {-0.0, "-0.0"},
               {0.07, "0.07"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1e-7, "1e-7"},
               {0.0001, "0.0001"},
               {123.25, "123.25"},
               {1e16, "1e16"},
               {1e15, "1000000000000000.0"},
               {2.5e-8, "2.5e-8"},
               {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_fraction(c.value), c.text) << c.value;
    // "null" is not a number, and std::stod would throw on it.
    if (std::isfinite(c.value)) {
      // This comparison cannot see the sign of zero, since -0.0 equals 0.0. The text comparison
      // above covers that.
      EXPECT_EQ(std::stod(format_fraction(c.value)), c.value);
    }
  }
}

TEST(UsageRecords, ArchivePrettyFormAndRoundTrip) {
  EXPECT_EQ(usage_archive_text({}, {}), "{\n  \"snapshots\": [],\n  \"backoff\": {}\n}");

  TempHome env;
  // One snapshot has no windows and one has two, so the archive must end up with a single record.
  SnapshotMap snaps{{"codex", bare_snapshot()}, {"claude-work", full_snapshot()}};
  BackoffMap backoff{{"z", 5}, {"a", 9000}};
  const std::string text = usage_archive_text(snaps, backoff);
  EXPECT_EQ(text.find("\"codex\""), std::string::npos) << "a snapshot without windows stays out of the file";
  EXPECT_EQ(text.substr(0, 60), "{\n  \"snapshots\": [\n    {\n      \"id\": \"claude-work\",\n      \"p");
  EXPECT_NE(text.find("\n      \"status\": {\n        \"kind\": \"error\",\n        \"message\": \"http\",\n"
                      "        \"detail\": \"500\"\n      },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"usedFraction\": 1.0,"), std::string::npos);
  // Backoff keys come out sorted, "a" before "z", although the map was filled the other way round.
  // This keeps the text the same for the same content.
  EXPECT_NE(text.find("  \"backoff\": {\n    \"a\": 9000,\n    \"z\": 5\n  }\n}"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');

  write_usage_archive(env.data(), snaps, backoff);
  const fs::path file = usage_archive_path(env.data());
  EXPECT_EQ(file, env.data() / "notch" / "usage.json");
  EXPECT_EQ(TempHome::read(file), text);
  // Account names and folders are in this file, so both it and its folder are open to the owner
  // alone. The mask 0777 removes the file type bits from st_mode before the comparison.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The text goes to usage.tmp first, and after a successful write that file must be gone.
  EXPECT_FALSE(fs::exists(file.parent_path() / "usage.tmp"));

  // The start-up read: statuses turn stale since their fetch, ended backoffs go.
  Archive back = load_usage_archive(env.data(), 5);
  // Only "claude-work" was written, as "codex" had no windows.
  ASSERT_EQ(back.snapshots.size(), 1u);
  ProviderSnapshot expected = full_snapshot();
  // The stored error status is replaced, and 1234 is the snapshot's own fetchedAtMs. Everything
  // else must survive unchanged.
  expected.status = ProviderStatus::stale(1234);
  EXPECT_EQ(back.snapshots.at("claude-work"), expected);
  EXPECT_EQ(back.backoff, (BackoffMap{{"a", 9000}})) << "an end equal to now is over";
  // At 4 the backoff ending at 5 still runs, so both entries stay; at 5, above, it was dropped.
  EXPECT_EQ(load_usage_archive(env.data(), 4).backoff.size(), 2u);
  // A folder that does not exist gives an empty archive and no error, which is the case on a first
  // start.
  EXPECT_TRUE(load_usage_archive(env.data() / "missing", 0).snapshots.empty());
}

TEST(UsageRecords, ReaderAcceptsTheRulesLeniencies) {
  // Ends with a comma so that each record can go on with its own members. The first record has
  // "sinceMs" as a string, which is accepted because an unsupported status does not use it.
  const std::string snap_head = R"({"id":"a","provider":"codex","label":"L","configDir":"/d","fidelity":"manual",)";
  // Members in any order, unknown members (also repeated) ignored, null optionals, kind anywhere.
  auto a = parse_usage_archive(
      R"( {"backoff":{"x":1,"x":2},"snapshots":[)" + snap_head +
      R"("x":1,"x":2,"status":{"message":"m","kind":"unsupported","sinceMs":"skip"},"windows":[)"
      R"({"label":"w","id":"p","group":null,"usedFraction":3,"resetsAtMs":null,"durationMs":18446744073709551615}],)"
      R"("fetchedAtMs":0,"account":null,"plan":null,"headlineId":null,"weeklyId":null,"source":null},)" +
      snap_head +
      R"("status":{"kind":"ok","sinceMs":5},"windows":[],"fetchedAtMs":9}]})"
      "\r\n\t ");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->backoff.at("x"), 2u) << "in the backoff table the later value wins";
  const auto& s = a->snapshots.at("a");
  EXPECT_EQ(s.fetchedAtMs, 9u) << "of two snapshots with one id the later wins";
  EXPECT_EQ(s.status, ProviderStatus::ok());
  EXPECT_EQ(s.fidelity, Fidelity::Manual);
  // Both top-level members may be missing.
  EXPECT_TRUE(parse_usage_archive("{}").has_value());
  // In the text above the second record with id "a" replaced the first. The first is parsed alone
  // here so that its values can be checked.
  auto first = parse_usage_archive(R"({"snapshots":[)" + snap_head +
                                   R"("status":{"message":"m","kind":"unsupported"},"windows":[)"
                                   R"({"label":"w","id":"p","usedFraction":3,"durationMs":18446744073709551615}],)"
                                   R"("fetchedAtMs":0}]})");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->snapshots.at("a").status, ProviderStatus::unsupported("m"));
  // A whole number is accepted as a fraction, and 3 is not cut down to 1.
  EXPECT_EQ(first->snapshots.at("a").windows[0].usedFraction, 3.0);
  // This is 2^64 - 1, the largest value that fits. One more is refused in the next test.
  EXPECT_EQ(first->snapshots.at("a").windows[0].durationMs, 18446744073709551615ull);
}

TEST(UsageRecords, ReaderSkipsABadRecordAndKeepsTheRest) {
  // Stops before "fidelity", so that the records below can also give that member wrongly or twice.
  const std::string head = R"({"id":"a","provider":"codex","label":"L","configDir":"/d",)";
  const std::string good =
      R"({"id":"z","provider":"claude","label":"Z","configDir":"/z","fidelity":"official","status":{"kind":"ok"},)"
      R"("windows":[{"id":"session","label":"session","usedFraction":0.5}],"fetchedAtMs":7})";
  // The bad record stands between two copies of the good one, which share the id "z" and so count
  // once. Getting the backoff as well shows that the reader found the end of the bad record and
  // went on from there.
  auto archive = [&](const std::string& bad_record) {
    return R"({"snapshots":[)" + good + "," + bad_record + "," + good + R"(],"backoff":{"z":9}})";
  };
  const std::string tail = R"("status":{"kind":"ok"},"windows":[],"fetchedAtMs":0)";
  // The same parts with correct members are accepted and give two snapshots, so a record below is
  // dropped for what it changes and not for the shared text.
  ASSERT_EQ(parse_usage_archive(archive(head + R"("fidelity":"official",)" + tail + "}"))->snapshots.size(), 2u);
  // The records cover a missing label, unknown kinds (case matters, so "Ok" fails), and known
  // members given twice. Times must be plain unsigned integers: 1.5, -1, "1", 1e3 and 2^64 all
  // fail, even though 1e3 is a whole number. A stale status needs "sinceMs" and an error needs
  // "message". The "windows" member must be there as an array, though it may be empty. Elements
  // that are not objects are skipped in the same way.
  const std::string records[] = {
      R"({"id":"a","provider":"codex","configDir":"/d","fidelity":"official",)" + tail + "}",
      head + R"("fidelity":"official","status":{"kind":"Ok"},"windows":[],"fetchedAtMs":0})",
      head + R"("fidelity":"official","status":{"kind":"paused"},"windows":[],"fetchedAtMs":0})",
      head + R"("fidelity":"official","status":{"kind":"ok"},"windows":[],"fetchedAtMs":1.5})",
      head + R"("fidelity":"official","status":{"kind":"ok"},"windows":[],"fetchedAtMs":-1})",
      head + R"("fidelity":"official","status":{"kind":"ok"},"windows":[],"fetchedAtMs":"1"})",
      head + R"("fidelity":"official","status":{"kind":"ok"},"windows":[],"fetchedAtMs":1e3})",
      head + R"("fidelity":"official","status":{"kind":"ok"},"windows":[],"fetchedAtMs":18446744073709551616})",
      head + R"("fidelity":"Official",)" + tail + "}",
      head + R"("fidelity":"official","fidelity":"official",)" + tail + "}",
      head + R"("fidelity":"official","status":{"kind":"ok","kind":"ok"},"windows":[],"fetchedAtMs":0})",
      head + R"("fidelity":"official","status":{"sinceMs":1},"windows":[],"fetchedAtMs":0})",
      head + R"("fidelity":"official","status":{"kind":"stale"},"windows":[],"fetchedAtMs":0})",
      head + R"("fidelity":"official","status":{"kind":"error"},"windows":[],"fetchedAtMs":0})",
      head +
          R"("fidelity":"official","status":{"kind":"error","message":"m","detail":5},"windows":[],"fetchedAtMs":0})",
      head + R"("fidelity":"official","status":{"kind":"ok"},"windows":null,"fetchedAtMs":0})",
      head + R"("fidelity":"official","status":{"kind":"ok"},"fetchedAtMs":0})",
      head + R"("fidelity":"official","status":{"kind":"ok"},"windows":[{"id":"p"}],"fetchedAtMs":0})",
      head +
          R"("fidelity":"official","status":{"kind":"ok"},"windows":[{"id":"p","label":"w","usedFraction":"1"}],"fetchedAtMs":0})",
      head +
          R"("fidelity":"official","status":{"kind":"ok"},"windows":[{"id":"p","label":"w","resetsAtMs":2.5}],"fetchedAtMs":0})",
      head +
          R"("fidelity":"official","status":{"kind":"ok"},"windows":[{"id":"p","label":"w","id":"q"}],"fetchedAtMs":0})",
      head + R"("fidelity":"official","plan":5,)" + tail + "}",
      "null",
      "[]",
      "\"a\"",
  };
  for (const auto& record : records) {
    auto a = parse_usage_archive(archive(record));
    ASSERT_TRUE(a.has_value()) << record;
    EXPECT_EQ(a->snapshots.size(), 1u) << record;
    EXPECT_EQ(a->snapshots.count("z"), 1u) << record;
    // The backoff table must not suffer from a bad snapshot, or a provider would be asked again
    // before its wait is over.
    EXPECT_EQ(a->backoff, (BackoffMap{{"z", 9}})) << record;
  }

  // At start: the good record is there, stale since its fetch; the file is
  // left as it was until the next collection writes it.
  TempHome env;
  // This is the record with the unknown kind "paused".
  const std::string text = archive(records[2]);
  TempHome::write(usage_archive_path(env.data()), text);
  auto loaded = load_usage_archive(env.data(), 0);
  ASSERT_EQ(loaded.snapshots.size(), 1u);
  EXPECT_EQ(loaded.snapshots.at("z").status, ProviderStatus::stale(7));
  EXPECT_EQ(loaded.snapshots.at("z").windows.size(), 1u);
  // Loading only reads: the file still holds the skipped record.
  EXPECT_EQ(TempHome::read(usage_archive_path(env.data())), text);
}

// These faults lie outside a single snapshot, so no record can be blamed and nothing is kept.
TEST(UsageRecords, ReaderRejectionsDropTheWholeArchive) {
  // The second argument is placed after the snapshots array, inside the outer object, which lets a
  // case add a backoff table or a second "snapshots" member.
  auto archive = [](const std::string& snapshot_members, const std::string& rest = "") {
    return R"({"snapshots":[{"id":"a","provider":"codex","label":"L","configDir":"/d",)" + snapshot_members + "}]" +
           rest + "}";
  };
  const std::string tail = R"("status":{"kind":"ok"},"windows":[],"fetchedAtMs":0)";
  ASSERT_TRUE(parse_usage_archive(archive(R"("fidelity":"official",)" + tail)).has_value());
  // A bad backoff table, negative or null, rejects even the good snapshot beside it. So do a
  // repeated or wrongly typed "snapshots", anything but whitespace after the closing brace, a byte
  // order mark, a top level that is not an object, empty text and invalid UTF-8 in a key.
  const std::string cases[] = {
      archive(R"("fidelity":"official",)" + tail, R"(,"backoff":{"a":-5})"),
      archive(R"("fidelity":"official",)" + tail, R"(,"backoff":null)"),
      archive(R"("fidelity":"official",)" + tail, R"(,"snapshots":[])"),
      R"({"snapshots":null})",
      R"({"snapshots":{}})",
      archive(R"("fidelity":"official",)" + tail) + " x",
      archive(R"("fidelity":"official",)" + tail) + "{}",
      "\xEF\xBB\xBF{}",
      "[]",
      "",
      "{\"snapshots\":[],\"backoff\":{\"\xFF\":1}}",
      // Nesting far past any record's shape stops the reader instead of its stack.
      "{\"snapshots\":[],\"x\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_usage_archive(text).has_value()) << text;

  TempHome env;
  TempHome::write(usage_archive_path(env.data()), cases[0]);
  // Loading turns the rejection into an empty archive, so the caller starts with no snapshots.
  EXPECT_TRUE(load_usage_archive(env.data(), 0).snapshots.empty());
  EXPECT_EQ(TempHome::read(usage_archive_path(env.data())), cases[0]) << "a bad archive is left untouched";
}

TEST(UsageRecords, FailedWriteKeepsTheOldArchive) {
  TempHome env;
  SnapshotMap snaps{{"claude-work", full_snapshot()}};
  write_usage_archive(env.data(), snaps, {});
  // Keeps the text of the first, successful write for the comparison after the failed one.
  const std::string before = TempHome::read(usage_archive_path(env.data()));
  // A folder in the way of the temporary file: the write fails (also for root).
  fs::create_directory(env.data() / "notch" / "usage.tmp");
  // The label and the backoff both change, so a write that did get through would leave different
  // text in the file.
  snaps["claude-work"].label = "changed";
  // The failure is not thrown to the caller: the call returns and the old file stays in place.
  write_usage_archive(env.data(), snaps, {{"x", 1}});
  EXPECT_EQ(TempHome::read(usage_archive_path(env.data())), before);

  // A placeholder stands for a target that has no usage data: no windows and a fetch time of 0,
  // with the given status. The label is "Alias" and not the target's "a", and the "k" value does
  // not appear in the text.
  ProviderSnapshot p = placeholder_snapshot(
      UsageTarget{
          "codex-a", velmor::prefs::AgentKind::Codex, "a", "/h/.codex-a", "a@b", "k", "plus", "Alias", false, {}},
      ProviderStatus::error("timeout"));
  EXPECT_EQ(serialize_provider_snapshots({p}),
            R"([{"id":"codex-a","provider":"codex","label":"Alias","account":"a@b","configDir":"/h/.codex-a",)"
            R"("plan":"plus","fidelity":"official","status":{"kind":"error","message":"timeout"},"windows":[],)"
            R"("fetchedAtMs":0}])");
}
