// git_status on a large working tree (80,000 tracked files in 4,000 folders,
// sized like a kernel's sources), side by side with git's own
// `git status --porcelain=v2 --branch -z` in the same run.
//
// Steady state: the tree starts with 1,000 files whose stat data no longer
// matches the index (touched, same content), one status runs as a warm-up, then
// the same status again and again. After touching: 1,000 files touched (a new
// time each round), then one status. Each benchmark reports the mean time of
// a status by git (`git_ms`) and by git_status (`velmor_ms`), and `vs_raw`,
// their ratio; its own time column is that of a whole round of both.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "workspace/git/git_status.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 4000;
constexpr int kFilesPerFolder = 20;
constexpr int kTouched = 1000;

std::string g_root;
std::vector<std::string> g_files;
long g_touch_round = 0;

// Three levels like a source tree (subsystem/driver/part); files of 1 to 12 KiB.
bool make_tree(const std::string& root) {
  std::string body;
  for (int i = 0; i < 400; ++i) body += "static int value_" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = root + "/sys" + std::to_string(d / 400) + "/drv" + std::to_string(d / 20 % 20) + "/part" +
                            std::to_string(d % 20);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string path = dir + "/file_" + std::to_string(f) + (f % 4 == 0 ? ".h" : ".c");
      std::ofstream out(path, std::ios::binary);
      const size_t n = g_files.size();
      out << "/* " << path << " */\n" << body.substr(0, 1024 + (n * 2654435761u) % (11 * 1024));
      g_files.push_back(path);
    }
  }
  // No automatic gc: one detached after the commit would pack objects while
  // the statuses are timed, and write into the tree while it is removed.
  const std::string git =
      "cd '" + root +
      "' && git -c user.name=bench -c user.email=bench@localhost -c gc.auto=0 -c maintenance.auto=false ";
  return std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm tree").c_str()) == 0;
}

// New modification times (a past second not used before) on `kTouched` files spread
// over the tree; contents stay as they are.
void touch_files() {
  ++g_touch_round;
  const timespec when{std::time(nullptr) - 86400 + g_touch_round, 0};
  const timespec times[2] = {when, when};
  const size_t step = g_files.size() / kTouched;
  for (int i = 0; i < kTouched; ++i)
    ::utimensat(AT_FDCWD, g_files[static_cast<size_t>(i) * step + g_touch_round % step].c_str(), times, 0);
}

// git as a shell would run it: output read to its end and dropped.
bool raw_git_status() {
  static const char* const argv[] = {"git", "status", "--porcelain=v2", "--branch", "-z", nullptr};
  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, g_root.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buf[65536];
  while (rc == 0 && ::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool velmor_git_status() {
  auto st = velmor::workspace::git_status(g_root);
  return st.ok() && st->isRepo;
}

using StatusFn = bool (*)();

double seconds_of(StatusFn status, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = status() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State& state, double raw, double ours, bool ok) {
  if (!ok) {
    state.SkipWithError("status failed");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["git_ms"] = raw * 1000 / n;
  state.counters["velmor_ms"] = ours * 1000 / n;
  state.counters["vs_raw"] = ours / raw;
}

// Each iteration is one round of each side: the stale files again, a warm-up
// status, then kSteadyRuns timed statuses. The sides take turns, so that a
// change of the machine's load falls on both.
constexpr int kSteadyRuns = 5;
void BM_StatusSteady(benchmark::State& state) {
  double raw = 0, ours = 0;
  bool ok = true;
  for (auto _ : state) {
    for (StatusFn side : {raw_git_status, velmor_git_status}) {
      touch_files();
      ok = side() && ok;
      double spent = 0;
      for (int i = 0; i < kSteadyRuns; ++i) spent += seconds_of(side, ok);
      (side == raw_git_status ? raw : ours) += spent / kSteadyRuns;
    }
  }
  report(state, raw, ours, ok);
}

// Each iteration: 1,000 files touched, git's status; touched again, ours.
void BM_StatusAfterTouch(benchmark::State& state) {
  double raw = 0, ours = 0;
  bool ok = raw_git_status() && velmor_git_status();
  for (auto _ : state) {
    touch_files();
    raw += seconds_of(raw_git_status, ok);
    touch_files();
    ours += seconds_of(velmor_git_status, ok);
  }
  report(state, raw, ours, ok);
}

BENCHMARK(BM_StatusSteady)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_StatusAfterTouch)->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

int main(int argc, char** argv) {
  // Removed when main returns: the tree is large.
  const velmor::support::TempDir scratch("velmor-bench-git");
  g_root = (scratch.path() / "tree").string();
  if (!make_tree(g_root)) {
    std::fprintf(stderr, "could not make the repository\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
