// The terminal as the user sees it, through the real program and its page (under
// Xvfb with a window manager when there is no display), each figure next to a
// baseline from the same run (medians of 5 rounds for the throughputs, each ratio
// the median of the rounds' ratios to their own baselines):
// - throughput: `cat` of a 200 MB file in a terminal to a page channel that
//   acknowledges what it gets, against `script -q -c cat` (and a plain pty drain);
// - shown: the same `cat` in the page's own terminal view until the end marker is
//   on screen, against tmux showing it, with CPU-seconds per 100 MB (program plus
//   web process against tmux's server and client);
// - keystroke to echo, page to page, quiet and while a second visible terminal
//   floods `yes` (p50/p99), against tmux driven through a pty, quiet and beside
//   a pane running `yes`;
// - one command round trip (`pty_list`) and the project search as the user types
//   (`fs_find` on 60,000 files) through the page (p50/p99);
// - idle: 10 terminal views open, the last one focused, the window unfocused:
//   CPU of the program and of its web process over 30 s (the kernel's nanosecond
//   clocks: /proc ticks of 10 ms are too coarse for an idle program).
// Page times are finer than the page clock's millisecond steps (see kFineClock).
// Exits non-zero when any measurement fails.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakes/xvfb.h"
#include "host/gtk_host.h"
#include "host/js_eval.h"
#include "platform/pty.h"
#include <filesystem>

using namespace velmor;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
// The engine measures its own memory every 30 s (tens of milliseconds in a
// page with many views), and collects garbage on timers of its own: a shorter
// window holds either none of that or all of it, so one window is one period.
constexpr std::chrono::seconds kIdleWindow{30};
const char* const kMarker = "__VELMOR_BENCH_END__";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds of one process (every thread, those gone included), 0 when it is
// gone. The kernel's process clock counts in nanoseconds; the ticks of
// /proc/<pid>/stat are 10 ms, too coarse for an idle program.
double process_cpu(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string process_name(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

pid_t process_parent(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  std::sscanf(s.c_str() + close + 2, "%c %d", &state, &ppid);
  return ppid;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(std::atoi(e->d_name));
    ::closedir(d);
  }
  return out;
}

// CPU seconds of each thread of this program, by thread id, with its name
// (from the scheduler's nanosecond count).
std::map<pid_t, std::pair<std::string, double>> thread_cpu() {
  std::map<pid_t, std::pair<std::string, double>> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string dir = std::string("/proc/self/task/") + e->d_name;
      std::ifstream comm(dir + "/comm"), sched(dir + "/schedstat");
      std::string name;
      unsigned long long ns = 0;
      if (!std::getline(comm, name) || !(sched >> ns)) continue;
      out[std::atoi(e->d_name)] = {name, double(ns) / 1e9};
    }
    ::closedir(d);
  }
  return out;
}

// This program's WebKit helper processes.
std::vector<pid_t> web_pids() {
  std::vector<pid_t> out;
  for (pid_t p : all_pids())
    if (process_parent(p) == ::getpid() && process_name(p).rfind("WebKit", 0) == 0) out.push_back(p);
  return out;
}

double web_cpu(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) total += process_cpu(p);
  return total;
}

// CPU seconds of the calling thread. The benchmark measures from its own
// thread inside the program's process: what that thread spends (walking
// /proc for the helpers, reading clocks) is the benchmark's, not the program's.
double own_thread_cpu() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// This program, but for the benchmark's own thread.
double core_cpu() { return process_cpu(::getpid()) - own_thread_cpu(); }

// This program plus its WebKit helper processes.
double program_cpu() {
  auto webs = web_pids();
  return core_cpu() + web_cpu(webs);
}

