// The terminal as a user works in it all day, with real keys and clicks (XTest)
// into the real page: the shell opened at the first start, emoji two cells
// wide, copy and paste through the desktop's clipboards (read and set with
// xclip), the context menu in the page's language, find far up the
// scrollback, tab titles and marks, and a saved terminal that comes back in
// the folder its shell was last in. Screenshots go under the build tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/shown_terminal.h"
#include "fakes/xvfb.h"
#include "platform/process/run_child.h"

// Last: Xlib defines macros (Bool, None) that clash with names above.
#include "e2e/desk.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
fs::path g_home;
}

// A home of its own (no start-up files of the user's: the shell's prompt sets
// no title), and a window manager to give the window the keyboard's focus.
void velmor::e2e::configure(host::RunOptions&) {
  char tmpl[] = "/tmp/velmor-daily-home-XXXXXX";
  g_home = ::mkdtemp(tmpl);
  ::setenv("HOME", g_home.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  fakes::ensure_window_manager();
}

namespace {

const char* kPrelude = R"(
  const V = window.__VELMOR__;
  const until = async (cond, ms = 15000) => {
    for (const end = Date.now() + ms; Date.now() < end; await new Promise(r => setTimeout(r, 50))) {
      const v = await cond();
      if (v) return v;
    }
    return null;
  };
  const $ = (s) => document.querySelector(s);
  const $$ = (s) => [...document.querySelectorAll(s)];
  const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r())));
  const pane = () => $(".term-pane.shown");
  const lines = () => [...(pane()?.querySelectorAll(".xterm-rows > div") || [])].map(d => d.textContent);
  const shownText = () => lines().join("\n");
  // The box, in the page, of `n` characters from `at` in the text of a row.
  const textBox = (row, at, n = 1) => {
    const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    let seen = 0, started = false;
    for (let node; (node = walker.nextNode());) {
      const len = node.data.length;
      if (!started && at < seen + len) { range.setStart(node, at - seen); started = true; }
      if (started && at + n <= seen + len) { range.setEnd(node, at + n - seen); return range.getBoundingClientRect(); }
      seen += len;
    }
    return null;
  };
  await until(() => !$("#workspace").hidden);
)";

json page(const std::string& body, int timeout_ms = 60000) {
  auto r = host::call_js(*g_host, std::string(kPrelude) + body, timeout_ms);
  EXPECT_TRUE(r.ok) << r.error;
  return r.ok ? r.value : json();
}

using e2e::artifacts_dir;
using e2e::screenshot;

// The X server as a user's keyboard and mouse, over the window in front.
using e2e::Desk;

std::vector<std::string> display_env() {
  return {std::string("DISPLAY=") + (::getenv("DISPLAY") ? ::getenv("DISPLAY") : ""), "PATH=/usr/bin:/bin"};
}

// The text of a selection ("clipboard" or "primary") as another program reads it.
std::string xclip_read(const std::string& selection) {
  process::RunRequest req;
  req.program = "xclip";
  req.args = {"-o", "-selection", selection};
  req.env = display_env();
  req.limits.timeout = 10s;
  auto out = process::run_child(req);
  return out.ok() && out->exited_ok() ? out->out : "<unreadable>";
}

