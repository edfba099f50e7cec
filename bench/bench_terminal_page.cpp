// The terminal as the user sees it, through the real program and its page (under
// Xvfb with a window manager when there is no display), each figure next to a
// baseline from the same run (medians of rounds, each ratio the median of the
// rounds' ratios to their own baselines):
// - channel: `cat` of a 200 MB file in a terminal to a page channel that
//   acknowledges what it gets, against `script -q -c cat` (and a plain pty drain);
// - shown: the same `cat` in the page's own terminal view until the end marker is
//   on screen, against tmux showing it, with CPU-seconds per 100 MB (program plus
//   web process against tmux's server and client);
// - latency (or echo): a key event into the shown view, through xterm.js's own
//   key handling, to the frame that draws its echo, quiet and beside 19 hidden
//   terminals each printing `yes | pv -qL 200k`, against tmux driven through a
//   pty beside 19 windows printing alike; and one command round trip (`pty_list`);
// - frames: a 50 MB `cat` shown in its own view, bytes and drawn frames per
//   second until its end is drawn, alone and beside the 19 printing terminals
//   (and the web process's memory there against its quiet figure);
// - find: the project search as the user types (`fs_find` on 48,000 files, all
//   of them in the index), against `fd` and `fzf --filter` on the same tree;
// - replay: the page reloaded beside a terminal whose 256 KiB replay ring is
//   full, from its attach to the frame that draws the last bytes;
// - memory: resident and proportional set sizes of the program and its web
//   process with 1, 10 and 50 idle terminals;
// - startup: a fresh program to its first terminal's prompt drawn, against
//   `xterm -e bash` on the same display;
// - idle: 10 terminal views open, the last one focused, the window unfocused:
//   CPU of the program and of its web process over 30 s (the kernel's nanosecond
//   clocks: /proc ticks of 10 ms are too coarse for an idle program).
// The benchmark's keys are key events into the view, as a user types, never
// `pty_write` calls from a script: the page gives a typed key's echo priority
// over other terminals' output, and a script's writes took that priority too.
// Page times are finer than the page clock's millisecond steps (see kFineClock).
// VELMOR_BENCH_ONLY picks groups of figures (see wanted()); a summary of every
// figure with its baseline and its target follows the JSON report. Exits
// non-zero only when a measurement fails, not when a figure misses its target.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "bench/support/process_memory.h"
#include "bench/support/timed_run.h"
#include "fakes/xvfb.h"
#include "host/gtk_host.h"
#include "host/js_eval.h"
#include "platform/pty.h"
#include "workspace/terminal/terminal_output.h"
// Xlib's macros (None, Status, True) last.
#include "bench/support/xterm_prompt.h"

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
// to come back; `hidden_windows` windows behind the shown one run `window_cmd`
// meanwhile. Each letter is wiped (Ctrl-U) before the next, `gap_ms` later the
// next one comes, and consecutive letters differ, so a redraw of an earlier one
// is never taken for the echo. The letters avoid those that end tmux's own escape sequences and
// `yes`'s output. The times of every letter, none when one did not come back.
std::optional<std::vector<double>> tmux_echo(const std::string& dir, const std::string& name, int n, int hidden_windows,
                                             const std::string& window_cmd, int gap_ms) {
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
  for (int i = 0; i < hidden_windows; ++i) {
    std::string window = "tmux -S '" + sock + "' new-window -d \"" + window_cmd + "\"";
    if (std::system(window.c_str()) != 0) return std::nullopt;
  }
  read_for(hidden_windows ? 1500 : 500, 0);
  static const char kLetters[] = "abcdefgijknopsuvwxz";
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    char c = kLetters[i % (sizeof kLetters - 1)];
    auto t0 = Clock::now();
    if (!(*writer)->write_all(std::string_view(&c, 1))) break;
    if (!read_for(2000, c)) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    (void)(*writer)->write_all("\x15");
    read_for(gap_ms, 0);
  }
  std::system(("tmux -S '" + sock + "' kill-server").c_str());
  (void)(*child)->kill();
  (void)(*child)->wait();
  if (static_cast<int>(ms.size()) < n) return std::nullopt;
  return ms;
}

// VELMOR_BENCH_ONLY=channel,shown,latency,frames,find,replay,memory,startup,idle
// (any of them; "echo" is another name for "latency") takes those groups of
// figures alone, so that a run of one is quick. VELMOR_BENCH_ROUNDS sets the
// rounds of each median (5).
bool wanted(const char* group) {
  const char* only_env = std::getenv("VELMOR_BENCH_ONLY");
  std::string only = only_env ? only_env : "";
  if (only.empty()) return true;
  only = "," + only + ",";
  auto has = [&](const std::string& g) { return only.find("," + g + ",") != std::string::npos; };
  return has(group) || (std::string(group) == "latency" && has("echo"));
}