// Every process whose command line names `needle` (a private tmux socket).
double cpu_of_matching(const std::string& needle) {
  double total = 0;
  for (pid_t p : all_pids()) {
    std::ifstream f("/proc/" + std::to_string(p) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd.find(needle) != std::string::npos) total += process_cpu(p);
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median of a[i] / b[i]: each round against the baseline taken right after
// it, so a load that comes and goes on the machine weighs on both sides alike.
double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  return median(std::move(r));
}

// Reads a pty until `marker` shows up (or the stream ends); false on failure.
bool drain_until(platform::PtyReader& r, const std::string& marker, uint64_t& bytes) {
  std::string buf(65536, '\0');
  std::string tail;
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n || *n == 0) return marker.empty();
    bytes += *n;
    if (marker.empty()) continue;
    tail.append(buf.data(), *n);
    if (tail.find(marker) != std::string::npos) return true;
    if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
  }
}

// The page's performance.now() may move in whole milliseconds. `fineNow()` finds
// the time within the millisecond by spinning to the clock's next step and
// counting the spins (calibrated once over 50 steps); `edgeNow()` starts a
// measurement right at a step. Both cost the page at most one step of spinning.
const char* const kFineClock = R"(
  const step = () => { const a = performance.now(); let b; while ((b = performance.now()) === a); return b; };
  // Spins from `a` to the clock's next step: {b, spins}.
  const spinFrom = (a) => { let b, spins = 0; while ((b = performance.now()) === a) ++spins; return {b, spins}; };
  let spinsPerMs = 0, tick = 1;
  {
    // Calibrated with fineNow()'s own function, warmed up first, from one step
    // to the next: a copy of the loop runs at another speed once the engine has
    // compiled one and not the other, and fineNow() then took most times for
    // whole milliseconds.
    step();
    for (let round = 0; round < 2; round++) {
      let spins = 0, elapsed = 0;
      const deltas = new Set();
      for (let i = 0; i < 100; i++) {
        const a = performance.now();
        const r = spinFrom(a);
        spins += r.spins;
        elapsed += r.b - a;
        deltas.add(r.b - a);
      }
      tick = Math.min(...deltas);
      spinsPerMs = spins / elapsed;
    }
  }
  const coarse = tick >= 0.5;
  const edgeNow = () => coarse ? step() : performance.now();
  const fineNow = () => {
    if (!coarse) return performance.now();
    const r = spinFrom(performance.now());
    return r.b - Math.min(tick, r.spins / spinsPerMs);
  };
)";

// Each figure as it is taken (the report comes at the end; the program's own
// log takes stderr).
template <typename... A>
void progress(const char* fmt, A... args) {
  std::printf("# ");
  std::printf(fmt, args...);
  std::printf("\n");
  std::fflush(stdout);
}

struct PtyRun {
  double seconds = -1;
  double cpu = 0;
};

// `program args` in a plain 200x50 pty, read until the marker (or the end).
PtyRun run_in_pty(const std::string& program, const std::vector<std::string>& args, const std::string& marker,
                  const std::string& cpu_needle) {
  PtyRun out;
  auto pty = platform::open_system_pty({200, 50});
  if (!pty) return out;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("TERM=xterm-256color");
  auto reader = (*pty)->reader();
  if (!reader) return out;
  auto t0 = Clock::now();
  auto child = (*pty)->spawn({program, args, "", env});
  if (!child) return out;
  (*pty)->release_slave();
  uint64_t bytes = 0;
  bool ok = drain_until(**reader, marker, bytes);
  if (ok) out.seconds = seconds_since(t0);
  if (!cpu_needle.empty()) out.cpu = cpu_of_matching(cpu_needle);
  (void)(*child)->kill();
  (void)(*child)->wait();
  return out;
}

