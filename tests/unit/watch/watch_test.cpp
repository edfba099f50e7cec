#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "fakes/fake_app.h"
#include "support/temp_dir.h"
#include "workspace/watch/file_watcher.h"
#include "workspace/watch/watch_path.h"

using namespace velmor;
using namespace velmor::workspace;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records what the watcher asks of the notifier; can refuse folders.
struct FakeNotifier : Notifier {
  // Kept apart from the notifier and shared, because the notifier is moved into the watcher and
  // the test must still reach the lists and set `refuse`.
  struct Log {
    std::mutex mu;
    std::vector<std::string> watched, unwatched;
    std::string refuse;  // a folder to refuse
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::optional<std::string> watch(const std::string& folder) override {
    std::lock_guard lk(log->mu);
    // A returned text means failure, an empty optional success. A refused folder is not recorded
    // in `watched`.
    if (folder == log->refuse) return std::string("No such file or directory");
    log->watched.push_back(folder);
    return std::nullopt;
  }
  void unwatch(const std::string& folder) override {
    std::lock_guard lk(log->mu);
    log->unwatched.push_back(folder);
  }
};

NotifierEvent ev(NotifyKind k, NotifyDetail d, std::vector<std::string> paths) {
  NotifierEvent e;
  e.kind = k;
  e.detail = d;
  e.paths = std::move(paths);
  return e;
}

// Waits until at least `n` "fs://change" events were emitted.
std::vector<json> wait_changes(fakes::FakeApp& app, size_t n, std::chrono::milliseconds limit = 3000ms) {
  // Polls every 10 ms and returns as soon as enough events are there, so surplus ones may still be
  // on their way; callers that need an exact count sleep and read again. On timeout it returns
  // what it has, which is why the size has to be checked.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto got = app.events_named("fs://change");
    if (got.size() >= n) return got;
    std::this_thread::sleep_for(10ms);
  }
  return app.events_named("fs://change");
}

// The temporary stream is closed at the end of the statement, so the text has reached the file
// before the next line runs.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