int rounds() {
  const char* env = std::getenv("VELMOR_BENCH_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : kRounds;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The page's side of the figures taken through its terminal views: the user's
// own gestures (a click on "new terminal", keys into the shown view) and what
// the shown view draws. The DOM renderer rewrites the rows of a drawn frame, so
// a change of the shown rows is a frame drawn; a view drawn by the GPU has no
// rows to watch, and a figure that needs them fails naming the renderer.
const char* const kPageHelpers = R"JS(
  const V = window.__VELMOR__;
  const sleep = (ms) => new Promise(r => setTimeout(r, ms));
  const until = async (cond, ms, every = 20) => {
    for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await sleep(every);
    return cond();
  };
  const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };
  const stats = (a) => ({p50_ms: pct(a, 0.5), p99_ms: pct(a, 0.99), n: a.length});
  const shownPane = () => document.querySelector(".term-pane.shown");
  const shownRows = () => shownPane()?.querySelector(".xterm-rows") ?? null;
  const shownText = () => shownRows()?.textContent ?? "";
  // A terminal opened as the user opens one (it becomes the shown view); its id.
  const openTerminal = async () => {
    await until(() => document.querySelector("#workspace")?.hidden === false, 15000);
    const before = new Set((await V.invoke("pty_list")).map(t => t.id));
    document.querySelector("#new-terminal").click();
    let id = null;
    await until(async () => {
      const n = (await V.invoke("pty_list")).find(t => !before.has(t.id));
      if (n) id = n.id;
      return id !== null;
    }, 15000, 50);
    return id;
  };
  // The shown view's prompt is drawn and has settled.
  const settled = async (quietMs = 300) => {
    let seen = "", since = performance.now();
    return until(() => {
      const now = shownText();
      if (now !== seen) { seen = now; since = performance.now(); }
      return seen.trim() !== "" && performance.now() - since > quietMs;
    }, 15000);
  };
  // One key as the keyboard gives it, into the shown view's text field, where
  // xterm.js's own key handling makes it input (the keyboard's key codes: an
  // upper-case letter comes through keypress, as xterm.js takes it).
  const NAMED = {"\r": ["Enter", 13], "\x7f": ["Backspace", 8]};
  const pressKey = (ch) => {
    const field = shownPane()?.querySelector("textarea");
    if (!field) return false;
    if (document.activeElement !== field) field.focus();
    const upper = ch >= "A" && ch <= "Z";
    const [key, code] = NAMED[ch] ??
      [ch, /[a-z]/.test(ch) ? ch.toUpperCase().charCodeAt(0) : /[0-9A-Z]/.test(ch) ? ch.charCodeAt(0) : 186];
    const send = (type, charCode) => {
      const ev = new KeyboardEvent(type, {key, shiftKey: upper, bubbles: true, cancelable: true, composed: true});
      Object.defineProperty(ev, "keyCode", {get: () => (type === "keypress" ? charCode : code)});
      Object.defineProperty(ev, "which", {get: () => (type === "keypress" ? charCode : code)});
      Object.defineProperty(ev, "charCode", {get: () => (type === "keypress" ? charCode : 0)});
      return field.dispatchEvent(ev);
    };
    if (send("keydown") && upper) send("keypress", ch.charCodeAt(0));
    send("keyup");
    return true;
  };
  const typeText = async (text) => { for (const ch of text) { if (!pressKey(ch)) return false; await sleep(2); } return true; };
  // Every terminal tab closed as the user closes one, and the core's terminals gone.
  const closeAllTabs = async () => {
    for (let b, n = 0; (b = document.querySelector(".terminals-area .tab .tab-close")) && n < 500; n++) { b.click(); await sleep(20); }
    return until(async () => (await V.invoke("pty_list")).length === 0, 20000, 100);
  };
  const renderer = () => (shownRows() ? "dom" : "webgl");
)JS";

// Rounds of keys into the shown view, each to the frame that draws its echo:
// "x" and Backspace in turn, so each echo changes the rows. Returns the
// milliseconds of each key, round by round.
const char* const kEchoRounds = R"JS(
  const echoRound = async (n, gapMs) => {
    const rows = shownRows();
    if (!rows) return {error: "no rows to watch (renderer " + renderer() + ")"};
    let waiting = null, before = "";
    const watch = new MutationObserver(() => {
      if (waiting && rows.textContent !== before) { const w = waiting; waiting = null; w(fineNow()); }
    });
    watch.observe(rows, {childList: true, subtree: true, characterData: true});
    const times = [];
    try {
      for (let i = 0; i < n; i++) {
        before = rows.textContent;
        const drawn = new Promise(r => (waiting = r));
        const t0 = edgeNow();
        pressKey(i % 2 ? "\x7f" : "x");
        const t = await Promise.race([drawn, sleep(5000).then(() => null)]);
        if (t === null) return {error: "echo not drawn", key: i};
        times.push(t - t0);
        await sleep(gapMs);
      }
    } finally {
      watch.disconnect();
    }
    return times;
  };
  const out = [];
  for (let r = 0; r < ROUNDS; r++) {
    const times = await echoRound(KEYS, GAP_MS);
    if (!Array.isArray(times)) return times;
    out.push(times);
  }
  return {rounds: out, renderer: renderer()};
)JS";

// A flood in the shown view: `cat` of a file until its end marker is drawn,
// counting the frames drawn meanwhile (from the Enter that starts it).
const char* const kFloodFrames = R"JS(
  const rows = shownRows();
  if (!rows) return {error: "no rows to watch (renderer " + renderer() + ")"};
  await settled();
  if (!(await typeText(COMMAND))) return {error: "no view to type into"};
  let frames = 0, counting = false, drawnAt = 0, done;
  const finished = new Promise(r => (done = r));
  const watch = new MutationObserver(() => {
    if (!counting) return;
    frames++;
    if (!drawnAt && rows.textContent.includes(MARKER)) { drawnAt = performance.now(); done(); }
  });
  watch.observe(rows, {childList: true, subtree: true, characterData: true});
  counting = true;
  const t0 = performance.now();
  pressKey("\r");
  const late = await Promise.race([finished, sleep(180000).then(() => "late")]);
  watch.disconnect();
  const secs = ((drawnAt || performance.now()) - t0) / 1000;
  if (late === "late") return {error: "end marker not drawn", frames, seconds: secs};
  return {seconds: secs, frames};
)JS";