// Another program takes the selection with `text` (for at most 30 s).
void xclip_offer(const std::string& selection, const std::string& text) {
  const fs::path file = g_home / ("offer-" + selection);
  std::ofstream(file, std::ios::binary) << text;
  const std::string cmd =
      "timeout 30 xclip -quiet -selection " + selection + " -i '" + file.string() + "' >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Until the selection is xclip's.
  for (int i = 0; i < 100 && xclip_read(selection) != text; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(xclip_read(selection), text);
}

const e2e::PageScript kPage = [](const std::string& body) { return page(body); };

// Waits for the shown terminal's screen to hold `text`.
bool shows(const std::string& text, int ms = 15000) { return e2e::terminal_shows(kPage, text, ms); }

// The shown terminal, focused, at its prompt.
void ready_terminal() { ASSERT_TRUE(e2e::focus_shown_terminal(kPage)); }

// Opens a terminal with the page's button and shows it, at its prompt.
json new_terminal(Desk& desk) {
  json button = page(R"(
    const b = $("#new-terminal").getBoundingClientRect();
    window.__panes = $$(".term-pane").length;
    return {x: b.x + b.width / 2, y: b.y + b.height / 2};
  )");
  desk.click(button);
  json tag = page(R"(
    await until(() => $$(".term-pane").length > window.__panes && pane() === $$(".term-pane").at(-1));
    return pane()?.dataset.tag ?? null;
  )");
  ready_terminal();
  return tag;
}

TEST(TerminalDaily, TheFirstStartOpensOneShellAndEmojiTakeTwoCells) {
  json first = page(R"(
    const list = await until(async () => { const l = await V.invoke("pty_list"); return l.length ? l : null; });
    await until(() => $$(".tab").length === 1 && pane());
    return {terminals: list?.length ?? 0, tabs: $$(".tab").length, cwd: list?.[0]?.cwd ?? null};
  )");
  EXPECT_EQ(first, (json{{"terminals", 1}, {"tabs", 1}, {"cwd", g_home.string()}})) << "no project yet: the home";

  Desk desk;
  ASSERT_TRUE(desk.ok());
  ready_terminal();
  // 😀👍🎉🚀 as the bytes of their UTF-8 forms: typed in ASCII, drawn as emoji.
  desk.type("printf '|\\xf0\\x9f\\x98\\x80\\xf0\\x9f\\x91\\x8d\\xf0\\x9f\\x8e\\x89\\xf0\\x9f\\x9a\\x80| x\\n'\r");
  // Where the bars and the x are drawn: four emoji of two cells each put the
  // closing bar in cell 9 and the x in cell 11 (one cell each: 5 and 7).
  json drawn = page(R"(
    // The printed line (the typed one has the same text after its prompt).
    const row = await until(() => [...pane().querySelectorAll(".xterm-rows > div")].find(d => d.textContent.startsWith("|") && d.textContent.includes("| x")));
    await frames();
    if (!row) return {error: shownText()};
    const text = row.textContent;
    const open = textBox(row, 0), close = textBox(row, text.indexOf("|", 1)), x = textBox(row, text.indexOf("x"));
    return {ratio: Math.round((close.left - open.left) / (x.left - close.left) * 10) / 10};
  )");
  EXPECT_EQ(drawn, (json{{"ratio", 4.5}})) << drawn;
  screenshot("terminal-emoji-line-lines-up");

  // The shell starts before its view has measured itself, and the view keeps
  // its size while the window grows: once grown, the shell has the view's size.
  json sized = page(R"(
    await until(() => document.body.classList.contains("grown"));
    const [cols, rows] = (await until(() => pane().querySelector(".term-box").dataset.size)).split("x").map(Number);
    const core = await until(async () => {
      const t = (await V.invoke("pty_list"))[0];
      return t.cols === cols && t.rows === rows ? t : null;
    });
    return {view: [cols, rows], core: core ? [core.cols, core.rows] : null, grown: cols > 80 || rows > 24};
  )");
  ASSERT_TRUE(sized.contains("view")) << sized;
  EXPECT_EQ(sized["core"], sized["view"]) << sized;
  EXPECT_EQ(sized["grown"], true) << "the view fits the grown window: " << sized;
  const std::string size =
      std::to_string(sized["view"][1].get<int>()) + " " + std::to_string(sized["view"][0].get<int>());
  desk.type("stty size\r");
  EXPECT_TRUE(shows("\n" + size)) << "the shell reads the view's size " << size;
}

TEST(TerminalDaily, CopyAndPasteFollowTheLinuxTerminalsConventions) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  new_terminal(desk);
  desk.type("echo copiame-$((6*7))\r");
  ASSERT_TRUE(shows("\ncopiame-42"));
  // A double click selects the word; the selection is the primary one at once.
  json word = page(R"(
    const row = [...pane().querySelectorAll(".xterm-rows > div")].find(d => d.textContent.startsWith("copiame-42"));
    const b = textBox(row, 2);
    return {x: b.left + b.width / 2, y: b.top + b.height / 2};
  )");
  desk.click(word, 1, 2);
  std::string primary;
  for (int i = 0; i < 50 && (primary = xclip_read("primary")) != "copiame-42"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(primary, "copiame-42");
  desk.chord({"Control_L", "Shift_L", "c"});
  std::string copied;
  for (int i = 0; i < 50 && (copied = xclip_read("clipboard")) != "copiame-42"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(copied, "copiame-42") << "Ctrl+Shift+C copies the selection";
  screenshot("terminal-selection-copied-with-ctrl-shift-c");

  // The shell did not get the copy key as an interrupt: the line typed next runs.
  xclip_offer("clipboard", "echo colado-$((2+5))");
  ready_terminal();
  desk.chord({"Control_L", "Shift_L", "v"});
  desk.type("\r");
  EXPECT_TRUE(shows("\ncolado-7")) << "Ctrl+Shift+V pastes the clipboard";
  xclip_offer("clipboard", "echo insert-$((3+5))");
  desk.chord({"Shift_L", "Insert"});
  desk.type("\r");
  EXPECT_TRUE(shows("\ninsert-8")) << "Shift+Insert pastes the clipboard";

  // The middle button pastes the primary selection, not the clipboard.
  xclip_offer("primary", "echo meio-$((1+8))");
  json middle = page(R"(
    const b = pane().querySelector(".xterm-screen").getBoundingClientRect();
    return {x: b.x + b.width / 2, y: b.y + b.height / 2};
  )");
  desk.click(middle, 2);
  desk.type("\r");
  EXPECT_TRUE(shows("\nmeio-9")) << "the middle button pastes the primary selection";

  // The right button opens the page's own menu, in the page's language.
  desk.click(middle, 3);
  json menu = page(R"(
    const m = await until(() => $(".term-pane.shown .term-menu"));
    if (!m) return null;
    return [...m.querySelectorAll("button")].map(b => [b.dataset.action, b.firstChild.textContent, b.disabled]);
  )");
  EXPECT_EQ(menu, (json{{"copy", "Copiar", true},
                        {"paste", "Colar", false},
                        {"selectAll", "Selecionar tudo", false},
                        {"clear", "Limpar", false},
                        {"find", "Localizar…", false}}))
      << menu;
  screenshot("terminal-context-menu-in-portuguese");
  // Select all from the menu, then copy from it: the whole screen's text.
  desk.click(page(R"(const b = $(".term-menu [data-action=selectAll]").getBoundingClientRect();
                     return {x: b.x + b.width / 2, y: b.y + b.height / 2};)"));
  desk.click(middle, 3);
  desk.click(page(R"(await until(() => !$(".term-menu [data-action=copy]")?.disabled);
                     const b = $(".term-menu [data-action=copy]").getBoundingClientRect();
                     return {x: b.x + b.width / 2, y: b.y + b.height / 2};)"));
  for (int i = 0; i < 50 && (copied = xclip_read("clipboard")).find("meio-9") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(copied.find("copiame-42\n"), std::string::npos) << copied;
  EXPECT_NE(copied.find("meio-9"), std::string::npos) << copied;
  EXPECT_EQ(page("return !$('.term-menu');"), true) << "the menu closes after its choice";
}

TEST(TerminalDaily, FindHighlightsAMatchFarUpTheScrollback) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  new_terminal(desk);
  desk.type("echo agulha-$((100+1)); seq 1 3000\r");
  ASSERT_TRUE(shows("\n3000\n"));
  desk.chord({"Control_L", "Shift_L", "f"});
  ASSERT_EQ(page(R"(return !!(await until(() => document.activeElement?.closest(".term-find")));)"), true)
      << "Ctrl+Shift+F opens the find bar";
  desk.type("agulha-101\r");
  json found = page(R"(
    // The keys are in once the field holds them all (and Enter a moment later).
    await until(() => $(".term-find input")?.value === "agulha-101");
    await new Promise(r => setTimeout(r, 500));
    await until(() => $(".term-find [data-role=find-count]")?.textContent === "1 de 1" &&
                      $(".term-pane.shown .xterm-find-active-result-decoration"));
    return {count: $(".term-find [data-role=find-count]").textContent,
            shown: shownText().includes("agulha-101"),
            highlighted: $$(".term-pane.shown .xterm-find-active-result-decoration").length > 0};
  )");
  EXPECT_EQ(found, (json{{"count", "1 de 1"}, {"shown", true}, {"highlighted", true}})) << found;
  screenshot("terminal-find-far-up-the-scrollback");
  desk.type("x");
  json none = page(R"(
    await until(() => $(".term-find [data-role=find-count]")?.textContent === "Nenhum resultado");
    return $(".term-find [data-role=find-count]").textContent;
  )");
  EXPECT_EQ(none, "Nenhum resultado");
  desk.chord({"Escape"});
  EXPECT_EQ(page("return !(await until(() => !$('.term-find')) === null);"), true) << "Escape closes the find bar";
}

TEST(TerminalDaily, TabsTakeTitlesFolderAndProgramAndMarkWhatHappenedBehind) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  const fs::path folder = g_home / "pasta-viva";
  fs::create_directories(folder);
  json first = new_terminal(desk);
  desk.type("cd pasta-viva\r");
  auto tab_name = [](const json& tag) {
    return "return $(`.tab[data-tag=\"${" + tag.dump() + "}\"] .tab-name`)?.textContent ?? null;";
  };
  json by_folder = page("await until(() => (" + std::string("(() => {") + tab_name(first) +
                        "})()) === 'pasta-viva', 20000);" + tab_name(first));
  EXPECT_EQ(by_folder, "pasta-viva") << "the last folder name of where the shell is";
  desk.type("sleep 30\r");
  json with_program = page("await until(() => ((() => {" + tab_name(first) + "})()) === 'pasta-viva · sleep', 20000);" +
                           tab_name(first));
  EXPECT_EQ(with_program, "pasta-viva · sleep") << "and the program in the foreground";
  desk.chord({"Control_L", "c"});
  desk.type("printf '\\033]0;titulo-%s\\007' 42\r");
  json titled = page("await until(() => ((() => {" + tab_name(first) + "})()) === 'titulo-42');" + tab_name(first));
  EXPECT_EQ(titled, "titulo-42") << "a title sequence renames the tab";
  screenshot("terminal-tab-renamed-by-a-title-sequence");

  // Output while another tab is in front marks the tab; showing it clears the
  // mark; a shell that ends marks its tab as ended.
  desk.type("sleep 1; echo tarde\r");
  json second = new_terminal(desk);
  const std::string mark_of = "(tag) => $(`.tab[data-tag=\"${tag}\"] .tab-mark`)?.dataset.mark ?? null";
  json marks = page("const mark = " + mark_of + "; const first = " + first.dump() + ", second = " + second.dump() + R"(;
    const printed = (await until(() => mark(first) === "printed", 10000)) ? "printed" : mark(first);
    const unmarked = mark(second);
    return {printed, unmarked};
  )");
  EXPECT_EQ(marks, (json{{"printed", "printed"}, {"unmarked", nullptr}})) << marks;
  screenshot("terminal-tab-marked-printed-while-hidden");
  desk.click(page("const b = $(`.tab[data-tag=\"${" + first.dump() +
                  "}\"] .tab-title`).getBoundingClientRect(); return {x: b.x + b.width / 2, y: b.y + b.height / 2};"));
  json shown = page("const mark = " + mark_of + "; return await until(() => mark(" + first.dump() +
                    ") === null && shownText().includes('\\ntarde')) ? 'cleared' : mark(" + first.dump() + ");");
  EXPECT_EQ(shown, "cleared");
  ready_terminal();
  desk.type("exit\r");
  json ended = page("const mark = " + mark_of + "; return (await until(() => mark(" + first.dump() +
                    ") === 'ended')) ? 'ended' : mark(" + first.dump() + ");");
  EXPECT_EQ(ended, "ended");
  screenshot("terminal-tab-marked-ended");
}

TEST(TerminalDaily, ARestoredTerminalStartsWhereItsShellWasWithThePromptUnderItsHistory) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  const fs::path folder = g_home / "lugar antigo";
  fs::create_directories(folder);
  json tag = new_terminal(desk);
  desk.type("cd 'lugar antigo'; clear; echo historia-$((20+1))\r");
  ASSERT_TRUE(shows("historia-21"));
  // The autosave has seen the shell's folder.
  const fs::path record =
      fs::path(::getenv("XDG_DATA_HOME")) / "com.halventlab.velmor" / "terminals" / (tag.get<std::string>() + ".json");
  std::string cwd;
  for (int i = 0; i < 200 && cwd != folder.string(); ++i) {
    std::this_thread::sleep_for(100ms);
    try {
      cwd = json::parse(std::ifstream(record)).value("cwd", "");
    } catch (...) {
    }
  }
  ASSERT_EQ(cwd, folder.string());
  desk.type("exit\r");
  ASSERT_EQ(page("return !!(await until(() => $(`.tab.ended[data-tag=\"${" + tag.dump() + "}\"]`)));"), true);

  page(R"(window.__before_reload = true; setTimeout(() => location.reload(), 50); return true;)");
  json restored;
  for (int i = 0; i < 200; ++i) {
    auto r = host::call_js(*g_host,
                           R"(
      if (window.__before_reload || !window.__VELMOR__ || document.querySelector("#workspace")?.hidden !== false) return null;
      const pane = document.querySelector(`.term-pane.shown[data-tag="${)" +
                               tag.dump() + R"(}"]`);
      if (!pane || !document.querySelector(".term-status [data-role=restored]")) return null;
      const lines = () => [...pane.querySelectorAll(".xterm-rows > div")].map(d => d.textContent.trimEnd());
      for (const end = Date.now() + 10000; Date.now() < end && !/[$#]$/.test(lines().filter(l => l).at(-1) || "");)
        await new Promise(r => setTimeout(r, 50));
      const rows = lines();
      const last = rows.findLastIndex(l => /(exit|logout)$/.test(l));
      return {history: rows.some(l => l === "historia-21"), next: rows[last + 1] ?? null, after: rows.slice(last + 2).filter(l => l)};
    )",
                           10000);
    if (r.ok && r.value.is_object()) {
      restored = r.value;
      break;
    }
    ::usleep(100 * 1000);  // the page is reloading: ask again shortly
  }
  ASSERT_TRUE(restored.is_object()) << restored;
  EXPECT_EQ(restored["history"], true) << restored;
  // The new shell's prompt is the line right under the history's last one.
  EXPECT_TRUE(restored["next"].is_string() &&
              std::string(restored["next"]).find(folder.filename().string()) != std::string::npos)
      << restored;
  EXPECT_EQ(restored["after"], json::array()) << restored;
  ready_terminal();
  desk.type("pwd\r");
  EXPECT_TRUE(shows("\n" + folder.string() + "\n")) << "the new shell starts in the old folder";
  screenshot("terminal-restored-in-its-old-folder");
}

}  // namespace