// `script -q -c "<cmd>" /dev/null` with its output read from a pipe until
// `marker`: a program that sits on a pty and forwards every byte. Seconds, or -1.
double run_script(const std::string& cmd, const std::string& marker) {
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execlp("script", "script", "-q", "-c", cmd.c_str(), "/dev/null", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  double secs = -1;
  if (pid > 0) {
    std::string buf(65536, '\0'), tail;
    for (;;) {
      ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      tail.append(buf.data(), static_cast<size_t>(n));
      if (tail.find(marker) != std::string::npos) {
        secs = seconds_since(t0);
        break;
      }
      if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(out[0]);
  ::close(in[1]);
  return secs;
}

struct Percentiles {
  double p50_ms = -1;
  double p99_ms = -1;
};

Percentiles percentiles(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Keystroke to echo in tmux: the bench is the terminal of a tmux client (a
// 200x50 pty), types a letter into the shell of the left pane and waits for it
// to come back; with `flood`, a right pane runs `yes` meanwhile. Each letter is
// wiped (Ctrl-U) before the next, and consecutive letters differ, so a redraw
// of an earlier one is never taken for the echo. The letters avoid those that
// end tmux's own escape sequences and `yes`'s output.
std::optional<Percentiles> tmux_echo(const std::string& dir, const std::string& name, bool flood, int n) {
  const std::string sock = dir + "/" + name;
  const std::string conf = dir + "/tmux.conf";
  {
    std::ofstream f(conf);
    f << "set -g status off\n";
  }
  auto pty = platform::open_system_pty({200, 50});
  if (!pty) return std::nullopt;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("PS1=$ ");
  auto reader = (*pty)->reader();
  auto writer = (*pty)->writer();
  if (!reader || !writer) return std::nullopt;
  auto child = (*pty)->spawn(
      {"tmux",
       {"-S", sock, "-f", conf, "new-session", "-x", "200", "-y", "50", "bash", "--norc", "--noprofile", "-i"},
       "",
       env});
  if (!child) return std::nullopt;
  (*pty)->release_slave();
  std::string buf(65536, '\0');
  // Reads whatever comes within `ms`; with `want`, stops once it shows up.
  auto read_for = [&](int ms, char want) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0 || !(*reader)->wait_readable(left)) return false;
      auto got = (*reader)->read(buf.data(), buf.size());
      if (!got || *got == 0) return false;
      if (want && std::memchr(buf.data(), want, *got)) return true;
    }
  };
  read_for(1000, 0);
  if (flood) {
    std::string split = "tmux -S '" + sock + "' split-window -h -d yes";
    if (std::system(split.c_str()) != 0) return std::nullopt;
  }
  read_for(500, 0);
  static const char kLetters[] = "abcdefgijknopsuvwxz";
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    char c = kLetters[i % (sizeof kLetters - 1)];
    auto t0 = Clock::now();
    if (!(*writer)->write_all(std::string_view(&c, 1))) break;
    if (!read_for(2000, c)) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    (void)(*writer)->write_all("\x15");
    read_for(5, 0);
  }
  std::system(("tmux -S '" + sock + "' kill-server").c_str());
  (void)(*child)->kill();
  (void)(*child)->wait();
  if (static_cast<int>(ms.size()) < n) return std::nullopt;
  return percentiles(std::move(ms));
}

}  // namespace