// Put in the page before its own scripts run (a reload or the program's start).
void add_document_start_script(host::GtkHost& h, const std::string& js) {
  std::promise<void> added;
  auto add = [&] {
    auto* manager = webkit_web_view_get_user_content_manager(h.view());
    auto* script = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    added.set_value();
  };
  if (h.on_main_thread()) {
    add();
    return;
  }
  h.post_main(add);
  added.get_future().wait();
}

void remove_document_start_scripts(host::GtkHost& h) {
  std::promise<void> removed;
  h.post_main([&] {
    webkit_user_content_manager_remove_all_scripts(webkit_web_view_get_user_content_manager(h.view()));
    removed.set_value();
  });
  removed.get_future().wait();
}

// From the program's start: clicks "new terminal" as soon as the workspace is
// there, and notes (wall clock) when the shown view first draws text: the prompt.
const char* const kStartupWatch = R"JS(
  (() => {
    const s = (window.__benchStart = {});
    const look = () => {
      if (!s.clickedAt) {
        const ws = document.querySelector("#workspace"), button = document.querySelector("#new-terminal");
        if (ws && !ws.hidden && button) { s.clickedAt = Date.now(); button.click(); }
      }
      if (s.clickedAt && !s.promptAt) {
        const rows = document.querySelector(".term-pane.shown .xterm-rows");
        if (rows && rows.textContent.trim() !== "") {
          s.promptAt = Date.now();
          s.prompt = rows.textContent.trim().slice(0, 80);
          watch.disconnect();
        }
      }
    };
    const watch = new MutationObserver(look);
    watch.observe(document, {subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["hidden"]});
  })();
)JS";

const char* const kStartupChild = "--startup-child";

// The program started afresh (this benchmark run again with kStartupChild):
// writes to descriptor 3 what kStartupWatch saw, then exits.
int startup_child() {
  host::RunOptions options;
  options.after_setup = [](host::GtkHost& h) { add_document_start_script(h, kStartupWatch); };
  std::thread worker;
  options.on_page_loaded = [&](host::GtkHost& h) {
    worker = std::thread([&h] {
      auto r = host::call_js(h, R"(
        for (const end = Date.now() + 20000; !window.__benchStart?.promptAt && Date.now() < end;)
          await new Promise(r => setTimeout(r, 10));
        return window.__benchStart ?? {};
      )",
                             25000);
      const std::string text = r.ok ? r.value.dump() : json{{"error", r.error}}.dump();
      (void)!::write(3, text.data(), text.size());
      ::close(3);
      h.post_main([&h] { h.exit_now(0); });
    });
  };
  const int rc = host::run(options);
  if (worker.joinable()) worker.join();
  std::fflush(nullptr);
  std::_Exit(rc);
}

// Seconds from the fork of a fresh program to its first terminal's prompt drawn
// (with its own data and config folders under `dir`); -1 on failure.
double program_start_seconds(const std::string& dir, json& detail) {
  const std::string home =
      dir + "/start-" + std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  std::filesystem::create_directories(home);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const double t0 = wall_ms();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 3);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::execl("/proc/self/exe", "bench_terminal_page", kStartupChild, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  detail = json::parse(text, nullptr, false);
  if (detail.is_discarded() || !detail.contains("promptAt")) return -1;
  return (detail["promptAt"].get<double>() - t0) / 1000.0;
}

// What this program and its web process hold: resident and proportional sizes.
json memory_now() {
  json out = json::object();
  if (auto m = bench::process_memory(::getpid())) out["program"] = {{"rss_kib", m->rss_kib}, {"pss_kib", m->pss_kib}};
  for (pid_t p : web_pids()) {
    auto m = bench::process_memory(p);
    if (!m) continue;
    const std::string name = process_name(p) == "WebKitWebProces" ? "web" : process_name(p);
    out[name] = {{"rss_kib", m->rss_kib}, {"pss_kib", m->pss_kib}};
  }
  return out;
}

uint64_t pss_of(const json& memory, const char* who) {
  return memory.contains(who) ? memory[who]["pss_kib"].get<uint64_t>() : 0;
}

json pooled(const std::vector<std::vector<double>>& rounds_ms) {
  std::vector<double> all, p99s;
  for (const auto& r : rounds_ms) {
    all.insert(all.end(), r.begin(), r.end());
    p99s.push_back(percentiles(r).p99_ms);
  }
  auto p = percentiles(all);
  return {{"p50_ms", p.p50_ms}, {"p99_ms", p.p99_ms}, {"median_round_p99_ms", median(p99s)}, {"n", all.size()}};
}