// Normalizing works on the text alone: repeated slashes, `.` and a trailing slash go, while `..`
// stays, since after a symbolic link it need not lead back to the preceding name. Letter case
// stays too.
TEST(WatchPath, ComponentIdentity) {
  struct Case {
    const char* in;
    const char* normalized;
  } cases[] = {
      {"/p/a.txt", "/p/a.txt"},
      {"/p//a.txt", "/p/a.txt"},
      {"/p/./a.txt", "/p/a.txt"},
      {"/p/a/", "/p/a"},
      {"/", "/"},
      {"//", "/"},
      {"/p/../a", "/p/../a"},
      {"/P/a.txt", "/P/a.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(normalize_watch_path(c.in), c.normalized) << c.in;
  EXPECT_EQ(watch_path_parent("/p/a.txt"), "/p");
  EXPECT_EQ(watch_path_parent("/p"), "/");
  // The root has no parent; this gives an upward walk its end.
  EXPECT_EQ(watch_path_parent("/"), std::nullopt);
}

TEST(MatchWatchEvent, KindsAndTargets) {
  WatchTarget file{"/p/a.txt", "/p/a.txt", "/p", false};
  WatchTarget folder{"/p", "/p", "/p", true};
  using K = NotifyKind;
  using D = NotifyDetail;
  struct Case {
    const WatchTarget* target;
    NotifierEvent event;
    bool matches;
    // Whether the match also calls for registering again. For a file that is so when it is
    // created, renamed or removed, but not for data, metadata or access events, nor when a folder
    // appears under its name.
    bool rewatch;
  } cases[] = {
      {&file, ev(K::Modify, D::Data, {"/p/a.txt"}), true, false},
      {&file, ev(K::Modify, D::Metadata, {"/p//a.txt"}), true, false},
      {&file, ev(K::Create, D::File, {"/p/a.txt"}), true, true},
      {&file, ev(K::Create, D::Any, {"/p/a.txt"}), true, true},
      {&file, ev(K::Create, D::Folder, {"/p/a.txt"}), true, false},
      {&file, ev(K::Modify, D::Name, {"/p/a.txt"}), true, true},
      {&file, ev(K::Remove, D::File, {"/p/a.txt"}), true, true},
      {&file, ev(K::Remove, D::Other, {"/p/a.txt"}), true, false},
      {&file, ev(K::Access, D::Any, {"/p/a.txt"}), true, false},
      {&file, ev(K::Modify, D::Data, {"/p/b.txt"}), false, false},
      {&file, ev(K::Modify, D::Data, {}), false, false},
      // A folder sees itself and its direct children, and re-registers only for itself.
      {&folder, ev(K::Create, D::File, {"/p/new.txt"}), true, false},
      {&folder, ev(K::Remove, D::Folder, {"/p"}), true, true},
      {&folder, ev(K::Modify, D::Name, {"/p/x", "/p"}), true, true},
      {&folder, ev(K::Modify, D::Data, {"/p"}), true, false},
      {&folder, ev(K::Create, D::File, {"/p/sub/deep.txt"}), false, false},
      {&folder, ev(K::Create, D::File, {"/pq/x"}), false, false},
  };
  // Names the failing row, as the table has no descriptions. The `/pq/x` row shows that paths are
  // compared by component, because `/p` is a plain text prefix of it.
  int i = 0;
  for (auto& c : cases) {
    auto m = match_watch_event(c.event, *c.target);
    EXPECT_EQ(m.has_value(), c.matches) << "case " << i;
    // `rewatch` has a meaning only for a match, and an empty optional must not be dereferenced.
    if (m && c.matches) {
      EXPECT_EQ(m->rewatch, c.rewatch) << "case " << i;
    }
    ++i;
  }
}

struct RegistryFixture : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  std::shared_ptr<FakeNotifier::Log> log;
  std::unique_ptr<FileWatcher> watcher;
  support::TempDir dir{"velmor-watch"};

  // Builds a fresh channel, log and watcher. The log pointer has to be taken before the notifier
  // is moved away. A test that needs other timing drops the watcher from `SetUp` first and calls
  // this again; ids then start at 1 once more.
  void make(WatchTiming timing = WatchTiming()) {
    events = std::make_shared<EventChannel>();
    auto n = std::make_unique<FakeNotifier>();
    log = n->log;
    watcher = std::make_unique<FileWatcher>(std::move(n), events, app::EventSink(app, "fs://change"), timing);
  }
  void SetUp() override { make(); }
  std::string p(const std::string& rel) { return (dir.path() / rel).string(); }
};

// Two of the three `watch` calls name the same path, so id 1 is held twice and id 2 once. The
// registration count goes by id, not by call: it is still 2 after the first release and falls to 1
// when id 1 is released for the second time.
TEST_F(RegistryFixture, SamePathSharesIdAndCountsReferences) {
  auto a = watcher->watch(p("a.txt"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 1u);
  // Equal paths component by component share the id; letter case matters.
  EXPECT_EQ(*watcher->watch(p(".//a.txt")), 1u);
  std::string upper = p("A.txt");
  EXPECT_EQ(*watcher->watch(upper), 2u);

  watcher->unwatch(1);
  EXPECT_EQ(watcher->folder_registrations(dir.path().string()), 2u);  // still held once
  watcher->unwatch(1);
  EXPECT_EQ(watcher->folder_registrations(dir.path().string()), 1u);
  watcher->unwatch(1);  // ignored
  watcher->unwatch(999);
  EXPECT_EQ(*watcher->watch(p("a.txt")), 3u);  // ids are not reused
}

// A file is watched through its parent folder. The notifier hears of that folder once, for the
// first file, and is told to let go only when the last one is released.
TEST_F(RegistryFixture, FilesOfOneFolderShareOneRegistration) {
  auto a = *watcher->watch(p("a.txt"));
  auto b = *watcher->watch(p("b.txt"));
  EXPECT_EQ(watcher->folder_registrations(dir.path().string()), 2u);
  EXPECT_EQ(log->watched.size(), 1u);
  watcher->unwatch(a);
  EXPECT_TRUE(log->unwatched.empty());
  watcher->unwatch(b);
  EXPECT_EQ(watcher->folder_registrations(dir.path().string()), 0u);
  ASSERT_EQ(log->unwatched.size(), 1u);
  EXPECT_EQ(log->unwatched[0], dir.path().string());
}

TEST_F(RegistryFixture, ErrorsAndConsumedIds) {
  // A relative path is turned down before an id is taken, so the next call still gets 1.
  EXPECT_EQ(std::get<std::string>(watcher->watch("rel/a.txt").error()), "Caminho precisa ser absoluto");
  EXPECT_EQ(*watcher->watch(p("a.txt")), 1u);
  // The folder is what gets refused, so the error names it and not the file.
  log->refuse = p("missing");
  auto r = watcher->watch(p("missing/x.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::get<std::string>(r.error()),
            "Não foi possível observar " + p("missing") + ": No such file or directory");
  // The failed call consumed id 2.
  EXPECT_EQ(*watcher->watch(p("b.txt")), 3u);
}

// With no notifier this error comes before the check for an absolute path, so both paths give the
// same text. Releasing an unknown id must do nothing here as well.
TEST(FileWatcherAbsent, EveryWatchFails) {
  auto app = std::make_shared<fakes::FakeApp>();
  FileWatcher w(nullptr, std::make_shared<EventChannel>(), app::EventSink(app, "fs://change"));
  for (const char* path : {"relative/x", "/tmp"})
    EXPECT_EQ(std::get<std::string>(w.watch(path).error()), "Observador de arquivos indisponível");
  w.unwatch(1);
}

TEST_F(RegistryFixture, BurstOnOneIdGivesOneEventAndStrongestKind) {
  write(p("a.txt"), "x");
  auto a = *watcher->watch(p("a.txt"));
  // Watching the folder as well makes each event match two ids, so three events come out as one
  // change per id.
  auto d = *watcher->watch(dir.path().string());
  watcher->start();
  events->send(ev(NotifyKind::Modify, NotifyDetail::Data, {p("a.txt")}));
  // The strongest event sits in the middle, so the data event after it must not weaken the result.
  // For the folder the same rename concerns only a child and stays `changed`.
  events->send(ev(NotifyKind::Modify, NotifyDetail::Name, {p("a.txt")}));
  events->send(ev(NotifyKind::Modify, NotifyDetail::Data, {p("a.txt")}));
  auto got = wait_changes(*app, 2);
  // `wait_changes` returned at the second event; this pause gives a third one time to show up.
  std::this_thread::sleep_for(200ms);
  got = app->events_named("fs://change");
  ASSERT_EQ(got.size(), 2u);
  // Keyed by id because the order of the two is not promised.
  std::map<uint64_t, json> by_id;
  for (auto& e : got) by_id[e["id"].get<uint64_t>()] = e;
  EXPECT_EQ(by_id[a], (json{{"id", a}, {"path", p("a.txt")}, {"kind", "replaced"}, {"dir", false}}));
  EXPECT_EQ(by_id[d], (json{{"id", d}, {"path", dir.path().string()}, {"kind", "changed"}, {"dir", true}}));
}

TEST_F(RegistryFixture, NotifierErrorDoesNotEndWatching) {
  auto a = *watcher->watch(p("a.txt"));
  watcher->start();
  NotifierEvent err;
  err.type = NotifierEvent::Type::Error;
  err.error = "read: Input/output error";
  events->send(err);
  // Lets the watcher take in the error on its own before the ordinary event arrives.
  std::this_thread::sleep_for(100ms);
  events->send(ev(NotifyKind::Modify, NotifyDetail::Data, {p("a.txt")}));
  auto got = wait_changes(*app, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], a);
  EXPECT_EQ(got[0]["kind"], "changed");
}

// An overflow means events were lost and carries no paths, so every watch has to be reported.
// `b.txt` was never created and is reported all the same.
TEST_F(RegistryFixture, OverflowReportsEveryWatchAsChanged) {
  write(p("a.txt"), "x");
  auto a = *watcher->watch(p("a.txt"));
  auto b = *watcher->watch(p("b.txt"));
  watcher->start();
  NotifierEvent overflow;
  overflow.type = NotifierEvent::Type::Overflow;
  events->send(overflow);
  auto got = wait_changes(*app, 2);
  ASSERT_EQ(got.size(), 2u);
  std::set<uint64_t> ids;
  for (auto& e : got) {
    ids.insert(e["id"].get<uint64_t>());
    EXPECT_EQ(e["kind"], "changed");
  }
  EXPECT_EQ(ids, (std::set<uint64_t>{a, b}));
}

TEST_F(RegistryFixture, UnmatchedEventFlushesPendingAtOnceAndUnwatchedIdsAreDropped) {
  // Long waits make the flush depend only on the unmatched event.
  watcher.reset();
  // The first value is the quiet gap, the second the longest delay. At 5 s and 10 s, neither can
  // cause a flush within the 2 s allowed below.
  make(WatchTiming{5000ms, 10000ms});
  auto a = *watcher->watch(p("a.txt"));
  auto b = *watcher->watch(p("b.txt"));
  watcher->start();
  events->send(ev(NotifyKind::Modify, NotifyDetail::Data, {p("a.txt")}));
  events->send(ev(NotifyKind::Modify, NotifyDetail::Data, {p("b.txt")}));
  // Both events must be pending before `b` is released. Otherwise the second might find no watch
  // to match, and dropping a pending change would go untested.
  std::this_thread::sleep_for(100ms);
  watcher->unwatch(b);
  auto start = std::chrono::steady_clock::now();
  events->send(ev(NotifyKind::Modify, NotifyDetail::Data, {"/elsewhere/x"}));
  auto got = wait_changes(*app, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  // Leaves time for a change on `b` to appear, if it had been kept.
  std::this_thread::sleep_for(100ms);
  got = app->events_named("fs://change");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], a);
}

TEST_F(RegistryFixture, SteadyStreamStillFlushesAfterTheLongestDelay) {
  // Events come far closer together than the quiet gap, so only the longest
  // delay can bring changes out while the stream goes on.
  watcher.reset();
  make(WatchTiming{200ms, 400ms});
  auto a = *watcher->watch(p("a.txt"));
  watcher->start();
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  // About 43 sends, 30 ms apart, never leave a gap of 200 ms. A flush every 400 ms makes about
  // three within 1300 ms; the bounds of 2 and 6 leave room for a slow machine.
  while (std::chrono::steady_clock::now() - start < 1300ms) {
    events->send(ev(NotifyKind::Modify, NotifyDetail::Data, {p("a.txt")}));
    ++sent;
    std::this_thread::sleep_for(30ms);
  }
  const size_t during = app->events_named("fs://change").size();
  EXPECT_GE(during, 2u);
  EXPECT_LE(during, 6u) << sent << " events sent";
  for (auto& e : wait_changes(*app, during + 1)) EXPECT_EQ(e["id"], a);
}

TEST_F(RegistryFixture, RemovedPathIsForgottenAndGetsANewId) {
  write(p("a.txt"), "x");
  auto a = *watcher->watch(p("a.txt"));
  watcher->start();
  fs::remove(p("a.txt"));
  events->send(ev(NotifyKind::Remove, NotifyDetail::File, {p("a.txt")}));
  auto got = wait_changes(*app, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "removed");
  // Read as soon as the event is visible, so the watcher has to forget the path before it emits.
  // Nobody called `unwatch`: removal releases the registration by itself.
  EXPECT_EQ(watcher->folder_registrations(dir.path().string()), 0u);
  auto again = *watcher->watch(p("a.txt"));
  EXPECT_NE(again, a);
}

// The real notifier on real files.
struct InotifyFixture : ::testing::Test {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  // Uses `app`, so it must be declared after it.
  std::shared_ptr<FileWatcher> watcher = start_file_watcher(app);
  support::TempDir dir{"velmor-watch"};
  std::string p(const std::string& rel) { return (dir.path() / rel).string(); }
  // Members are destroyed in reverse order, so `dir` goes first; stopping here ends the watching
  // before that folder is deleted.
  void TearDown() override { watcher->stop(); }

  // The kinds reported for `id` after `action`, once things settle.
  std::vector<std::string> kinds_after(uint64_t id, const std::function<void()>& action) {
    // Only events past this index are looked at, so whatever an earlier action caused must have
    // settled before the call.
    size_t before = app->events_named("fs://change").size();
    action();
    wait_changes(*app, before + 1);
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> out;
    auto all = app->events_named("fs://change");
    for (size_t i = before; i < all.size(); ++i)
      if (all[i]["id"] == id) out.push_back(all[i]["kind"]);
    return out;
  }
};

TEST_F(InotifyFixture, FileChangedReplacedAndRemoved) {
  ASSERT_TRUE(watcher->has_notifier());
  write(p("a.txt"), "one");
  auto id = *watcher->watch(p("a.txt"));
  EXPECT_EQ(kinds_after(id, [&] { write(p("a.txt"), "two"); }), std::vector<std::string>{"changed"});
  EXPECT_EQ(kinds_after(id,
                        [&] {
                          // Writing beside the file and renaming over it is how many programs
                          // save. The temporary name matches no watch, so only the rename counts,
                          // and the watch outlives the exchange because it is on the folder.
                          write(p("b.tmp"), "three");
                          fs::rename(p("b.tmp"), p("a.txt"));
                        }),
            std::vector<std::string>{"replaced"});
  // Still watched under the same id after the replacement.
  EXPECT_EQ(kinds_after(id, [&] { write(p("a.txt"), "four"); }), std::vector<std::string>{"changed"});
  EXPECT_EQ(kinds_after(id, [&] { fs::remove(p("a.txt")); }), std::vector<std::string>{"removed"});
  EXPECT_NE(*watcher->watch(p("a.txt")), id);
}

TEST_F(InotifyFixture, FileCreatedLaterAndFolderChildren) {
  // A file that doesn't exist yet can be watched as long as its folder exists. Its creation is
  // reported as `replaced`.
  auto later = *watcher->watch(p("later.txt"));
  EXPECT_EQ(kinds_after(later, [&] { write(p("later.txt"), "x"); }), std::vector<std::string>{"replaced"});

  fs::create_directory(p("sub"));
  auto folder = *watcher->watch(p("sub"));
  EXPECT_EQ(kinds_after(folder, [&] { write(p("sub/c.txt"), "x"); }), std::vector<std::string>{"changed"});
  fs::create_directory(p("sub/deeper"));
  // The new folder is a direct child and may cause an event itself; that has to be over before the
  // count is taken.
  std::this_thread::sleep_for(300ms);
  size_t before = app->events_named("fs://change").size();
  write(p("sub/deeper/x.txt"), "x");
  // There is no event to wait for, so only a longer pause can show that none comes.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(app->events_named("fs://change").size(), before);  // descendants below children are not seen
  // The children may go in an earlier flush than the folder itself.
  auto kinds = kinds_after(folder, [&] { fs::remove_all(p("sub")); });
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "removed");
}

TEST_F(InotifyFixture, MissingParentFolderIsRefused) {
  // The real system error gives the same message that the fake notifier imitates.
  auto r = watcher->watch(p("nope/x.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::get<std::string>(r.error()), "Não foi possível observar " + p("nope") + ": No such file or directory");
}
