// log_line throughput: lines per second with contending threads, into a real
// appended file (as app.log) and into /dev/null (the lock and the formatting
// alone).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "app/log.h"

namespace {

int g_saved_stderr = -1;
std::string g_file;

// Points standard error at `path` until restore(); thread 0 does this before
// the timed loop, whose start is a barrier for every thread.
void redirect(const char* path, bool truncate) {
  g_saved_stderr = ::dup(2);
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
  ::dup2(fd, 2);
  ::close(fd);
}

void restore() {
  ::dup2(g_saved_stderr, 2);
  ::close(g_saved_stderr);
  if (!g_file.empty()) ::unlink(g_file.c_str());
}

void run(benchmark::State& state, bool to_file) {
  if (state.thread_index() == 0) {
    if (to_file) {
      std::string tmpl = "/tmp/velmor-bench-log-XXXXXX";
      int fd = ::mkstemp(tmpl.data());
      ::close(fd);
      g_file = tmpl;
      redirect(g_file.c_str(), true);
    } else {
      g_file.clear();
      redirect("/dev/null", false);
    }
  }
  const std::string message = "[bench] linha de teste do registro, thread " + std::to_string(state.thread_index());
  for (auto _ : state) velmor::app::log_line(message);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) restore();
}

void BM_LogLineFile(benchmark::State& state) { run(state, true); }
void BM_LogLineDevNull(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(BM_LogLineFile)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_LogLineDevNull)->Threads(1)->Threads(16)->UseRealTime();

BENCHMARK_MAIN();