std::string fmt_number(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

// Each figure beside its baseline and its target, for a reader (the JSON above
// it holds them all).
void print_summary(const json& r) {
  auto num = [&](const json& j, const char* a, const char* b = nullptr) -> double {
    if (!j.contains(a)) return NAN;
    const json& x = j[a];
    if (!b) return x.is_number() ? x.get<double>() : NAN;
    return x.contains(b) && x[b].is_number() ? x[b].get<double>() : NAN;
  };
  std::printf("\n== what the user sees (figure | baseline | target)\n");
  auto line = [](const char* what, double v, const char* unit, const char* base, double b, const char* target) {
    auto cell = [](double x) { return std::isnan(x) ? std::string("-") : fmt_number(x); };
    std::printf("%-46s %10s %-5s | %-22s %10s | %s\n", what, cell(v).c_str(), unit, base, cell(b).c_str(), target);
  };
  if (r.contains("echo_quiet")) {
    line("echo p50 quiet (key event to drawn)", num(r, "echo_quiet", "p50_ms"), "ms", "tmux p50",
         num(r, "echo_quiet_tmux", "p50_ms"), "");
    line("echo p99 quiet", num(r, "echo_quiet", "p99_ms"), "ms", "tmux p99", num(r, "echo_quiet_tmux", "p99_ms"),
         "< 30 ms, <= 2x tmux");
  }
  if (r.contains("echo_beside_19_printing")) {
    line("echo p50 beside 19 printing hidden", num(r, "echo_beside_19_printing", "p50_ms"), "ms",
         "tmux p50, 19 windows", num(r, "echo_beside_19_printing_tmux", "p50_ms"), "");
    line("echo p99 beside 19 printing hidden", num(r, "echo_beside_19_printing", "p99_ms"), "ms",
         "tmux p99, 19 windows", num(r, "echo_beside_19_printing_tmux", "p99_ms"), "< 50 ms, <= 2x tmux");
  }
  if (r.contains("pty_list")) line("pty_list round trip p99", num(r, "pty_list", "p99_ms"), "ms", "", NAN, "");
  if (r.contains("throughput_channel"))
    line("cat 200 MB to a page channel", num(r, "throughput_channel", "page_MBps"), "MB/s", "script",
         num(r, "throughput_channel", "script_MBps"), "");
  if (r.contains("throughput_shown"))
    line("cat 200 MB shown until drawn", num(r, "throughput_shown", "page_MBps"), "MB/s", "tmux",
         num(r, "throughput_shown", "tmux_MBps"), "");
  if (r.contains("flood_frames")) {
    const json& f = r["flood_frames"];
    line("shown flood alone: bytes", num(f, "alone_MBps"), "MB/s", "", NAN, "");
    line("shown flood alone: frames", num(f, "alone_frames_per_s"), "fps", "", NAN, ">= 10 frames/s");
    line("shown flood beside 19 printing: bytes", num(f, "beside_MBps"), "MB/s", "alone", num(f, "alone_MBps"),
         ">= 1/3 of alone");
    line("shown flood beside 19 printing: frames", num(f, "beside_frames_per_s"), "fps", "alone",
         num(f, "alone_frames_per_s"), ">= 10 frames/s");
    line("  beside / alone (median of rounds)", num(f, "beside_to_alone"), "x", "", NAN, ">= 0.33");
  }
  if (r.contains("web_memory_beside_printing")) {
    const json& m = r["web_memory_beside_printing"];
    line("web process PSS beside 19 printing", num(m, "beside_pss_kib") / 1024, "MiB", "quiet",
         num(m, "quiet_pss_kib") / 1024, "<= 1.5x quiet");
  }
  if (r.contains("replay_256k")) {
    line("replay 256 KiB: attach to last byte drawn", num(r["replay_256k"], "attach_to_drawn_ms"), "ms", "", NAN,
         "< 500 ms");
    line("  (from the page's start)", num(r["replay_256k"], "page_start_to_drawn_ms"), "ms", "", NAN, "");
  }
  if (r.contains("memory")) {
    const json& m = r["memory"];
    for (const char* n : {"1", "10", "50"})
      if (m.contains(n)) {
        std::printf("%-46s program rss %7.1f pss %7.1f MiB | web rss %7.1f pss %7.1f MiB\n",
                    (std::string("memory, ") + n + " idle terminals").c_str(), num(m[n], "program", "rss_kib") / 1024,
                    num(m[n], "program", "pss_kib") / 1024, num(m[n], "web", "rss_kib") / 1024,
                    num(m[n], "web", "pss_kib") / 1024);
      }
    line("program memory per idle terminal (PSS)", num(m, "program_kib_per_terminal") / 1024, "MiB",
         "replay ring capacity", num(m, "replay_capacity_kib") / 1024, "< 1 MiB beyond its replay buffer");
    line("web memory per idle terminal (PSS)", num(m, "web_kib_per_terminal") / 1024, "MiB", "", NAN, "");
  }
  if (r.contains("startup")) {
    line("start to drawn prompt", num(r["startup"], "program_s"), "s", "xterm -e bash", num(r["startup"], "xterm_s"),
         "<= 1 s");
    line("  start to workspace (new terminal clicked)", num(r["startup"], "program_workspace_s"), "s", "", NAN, "");
  }
  if (r.contains("fs_find_as_you_type")) {
    line("fs_find as you type p50", num(r, "fs_find_as_you_type", "p50_ms"), "ms", "fd p50",
         num(r, "fd_as_you_type", "p50_ms"), "");
    line("fs_find as you type p99", num(r, "fs_find_as_you_type", "p99_ms"), "ms", "fd p99",
         num(r, "fd_as_you_type", "p99_ms"), "");
    line("", NAN, "", "fzf --filter p50", num(r, "fzf_filter_as_you_type", "p50_ms"), "");
    line("", NAN, "", "fzf --filter p99", num(r, "fzf_filter_as_you_type", "p99_ms"), "");
    std::printf("%-46s %10s\n", "  fs_find truncated", r.value("fs_find_truncated", true) ? "yes" : "no");
  }
  if (r.contains("idle_10_terminals_cpu_percent"))
    line("idle, 10 views, window unfocused: CPU", num(r, "idle_10_terminals_cpu_percent"), "%", "", NAN, "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kStartupChild) == 0) return startup_child();
  if (!fakes::ensure_display()) return 1;
  if (!fakes::ensure_window_manager()) {
    std::fprintf(stderr, "bench_terminal_page: no window manager could be started on the display (openbox)\n");
    return 1;
  }
  char tmpl[] = "/tmp/velmor-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  // 200 MB of 100-byte lines (and 50 MB for the counted frames, 400 kB of
  // numbered lines for the replay).
  std::string line;
  for (int i = 0; i < 99; ++i) line += static_cast<char>('a' + i % 26);
  line += '\n';
  std::string block;
  for (int i = 0; i < 10000; ++i) block += line;
  auto write_mb = [&](const std::string& path, int mb) {
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < mb; ++i) f << block;
  };
  const std::string file = dir + "/200mb.txt";
  if (wanted("channel") || wanted("shown")) write_mb(file, 200);
  const double file_mb = 200.0;
  const std::string flood_file = dir + "/50mb.txt";
  const double flood_mb = 50.0;
  if (wanted("frames")) write_mb(flood_file, 50);
  const std::string replay_file = dir + "/replay.txt";
  {
    std::ofstream f(replay_file, std::ios::binary);
    for (int i = 0; i < 4000; ++i)
      f << "line " << i << ' ' << line.substr(0, 99 - 6 - std::to_string(i).size()) << '\n';
  }
  const std::string replay_cmd = "cat " + replay_file + "; echo velmor-bench-''replay\r";
  // The hidden terminals' load: `yes | pv -qL 200k` while the control file is there.
  const std::string go_file = dir + "/go";
  const std::string printer = dir + "/printer.sh";
  {
    std::ofstream f(printer);
    f << "while :; do\n"
         "  if [ -e \"$1\" ]; then\n"
         "    yes | pv -qL 200k & p=$!\n"
         "    while [ -e \"$1\" ]; do sleep 0.1; done\n"
         "    kill $p\n"
         "  else sleep 0.1; fi\n"
         "done\n";
  }
  const std::string printer_cmd = "sh " + printer + " " + go_file;
  // The project searched as the user types: 4 packages x 12 modules x 20
  // components, 50 files each (48,000 files, under the index's 60,000
  // entries with their folders), named like a front-end's sources; and its
  // list of files for fzf.
  const std::string project = dir + "/project";
  const std::string project_list = dir + "/project.list";
  int project_files = 0;
  if (wanted("find")) {
    static const char* kStems[] = {"index",  "main",    "button", "dialog",     "use_state", "router", "store",
                                   "config", "helpers", "types",  "api_client", "theme",     "layout"};
    static const char* kExts[] = {".ts", ".tsx", ".css", ".md", ".json"};
    std::ofstream list(project_list);
    for (int p = 0; p < 4; ++p)
      for (int m = 0; m < 12; ++m)
        for (int c = 0; c < 20; ++c) {
          const std::string rel = "packages/pkg" + std::to_string(p) + "/src/module_" + std::to_string(m) +
                                  "/component_" + std::to_string(c);
          std::filesystem::create_directories(project + "/" + rel);
          for (int f = 0; f < 50; ++f, ++project_files) {
            const std::string name =
                rel + "/" + kStems[project_files % 13] + "_" + std::to_string(f) + kExts[(project_files / 13) % 5];
            std::ofstream(project + "/" + name);
            list << name << '\n';
          }
        }
  }

  // Start-up, before this process shows its own window: a fresh program to its
  // first terminal's prompt drawn, against `xterm -e bash`, round by round.
  int failures = 0;
  json report;
  if (wanted("startup")) {
    std::vector<double> prog, xt, workspace;
    for (int round = 0; round < rounds(); ++round) {
      json detail;
      const double p = program_start_seconds(dir, detail);
      const double x = bench::xterm_prompt_seconds("velmor-bench-xterm");
      progress("start-up round %d: program %.3f s (%s), xterm %.3f s", round, p, detail.dump().c_str(), x);
      if (p < 0 || x < 0) {
        report["failures"].push_back("start-up: " + detail.dump() + (x < 0 ? " (xterm drew no prompt)" : ""));
        ++failures;
        break;
      }
      prog.push_back(p);
      xt.push_back(x);
      workspace.push_back(p - (detail["promptAt"].get<double>() - detail["clickedAt"].get<double>()) / 1000.0);
    }
    if (!prog.empty())
      report["startup"] = {{"program_s", median(prog)},
                           {"program_workspace_s", median(workspace)},
                           {"xterm_s", median(xt)},
                           {"ratio_to_xterm", median_ratio(prog, xt)}};
  }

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
      const std::string helpers = std::string(kFineClock) + kPageHelpers;
      const std::string cat_cmd = "cat " + file + "; echo __VELMOR_BENCH_''END__\r";
      // (a) to a channel that acknowledges, against a plain pty drain.
      std::vector<double> page_s, drain_s, script_s;
      for (int round = 0; wanted("channel") && round < rounds(); ++round) {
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
      for (int round = 0; wanted("shown") && round < rounds(); ++round) {
        const std::string shown_marker = std::string(kMarker) + std::to_string(round);
        const std::string shown_cmd = "cat " + file + "; echo __VELMOR_BENCH_''END__" + std::to_string(round);
        const double cpu0 = program_cpu();
        const double core0 = core_cpu();
        auto r = host::call_js(h,
                               helpers + "const COMMAND = " + json(shown_cmd).dump() +
                                   ", MARKER = " + json(shown_marker).dump() + ";\n" + R"JS(
          const id = await openTerminal();
          if (id === null) return {error: "no terminal"};
          // The command is typed once the prompt is there and settled, and the
          // time runs from its Enter. What the views show is the DOM renderer's
          // text (a GPU-drawn screen has none to read); the marker names its
          // round, so an older screen never matches.
          if (!(await settled())) return {error: "no prompt"};
          if (!(await typeText(COMMAND))) return {error: "no view to type into"};
          const text = () => [...document.querySelectorAll(".xterm-rows")].map(e => e.textContent).join("\n");
          const t0 = performance.now();
          pressKey("\r");
          const ok = await until(() => text().includes(MARKER), 180000, 5);
          // In the buffer; on screen once the next frames are drawn.
          await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
          const secs = (performance.now() - t0) / 1000;
          return ok ? {seconds: secs, renderer: renderer(), id} : {error: "end marker not shown"};
        )JS",
                               700000);
        double cpu = program_cpu() - cpu0;
        const double core = core_cpu() - core0;
        progress("shown round %d cpu: program %.2f s, web processes %.2f s", round, core, cpu - core);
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

      const int n_rounds = rounds();
      // 19 hidden terminals that print while a control file is there (each
      // `yes | pv -qL 200k`: 200 kB/s, 3.8 MB/s together), opened and typed into
      // as a user does, and a 20th one, shown, where the figures are taken.
      const bool with_printers = wanted("latency") || wanted("frames");
      bool printers_ready = false;
      auto printing = [&](bool on) {
        if (on)
          std::ofstream(go_file).put('\n');
        else
          std::filesystem::remove(go_file);
        // Every printer looks for the file every 0.1 s; then the loads are steady.
        std::this_thread::sleep_for(std::chrono::milliseconds(on ? 1500 : 800));
      };
      json web_quiet = json::object();
      uint64_t web_beside_pss = 0;
      auto note_web_beside = [&] { web_beside_pss = std::max(web_beside_pss, pss_of(memory_now(), "web")); };
      if (with_printers) {
        auto r = host::call_js(h,
                               helpers + R"(
          const command = )" + json(printer_cmd).dump() +
                                   R"(;
          const printers = [];
          for (let i = 0; i < 19; i++) {
            const id = await openTerminal();
            if (id === null) return {error: "no printer terminal"};
            if (!(await settled())) return {error: "no prompt in printer terminal"};
            await typeText(command + "\r");
            printers.push(id);
          }
          const work = await openTerminal();
          if (work === null || !(await settled())) return {error: "no shown terminal"};
          return {printers, work, renderer: renderer()};
        )",
                               240000);
        if (!r.ok || r.value.contains("error")) {
          report["failures"].push_back("printers: " + (r.ok ? r.value.dump() : r.error));
          ++failures;
        } else {
          printers_ready = true;
          report["renderer"] = r.value["renderer"];
          std::this_thread::sleep_for(std::chrono::seconds(2));
          web_quiet = memory_now();
          progress("19 printing terminals ready, quiet memory %s", web_quiet.dump().c_str());
        }
      }

      // Keystroke to echo: a key into the shown view to the frame that draws its
      // echo, quiet and beside the 19 printing hidden terminals, against tmux.
      constexpr int kEchoKeys = 100;
      constexpr int kEchoGapMs = 30;
      auto echo_rounds = [&](const char* what) -> std::optional<std::vector<std::vector<double>>> {
        auto r = host::call_js(h,
                               helpers + "const ROUNDS = " + std::to_string(n_rounds) +
                                   ", KEYS = " + std::to_string(kEchoKeys) +
                                   ", GAP_MS = " + std::to_string(kEchoGapMs) + ";\n" + kEchoRounds,
                               600000);
        if (!r.ok || r.value.contains("error")) {
          report["failures"].push_back(std::string("echo ") + what + ": " + (r.ok ? r.value.dump() : r.error));
          ++failures;
          return std::nullopt;
        }
        return r.value["rounds"].get<std::vector<std::vector<double>>>();
      };
      if (wanted("latency") && printers_ready) {
        if (auto quiet = echo_rounds("quiet")) {
          report["echo_quiet"] = pooled(*quiet);
          progress("echo quiet: %s", report["echo_quiet"].dump().c_str());
        }
        printing(true);
        if (auto beside = echo_rounds("beside 19 printing")) {
          report["echo_beside_19_printing"] = pooled(*beside);
          progress("echo beside 19 printing: %s", report["echo_beside_19_printing"].dump().c_str());
        }
        note_web_beside();
        printing(false);
        // The same keys through tmux, quiet and beside 19 windows printing alike.
        std::vector<std::vector<double>> tq, tb;
        for (int round = 0; round < n_rounds; ++round) {
          auto q = tmux_echo(dir, "tmux-echo", kEchoKeys, 0, "", kEchoGapMs);
          auto b = tmux_echo(dir, "tmux-echo-19", kEchoKeys, 19, "yes | pv -qL 200k", kEchoGapMs);
          if (!q || !b) {
            report["failures"].push_back("tmux echo baseline");
            ++failures;
            break;
          }
          tq.push_back(*q);
          tb.push_back(*b);
        }
        if (!tq.empty()) {
          report["echo_quiet_tmux"] = pooled(tq);
          report["echo_beside_19_printing_tmux"] = pooled(tb);
        }
        // One command round trip.
        auto rt = host::call_js(h, helpers + R"(
          const rt = [];
          for (let i = 0; i < 1000; i++) { const t = edgeNow(); await V.invoke("pty_list"); rt.push(fineNow() - t); }
          return {pty_list: stats(rt), clock: {step_ms: tick, spins_per_ms: Math.round(spinsPerMs)}};
        )",
                                60000);
        if (rt.ok && !rt.value.contains("error"))
          report.update(rt.value);
        else {
          report["failures"].push_back("pty_list: " + (rt.ok ? rt.value.dump() : rt.error));
          ++failures;
        }
      }

      // A flood shown in the view it runs in, alone and beside the 19 printing
      // hidden terminals: bytes and frames per second until its end is drawn.
      if (wanted("frames") && printers_ready) {
        std::vector<double> alone_s, alone_fps, beside_s, beside_fps;
        int marker_no = 0;
        auto flood = [&](std::vector<double>& secs, std::vector<double>& fps, const char* what) {
          const std::string marker = "velmor-bench-drawn-" + std::to_string(++marker_no);
          const std::string command = "cat " + flood_file + "; echo velmor-bench-''drawn-" + std::to_string(marker_no);
          auto r = host::call_js(h,
                                 helpers + "const COMMAND = " + json(command).dump() +
                                     ", MARKER = " + json(marker).dump() + ";\n" + kFloodFrames,
                                 240000);
          if (!r.ok || r.value.contains("error")) {
            report["failures"].push_back(std::string("flood ") + what + ": " + (r.ok ? r.value.dump() : r.error));
            ++failures;
            return false;
          }
          const double s = r.value["seconds"].get<double>();
          secs.push_back(s);
          fps.push_back(r.value["frames"].get<double>() / s);
          progress("flood %s: %.2f s, %.0f frames", what, s, r.value["frames"].get<double>());
          return true;
        };
        for (int round = 0; round < n_rounds; ++round) {
          if (!flood(alone_s, alone_fps, "alone")) break;
          printing(true);
          const bool ok = flood(beside_s, beside_fps, "beside 19 printing");
          note_web_beside();
          printing(false);
          if (!ok) break;
        }
        if (!alone_s.empty() && !beside_s.empty())
          report["flood_frames"] = {{"file_MB", flood_mb},
                                    {"alone_MBps", flood_mb / median(alone_s)},
                                    {"alone_frames_per_s", median(alone_fps)},
                                    {"beside_MBps", flood_mb / median(beside_s)},
                                    {"beside_frames_per_s", median(beside_fps)},
                                    {"beside_to_alone", median_ratio(alone_s, beside_s)}};
      }
      if (printers_ready && web_beside_pss) {
        const uint64_t quiet = pss_of(web_quiet, "web");
        report["web_memory_beside_printing"] = {{"quiet_pss_kib", quiet},
                                                {"beside_pss_kib", web_beside_pss},
                                                {"ratio", quiet ? double(web_beside_pss) / double(quiet) : 0.0}};
      }
      if (with_printers) {
        auto closed = host::call_js(h, helpers + "return await closeAllTabs();", 60000);
        if (!closed.ok || closed.value != true)
          progress("terminals left open: %s", closed.ok ? closed.value.dump().c_str() : closed.error.c_str());
      }

      // The project search as the user types, on a tree the index holds whole,
      // against fd walking it and fzf filtering its list for each query.
      if (wanted("find")) {
        const std::vector<std::string> typed = {
            "b",          "bu",  "but", "butt", "butto", "button",   "button_",     "button_1",    "button_12",
            "button_12.", "c",   "co",  "com",  "comp",  "compo",    "component",   "component_1", "m",
            "mo",         "mod", "st",  "sto",  "store", "store.ts", "pkg3/src/mod"};
        auto r = host::call_js(h,
                               helpers + R"(
          const root = )" + json(project).dump() +
                                   R"(, typed = )" + json(typed).dump() + R"(;
          const first = await V.invoke("fs_find", {root, query: "", limit: 50});
          let truncated = !!first.truncated;
          const ft = [];
          for (let r = 0; r < 20; r++)
            for (const query of typed) {
              const t = edgeNow();
              const got = await V.invoke("fs_find", {root, query, limit: 50});
              ft.push(fineNow() - t);
              truncated = truncated || !!got.truncated;
            }
          return {fs_find_as_you_type: stats(ft), fs_find_truncated: truncated};
        )",
                               300000);
        if (!r.ok || r.value.contains("error")) {
          report["failures"].push_back("fs_find: " + (r.ok ? r.value.dump() : r.error));
          ++failures;
        } else {
          report.update(r.value);
          if (r.value["fs_find_truncated"] != false) {
            report["failures"].push_back("fs_find: the index did not hold the whole tree (truncated)");
            ++failures;
          }
        }
        std::vector<double> fd_ms, fzf_ms;
        bool baseline_ok = true;
        for (int round = 0; round < 4 && baseline_ok; ++round)
          for (const auto& q : typed) {
            std::vector<std::string> fd = {"fdfind", "--fixed-strings", "--ignore-case"};
            if (q.find('/') != std::string::npos) fd.push_back("--full-path");
            fd.push_back(q);
            fd.push_back(project);
            const double a = bench::timed_run_ms(fd);
            const double b = bench::timed_run_ms({"fzf", "--filter", q}, project_list);
            if (a < 0 || b < 0) {
              baseline_ok = false;
              break;
            }
            fd_ms.push_back(a);
            fzf_ms.push_back(b);
          }
        if (!baseline_ok) {
          report["failures"].push_back("fd / fzf baseline");
          ++failures;
        } else {
          auto f = percentiles(fd_ms), z = percentiles(fzf_ms);
          report["fd_as_you_type"] = {{"p50_ms", f.p50_ms}, {"p99_ms", f.p99_ms}, {"n", fd_ms.size()}};
          report["fzf_filter_as_you_type"] = {{"p50_ms", z.p50_ms}, {"p99_ms", z.p99_ms}, {"n", fzf_ms.size()}};
        }
        report["find_tree_files"] = project_files;
        progress("find: %s", r.ok ? r.value.dump().c_str() : r.error.c_str());
      }

      // Replay: the page reloaded beside a terminal whose replay ring is full
      // (256 KiB), from the page's attach to the frame that draws its last bytes.
      if (wanted("replay")) {
        auto r = host::call_js(h,
                               helpers + R"(
          await closeAllTabs();
          const id = await openTerminal();
          if (id === null || !(await settled())) return {error: "no terminal"};
          await typeText()" + json(replay_cmd).dump() +
                                   R"();
          const ok = await until(() => shownText().includes("velmor-bench-replay"), 60000);
          return ok ? {id} : {error: "replay output not drawn"};
        )",
                               120000);
        if (!r.ok || r.value.contains("error")) {
          report["failures"].push_back("replay setup: " + (r.ok ? r.value.dump() : r.error));
          ++failures;
        } else {
          add_document_start_script(h, R"(
            (() => {
              const s = (window.__benchReplay = {});
              const plain = window.fetch;
              window.fetch = function (url, init) {
                if (!s.attachAt && String(url).includes("pty_attach")) s.attachAt = performance.now();
                return plain.apply(this, arguments);
              };
              const watch = new MutationObserver((records) => {
                if (s.drawnAt || !records.some(m => (m.target.nodeType === 1 ? m.target : m.target.parentElement)?.closest(".xterm-rows"))) return;
                const rows = document.querySelector(".term-pane.shown .xterm-rows");
                if (rows && rows.textContent.includes("velmor-bench-replay")) { s.drawnAt = performance.now(); watch.disconnect(); }
              });
              watch.observe(document, {subtree: true, childList: true, characterData: true});
            })();
          )");
          std::vector<double> attach_ms, start_ms;
          for (int round = 0; round < n_rounds; ++round) {
            (void)host::call_js(h, "setTimeout(() => location.reload(), 20); return true;");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            auto got = host::call_js(h, R"(
              for (const end = Date.now() + 30000; !window.__benchReplay?.drawnAt && Date.now() < end;)
                await new Promise(r => setTimeout(r, 20));
              return window.__benchReplay ?? {};
            )",
                                     40000);
            if (!got.ok || !got.value.contains("drawnAt")) {
              report["failures"].push_back("replay: " + (got.ok ? got.value.dump() : got.error));
              ++failures;
              break;
            }
            const double drawn = got.value["drawnAt"].get<double>();
            start_ms.push_back(drawn);
            if (got.value.contains("attachAt")) attach_ms.push_back(drawn - got.value["attachAt"].get<double>());
            progress("replay round %d: %s", round, got.value.dump().c_str());
            std::this_thread::sleep_for(std::chrono::seconds(1));
          }
          remove_document_start_scripts(h);
          if (!start_ms.empty())
            report["replay_256k"] = {
                {"page_start_to_drawn_ms", median(start_ms)},
                {"attach_to_drawn_ms", attach_ms.empty() ? json(nullptr) : json(median(attach_ms))},
                {"replay_capacity_bytes", terminal::kReplayCapacity}};
          // The reloaded page's workspace first, then the terminal goes.
          (void)host::call_js(h, helpers + R"(
            await until(() => document.querySelector("#workspace")?.hidden === false, 15000);
            await sleep(1000);
            return await closeAllTabs();
          )",
                              60000);
        }
      }

      // Memory with 1, 10 and 50 idle terminals (each a tab and its view).
      if (wanted("memory")) {
        json mem = json::object();
        (void)host::call_js(h, helpers + "return await closeAllTabs();", 60000);
        for (int target : {1, 10, 50}) {
          auto r = host::call_js(h,
                                 helpers + R"(
            const want = )" + std::to_string(target) +
                                     R"(;
            while (document.querySelectorAll(".terminals-area .tab").length < want)
              if ((await openTerminal()) === null) return {error: "no terminal"};
            await settled();
            return (await V.invoke("pty_list")).length;
          )",
                                 300000);
          if (!r.ok || !r.value.is_number()) {
            report["failures"].push_back("memory: " + (r.ok ? r.value.dump() : r.error));
            ++failures;
            break;
          }
          // Settled: the new views drawn and the page's garbage collected on its timers.
          auto settle0 = Clock::now();
          std::this_thread::sleep_for(std::chrono::seconds(3));
          for (;;) {
            double before = program_cpu();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (program_cpu() - before < 0.05 || seconds_since(settle0) > 20) break;
          }
          mem[std::to_string(target)] = memory_now();
          mem[std::to_string(target)]["terminals"] = r.value;
          progress("memory with %d terminals: %s", target, mem[std::to_string(target)].dump().c_str());
        }
        if (mem.contains("1") && mem.contains("50")) {
          mem["program_kib_per_terminal"] =
              (double(pss_of(mem["50"], "program")) - double(pss_of(mem["1"], "program"))) / 49.0;
          mem["web_kib_per_terminal"] = (double(pss_of(mem["50"], "web")) - double(pss_of(mem["1"], "web"))) / 49.0;
          mem["replay_capacity_kib"] = terminal::kReplayCapacity / 1024;
        }
        report["memory"] = mem;
        (void)host::call_js(h, helpers + "return await closeAllTabs();", 120000);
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
      print_summary(report);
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