int main() {
  if (!fakes::ensure_display()) return 1;
  if (!fakes::ensure_window_manager()) {
    std::fprintf(stderr, "bench_terminal_page: no window manager could be started on the display (openbox)\n");
    return 1;
  }
  char tmpl[] = "/tmp/velmor-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  // 200 MB of 100-byte lines.
  const std::string file = dir + "/200mb.txt";
  {
    std::ofstream f(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 99; ++i) line += static_cast<char>('a' + i % 26);
    line += '\n';
    std::string block;
    for (int i = 0; i < 10000; ++i) block += line;
    for (int i = 0; i < 200; ++i) f << block;
  }
  const double file_mb = 200.0;
  // The project searched as the user types: 4 packages x 15 modules x 20
  // components, 50 files each (60,000 files), named like a front-end's sources.
  const std::string project = dir + "/project";
  {
    static const char* kStems[] = {"index",  "main",    "button", "dialog",     "use_state", "router", "store",
                                   "config", "helpers", "types",  "api_client", "theme",     "layout"};
    static const char* kExts[] = {".ts", ".tsx", ".css", ".md", ".json"};
    int n = 0;
    for (int p = 0; p < 4; ++p)
      for (int m = 0; m < 15; ++m)
        for (int c = 0; c < 20; ++c) {
          std::string sub = project + "/packages/pkg" + std::to_string(p) + "/src/module_" + std::to_string(m) +
                            "/component_" + std::to_string(c);
          std::filesystem::create_directories(sub);
          for (int f = 0; f < 50; ++f, ++n)
            std::ofstream(sub + "/" + kStems[n % 13] + "_" + std::to_string(f) + kExts[(n / 13) % 5]);
        }
  }

  int failures = 0;
  json report;
  host::RunOptions options;
  std::thread worker;
  options.on_page_loaded = [&](host::GtkHost& h) {
    worker = std::thread([&] {
      // The workspace first: its terminals area attaches to every terminal it
      // finds live while it starts, which would take a bench terminal's output.
      host::call_js(h, R"(
        while (!window.__VELMOR__) await new Promise(r => setTimeout(r, 20));
        for (const end = Date.now() + 15000; document.querySelector("#workspace")?.hidden !== false && Date.now() < end;)
          await new Promise(r => setTimeout(r, 20));
        await new Promise(r => setTimeout(r, 1000));
        return true;
      )",
                    20000);
      // VELMOR_BENCH_ONLY=channel,shown,latency,idle (any of them) takes those
      // groups of figures alone (for profiling them).
      const char* only_env = std::getenv("VELMOR_BENCH_ONLY");
      const std::string only = only_env ? only_env : "";
      auto wanted = [&](const char* group) {
        return only.empty() || ("," + only + ",").find(std::string(",") + group + ",") != std::string::npos;
      };
      const std::string cat_cmd = "cat " + file + "; echo __VELMOR_BENCH_''END__\r";
      // (a) to a channel that acknowledges, against a plain pty drain.
      std::vector<double> page_s, drain_s, script_s;
      for (int round = 0; wanted("channel") && round < kRounds; ++round) {
        auto r = host::call_js(h,
                               R"(
          const V = window.__VELMOR__;
          const marker = ")" + std::string(kMarker) +
                                   R"(";
          let id = null, tail = "", bytes = 0, done, t0 = 0, lastOutput = 0;
          const finished = new Promise(r => done = r);
          const dec = new TextDecoder();
          const ch = new V.Channel(m => {
            if (!(m instanceof ArrayBuffer)) return;
            bytes += m.byteLength;
            lastOutput = performance.now();
            if (id !== null) V.invoke("pty_ack", {id, bytes: m.byteLength}).catch(() => {});
            // The marker may come with the next prompt in the same message.
            const seen = tail + dec.decode(m);
            if (t0 && seen.includes(marker)) done();
            tail = seen.slice(-64);
          });
          const info = await V.invoke("pty_spawn", {cwd: "", cols: 200, rows: 50, onOutput: ch});
          id = info.id;
          // The command is typed at the prompt: a login shell can take longer
          // than a moment to start, and its start is not the output's time.
          for (const end = performance.now() + 15000; performance.now() < end;) {
            await new Promise(r => setTimeout(r, 50));
            if (bytes > 0 && performance.now() - lastOutput > 300) break;
          }
          t0 = performance.now();
          await V.invoke("pty_write", {id, data: )" +
                                   json(cat_cmd).dump() + R"(});
          const late = await Promise.race([finished, new Promise(r => setTimeout(() => r("late"), 120000))]);
          if (late === "late") return {error: "end marker not received", bytes, tail};
          const secs = (performance.now() - t0) / 1000;
          await V.invoke("pty_kill", {id});
          ch.close();
          return {seconds: secs, bytes};
        )",
                               600000);
        if (!r.ok || r.value.contains("error")) {
          report["failures"].push_back("throughput: " + (r.ok ? r.value.dump() : r.error));
          ++failures;
          break;
        }
        page_s.push_back(r.value["seconds"].get<double>());
        progress("channel round %d: %.2f s", round, page_s.back());
        auto base = run_in_pty("sh", {"-c", "cat " + file + "; echo " + kMarker}, kMarker, "");
        if (base.seconds < 0) {
          report["failures"].push_back("pty drain baseline");
          ++failures;
          break;
        }
        drain_s.push_back(base.seconds);
        double sc = run_script("cat " + file + "; echo " + kMarker, kMarker);
        if (sc < 0) {
          report["failures"].push_back("script baseline");
          ++failures;
          break;
        }
        script_s.push_back(sc);
        progress("baselines round %d: script %.2f s, pty drain %.2f s", round, sc, base.seconds);
      }
      if (!page_s.empty() && !script_s.empty())
        report["throughput_channel"] = {{"page_MBps", file_mb / median(page_s)},
                                        {"script_MBps", file_mb / median(script_s)},
                                        {"ratio_to_script", median_ratio(script_s, page_s)},
                                        {"pty_drain_MBps", file_mb / median(drain_s)}};

      // (b) shown by the page's terminal view until the marker is on screen, against tmux.
      std::vector<double> shown_s, shown_cpu, tmux_s, tmux_cpu;
      for (int round = 0; wanted("shown") && round < kRounds; ++round) {
        const std::string shown_marker = std::string(kMarker) + std::to_string(round);
        const std::string shown_cmd = "cat " + file + "; echo __VELMOR_BENCH_''END__" + std::to_string(round) + "\r";
        double cpu0 = program_cpu();
        auto r = host::call_js(h,
                               R"(
          const V = window.__VELMOR__;
          const until = async (cond, ms) => {
            for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 5));
            return cond();
          };
          await until(() => !document.querySelector("#workspace").hidden, 15000);
          const before = new Set((await V.invoke("pty_list")).map(t => t.id));
          document.querySelector("#new-terminal").click();
          let id = null;
          await until(async () => { const l = await V.invoke("pty_list"); const n = l.find(t => !before.has(t.id)); if (n) id = n.id; return id !== null; }, 15000);
          if (id === null) return {error: "no terminal"};
          // What the views show (the DOM renderer's text; a GPU-drawn screen has
          // none to read). The marker names its round, so an older screen never matches.
          const text = () => [...document.querySelectorAll(".xterm-rows")].map(e => e.textContent).join("\n");
          // As above, the command is typed once the prompt is there and settled.
          const prompt = () => [...document.querySelectorAll(".term-pane.shown .xterm-rows")].map(e => e.textContent).join("");
          let seen = "", since = performance.now();
          await until(() => {
            const now = prompt();
            if (now !== seen) { seen = now; since = performance.now(); }
            return seen.trim() !== "" && performance.now() - since > 300;
          }, 15000);
          const t0 = performance.now();
          await V.invoke("pty_write", {id, data: )" +
                                   json(shown_cmd).dump() + R"(});
          const ok = await until(() => text().includes(")" +
                                   shown_marker + R"("), 180000);
          // In the buffer; on screen once the next frames are drawn.
          await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
          const secs = (performance.now() - t0) / 1000;
          const renderer_ = document.querySelector(".xterm-rows") ? "dom" : "webgl";
          return ok ? {seconds: secs, renderer: renderer_, id} : {error: "end marker not shown"};
        )",
                               700000);
        double cpu = program_cpu() - cpu0;
        // Then closed as a user closes a finished terminal (outside the CPU
        // figure): its tab and view go, so later figures are not taken beside
        // its scrollback.
        if (r.ok && r.value.contains("id"))
          (void)host::call_js(h,
                              R"(
            const V = window.__VELMOR__;
            const id = )" + r.value["id"].dump() +
                                  R"(;
            document.querySelector(".tab.active .tab-close").click();
            for (const end = Date.now() + 15000; Date.now() < end;) {
              if (!(await V.invoke("pty_list")).some(t => t.id === id)) break;
              await new Promise(r => setTimeout(r, 20));
            }
            return true;
          )",
                              30000);
        if (!r.ok || r.value.contains("error")) {
          report["failures"].push_back("shown: " + (r.ok ? r.value.dump() : r.error));
          ++failures;
          break;
        }
        shown_s.push_back(r.value["seconds"].get<double>());
        progress("shown round %d: %.2f s", round, shown_s.back());
        report["renderer"] = r.value["renderer"];
        shown_cpu.push_back(cpu / (file_mb / 100.0));
        std::string sock = dir + "/tmux-" + std::to_string(round);
        auto t = run_in_pty("tmux",
                            {"-S", sock, "-f", "/dev/null", "new-session", "-x", "200", "-y", "50",
                             "sh -c 'cat " + file + "; echo __VELMOR_BENCH_''END__; sleep 60'"},
                            kMarker, sock);
        run_in_pty("tmux", {"-S", sock, "kill-server"}, "", "");
        if (t.seconds < 0) {
          report["failures"].push_back("tmux baseline");
          ++failures;
          break;
        }
        tmux_s.push_back(t.seconds);
        progress("tmux shown round %d: %.2f s", round, t.seconds);
        tmux_cpu.push_back(t.cpu / (file_mb / 100.0));
      }
      if (!shown_s.empty() && !tmux_s.empty())
        report["throughput_shown"] = {
            {"page_MBps", file_mb / median(shown_s)},   {"tmux_MBps", file_mb / median(tmux_s)},
            {"ratio", median_ratio(tmux_s, shown_s)},   {"page_cpu_s_per_100MB", median(shown_cpu)},
            {"tmux_cpu_s_per_100MB", median(tmux_cpu)}, {"cpu_ratio_to_tmux", median_ratio(shown_cpu, tmux_cpu)}};

      // Keystroke to echo (quiet, then while a visible terminal floods), and pty_list.
      auto lat = wanted("latency") ? host::call_js(h, std::string(kFineClock) + R"(
        const V = window.__VELMOR__;
        const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };
        const stats = (a) => ({p50_ms: pct(a, 0.5), p99_ms: pct(a, 0.99), n: a.length});
        const until = async (cond, ms) => {
          for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 20));
          return cond();
        };
        let waiting = null;
        const ch = new V.Channel(m => { if (waiting) { const w = waiting; waiting = null; w(fineNow()); } });
        const info = await V.invoke("pty_spawn", {cwd: "", cols: 80, rows: 24, onOutput: ch});
        const id = info.id;
        await new Promise(r => setTimeout(r, 1000));
        const echo = async (n) => {
          const times = [];
          for (let i = 0; i < n; i++) {
            const got = new Promise(r => waiting = r);
            const t0 = edgeNow();
            await V.invoke("pty_write", {id, data: i % 2 ? "\x7f" : "x"});
            times.push(await got - t0);
            await new Promise(r => setTimeout(r, 5));
          }
          return stats(times);
        };
        const out = {clock: {step_ms: tick, spins_per_ms: Math.round(spinsPerMs)}};
        out.echo_quiet = await echo(400);
        const rt = [];
        for (let i = 0; i < 1000; i++) { const t = edgeNow(); await V.invoke("pty_list"); rt.push(fineNow() - t); }
        out.pty_list = stats(rt);
        // Project search as the user types, on the generated project (warm).
        const root = )" + json(project).dump() + R"(;
        const typed = ["b", "bu", "but", "butt", "butto", "button", "button_", "button_1", "button_12", "button_12.",
                       "c", "co", "com", "comp", "compo", "component", "component_1", "m", "mo", "mod", "st", "sto",
                       "store", "store.ts", "pkg3/src/mod"];
        await V.invoke("fs_find", {root, query: "", limit: 50});
        const ft = [];
        for (let r = 0; r < 20; r++)
          for (const query of typed) { const t = edgeNow(); await V.invoke("fs_find", {root, query, limit: 50}); ft.push(fineNow() - t); }
        out.fs_find_as_you_type = stats(ft);
        // A second, visible terminal floods.
        const before = new Set((await V.invoke("pty_list")).map(t => t.id));
        document.querySelector("#new-terminal").click();
        let flood = null;
        await until(async () => { const l = await V.invoke("pty_list"); const n = l.find(t => !before.has(t.id)); if (n) flood = n.id; return flood !== null; }, 15000);
        if (flood === null) return {error: "no flood terminal"};
        await new Promise(r => setTimeout(r, 500));
        await V.invoke("pty_write", {id: flood, data: "yes\r"});
        await new Promise(r => setTimeout(r, 1000));
        out.echo_flood = await echo(400);
        document.querySelector(".tab.active .tab-close").click();
        await until(async () => !(await V.invoke("pty_list")).some(t => t.id === flood), 15000);
        await V.invoke("pty_kill", {id});
        ch.close();
        return out;
      )",
                                                   600000)
                                   : host::JsResult{true, json::object(), ""};
      if (!lat.ok || lat.value.contains("error")) {
        report["failures"].push_back("latency: " + (lat.ok ? lat.value.dump() : lat.error));
        ++failures;
      } else {
        report.update(lat.value);
        progress("latency: %s", lat.value.dump().c_str());
      }
      // The same keystrokes through tmux, quiet and beside a `yes` pane.
      if (wanted("latency")) {
        auto quiet = tmux_echo(dir, "tmux-echo", false, 400);
        auto flooded = tmux_echo(dir, "tmux-echo-flood", true, 400);
        if (!quiet || !flooded) {
          report["failures"].push_back("tmux echo baseline");
          ++failures;
        } else {
          report["echo_quiet_tmux"] = {{"p50_ms", quiet->p50_ms}, {"p99_ms", quiet->p99_ms}};
          report["echo_flood_tmux"] = {{"p50_ms", flooded->p50_ms}, {"p99_ms", flooded->p99_ms}};
        }
      }

      // Idle: 10 views, the last one focused.
      if (wanted("idle")) {
        auto idle = host::call_js(h, R"(
        const V = window.__VELMOR__;
        for (const end = Date.now() + 15000; document.querySelector("#workspace").hidden && Date.now() < end;)
          await new Promise(r => setTimeout(r, 50));
        const start = (await V.invoke("pty_list")).length;
        for (let i = 0; i < 10; i++) document.querySelector("#new-terminal").click();
        for (const end = Date.now() + 20000; (await V.invoke("pty_list")).length < start + 10 && Date.now() < end;)
          await new Promise(r => setTimeout(r, 100));
        return (await V.invoke("pty_list")).length - start;
      )",
                                  60000);
        // The window left alone: focus goes to another window.
        GtkWidget* other = nullptr;
        {
          std::promise<void> shown;
          h.post_main([&] {
            other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_default_size(GTK_WINDOW(other), 100, 100);
            gtk_widget_show(other);
            gtk_window_present(GTK_WINDOW(other));
            shown.set_value();
          });
          shown.get_future().wait();
        }
        if (!idle.ok || idle.value != 10) {
          report["failures"].push_back("idle: " + (idle.ok ? idle.value.dump() : idle.error));
          ++failures;
        } else {
          // Idle is the steady state: the new views are drawn first (in software GL
          // ten of them take several seconds), then a second of little CPU.
          std::this_thread::sleep_for(std::chrono::seconds(3));
          auto settle0 = Clock::now();
          for (;;) {
            double before = program_cpu();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (program_cpu() - before < 0.02 || seconds_since(settle0) > 20) break;
          }
          report["idle_settled_after_s"] = 3 + seconds_since(settle0) - 1;
          // What the idle page asks of the core meanwhile (every command and poll goes through fetch).
          host::call_js(h, R"(
          window.__benchCalls = {};
          const plain = window.fetch;
          window.fetch = (url, init) => {
            const name = String(url).replace(/^ipc:\/\/localhost\//, "").replace(/\/\d+$/, "");
            window.__benchCalls[name] = (window.__benchCalls[name] || 0) + 1;
            return plain(url, init);
          };
          // And the frames it asks for (each one is laid out and painted again).
          window.__benchFrames = 0;
          const frame = window.requestAnimationFrame.bind(window);
          window.requestAnimationFrame = (fn) => { window.__benchFrames++; return frame(fn); };
          return true;
        )");
          // Evaluating a script leaves the web process work for a moment after
          // it has answered (compiling it, collecting what it made): after a
          // busy phase that was tens of milliseconds inside the window. The
          // window starts once that is done.
          std::this_thread::sleep_for(std::chrono::seconds(2));
          const auto webs = web_pids();
          const auto threads0 = thread_cpu();
          double core0 = core_cpu(), web0 = web_cpu(webs);
          auto t0 = Clock::now();
          progress("idle window: %d s", static_cast<int>(kIdleWindow.count()));
          std::this_thread::sleep_for(kIdleWindow);
          double core = core_cpu() - core0, web = web_cpu(webs) - web0, secs = seconds_since(t0);
          progress("idle window over");
          // Where the program's idle time went, by thread (this one is the benchmark's).
          json by_thread = json::object();
          for (const auto& [tid, now] : thread_cpu()) {
            if (tid == static_cast<pid_t>(::gettid())) continue;
            auto before = threads0.find(tid);
            double spent = now.second - (before == threads0.end() ? 0.0 : before->second.second);
            if (spent >= 0.0001)
              by_thread[now.first + (tid == ::getpid() ? " (main)" : "") + " #" + std::to_string(tid)] =
                  std::round(spent * 1e5) / 100;
          }
          report["idle_core_ms_by_thread"] = by_thread;
          auto tabs = host::call_js(h, "return document.querySelectorAll('.terminals-area .tab').length;");
          if (tabs.ok) report["idle_page_terminal_tabs"] = tabs.value;
          auto focus = host::call_js(h, "return document.hasFocus();");
          if (focus.ok) report["idle_window_focused"] = focus.value;
          // A focused text field keeps a caret, which the engine may blink.
          auto active =
              host::call_js(h, "const a = document.activeElement; return a ? a.tagName + '.' + a.className : null;");
          if (active.ok) report["idle_active_element"] = active.value;
          // What could repaint meanwhile: running animations (a busy agent
          // session's pulse in the notch strip, from sessions on this machine).
          auto anim = host::call_js(
              h, "return document.getAnimations().filter(a => a.playState === 'running').map(a => a.animationName);");
          if (anim.ok) report["idle_running_animations"] = anim.value;
          report["idle_window_s"] = secs;
          report["idle_10_terminals_cpu_percent"] = 100.0 * (core + web) / secs;
          report["idle_10_terminals_core_cpu_percent"] = 100.0 * core / secs;
          report["idle_10_terminals_web_cpu_percent"] = 100.0 * web / secs;
          auto calls = host::call_js(h, "return window.__benchCalls;");
          if (calls.ok) report["idle_page_requests_in_window"] = calls.value;
          auto frames = host::call_js(h, "return window.__benchFrames;");
          if (frames.ok) report["idle_page_frames_in_window"] = frames.value;
        }
      }
      std::printf("%s\n", report.dump(2).c_str());
      h.post_main([&h] { h.exit_now(0); });
    });
  };
  host::run(options);
  worker.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(nullptr);
  std::_Exit(failures ? 1 : 0);
}
