/*
 * Runs scripts inside the host's live page and checks what they report, first for a single
 * terminal, then for one that takes keys while others flood behind it. Scripts reach the shells
 * through the page's own invoke and listen calls and read the drawn rows from the DOM, so a check
 * on a row covers the way from shell to screen. In the second test real key events go through the
 * X server, and values kept on window carry state from one script to the next. Its order is
 * therefore strict: install the counters, take the focus, arm the echo record, press the key, read
 * the times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "fakes/xvfb.h"

// Last: Xlib defines macros (Bool, None) that clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

// Keys go to the focused window, as on a desktop: a window manager gives it the focus.
void velmor::e2e::configure(host::RunOptions&) { fakes::ensure_window_manager(); }

namespace {

// Runs `body` after a prelude in the same script, so a body can use V and until but must not
// declare them again. This until returns the condition's value, checked once more after the
// deadline. Running out of time is no error in itself: the body has to report the outcome and the
// caller has to check it.
json page(const std::string& body, int timeout_ms = 30000) {
  auto r = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 20));
      return cond();
    };
  )" + body,
                         timeout_ms);
  // EXPECT, not ASSERT: the ASSERT macros return without a value, so they compile only in void
  // functions. The test goes on with a null value, which the caller's own check has to catch.
  EXPECT_TRUE(r.ok) << r.error;
  return r.ok ? r.value : json();
}

// Presses and releases the key of `keysym` ("a", "space", "Return") on the X server.
void press(Display* x, const char* keysym) {
  // The keycode comes from the server's key map and no modifier is held with it, so a character
  // that needs Shift would come out as its key's plain one. The word typed below keeps to
  // lower-case letters, digits and a blank.
  KeyCode code = XKeysymToKeycode(x, XStringToKeysym(keysym));
  XTestFakeKeyEvent(x, code, True, CurrentTime);
  // Without the release the key would stay down, and autorepeat could type it again. CurrentTime
  // is 0, which as the delay argument means at once.
  XTestFakeKeyEvent(x, code, False, CurrentTime);
  // Xlib buffers requests. The caller waits on the page next, not on Xlib, so unflushed events
  // could sit in the buffer for that whole wait.
  XFlush(x);
}

// The terminal also echoes the typed line, so the text searched for must exist only in the output:
// `echo vel$((40+2))mor` is echoed with the sum unexpanded, and vel42mor appears once the shell
// has run it. burst42end works the same way. `exited` starts as false and is compared with !==, so
// an exit code of 0 would end the wait too. The bound on field moves allows two records a frame
// plus 8: 100 frames admit up to 208.
TEST(TerminalPage, NewTerminalShowsAWorkingShell) {
  // The page opens a shell through its own button, shows its output and sends input.
  auto r = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    // Polls until the condition holds or the deadline passes (the machine may be busy).
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
    };
    await until(() => !document.querySelector("#workspace").hidden, 15000);
    // The shell the page opened at its start is there first.
    await until(async () => (await V.invoke("pty_list")).length > 0, 15000);
    const before = new Set((await V.invoke("pty_list")).map(t => t.id));
    document.querySelector("#new-terminal").click();
    let made;
    await until(async () => (made = (await V.invoke("pty_list")).find(t => !before.has(t.id))) !== undefined, 15000);
    if (!made) return {error: "no terminal"};
    const id = made.id;
    // Listening before the shell is told to exit, so that the event cannot come first.
    let exited = false;
    const stop = await V.listen("pty://exit", e => { if (e.payload.id === id) exited = e.payload.code; });
    await V.invoke("pty_write", {id, data: "echo vel$((40+2))mor\r"});
    const rows = () => document.querySelector(".term-pane.shown .xterm-rows")?.textContent || "";
    await until(() => rows().includes("vel42mor"), 15000);
    const shown = rows().includes("vel42mor");
    // The hidden text field follows the cursor once per drawn frame, not after
    // every written piece (each move has the page laid out again).
    const field = document.querySelector(".term-pane.shown .xterm-helper-textarea");
    let fieldMoves = 0, frames = 0, counting = true;
    const mo = new MutationObserver(l => fieldMoves += l.length);
    mo.observe(field, {attributes: true, attributeFilter: ["style"]});
    const tick = () => { if (!counting) return; frames++; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    // A burst far larger than one batch goes in as slices and whole turns: the
    // numbered lines end in order on screen.
    await V.invoke("pty_write", {id, data: "clear; seq 1 300000; echo burst$((6*7))end\r"});
    await until(() => rows().includes("burst42end"), 60000);
    await new Promise(r => setTimeout(r, 300));
    counting = false;
    mo.disconnect();
    // One record per property changed: left and top at each move, the rest once.
    const fieldPerFrame = fieldMoves <= 2 * frames + 8;
    const rowDivs = [...document.querySelectorAll(".term-pane.shown .xterm-rows > div")];
    const cursorRow = rowDivs.findIndex(d => d.querySelector(".xterm-cursor"));
    const fieldRow = Math.round(parseFloat(field.style.top) / rowDivs[0].getBoundingClientRect().height);
    const fieldAtCursor = cursorRow >= 0 && fieldRow === cursorRow;
    const lines = rowDivs.map(d => d.textContent.trim()).filter(t => t);
    const burstTail = lines.join(" ").includes("299998 299999 300000 burst42end");
    const turns = document.querySelector("[data-write-turns]")?.dataset.writeTurns;
    const lineWork = document.querySelector("[data-line-work]")?.dataset.lineWork;
    // The scroll bar followed the output to its end (the scrolls of each
    // written piece are told once).
    const viewport = document.querySelector(".term-pane.shown .xterm-viewport");
    const barAtEnd = viewport.scrollHeight > viewport.clientHeight &&
      Math.abs(viewport.scrollTop + viewport.clientHeight - viewport.scrollHeight) <= 2;
    // The view's frames go through its flood gate.
    const gate = document.querySelector("[data-frames]")?.dataset.frames;
    await V.invoke("pty_write", {id, data: "exit 3\r"});
    await until(() => exited !== false, 15000);
    return {shown, burstTail, turns, lineWork, barAtEnd, exit: exited, fieldPerFrame, fieldAtCursor, moves: field.closest("[data-text-area-moves]")?.dataset.textAreaMoves, fieldMoves, frames, gate};
  )",
                         90000);
  ASSERT_TRUE(r.ok) << r.error;
  // A copy: the two raw counts differ from run to run and would spoil an exact comparison, but
  // r.value keeps them for the failure message.
  auto got = r.value;
  got.erase("fieldMoves");
  got.erase("frames");
  // Comparing the whole object makes a missing or extra key fail like a wrong value, and so does
  // the script's early {error: ...} result. The parentheses around json{...} keep its commas from
  // splitting the macro's arguments.
  EXPECT_EQ(got, (json{{"shown", true},
                       {"burstTail", true},
                       {"turns", "own"},
                       {"lineWork", "light"},
                       {"barAtEnd", true},
                       {"exit", 3},
                       {"fieldPerFrame", true},
                       {"fieldAtCursor", true},
                       {"moves", "framed"},
                       {"gate", "gated"}}))
      << r.value;
}

// The place in `made` decides the role: 0 to 2 run the endless seq loop, 3 prints small9 once
// while hidden, and 4, opened last, stays in front and takes the keys. The size getters are
// wrapped before the two-second wait, but the count goes back to 0 after it, so reads made while
// the views settle don't count. The keydown listener captures at the document, so it notes the
// time before handlers further down the tree run.
TEST(TerminalPage, HiddenTerminalsFloodingLeaveTheShownOneQuick) {
  // Three terminals print continuously behind the shown one, a fourth printed
  // a little while hidden; keys typed for real into the shown one.
  json made = page(R"js(
    await until(() => !document.querySelector("#workspace").hidden, 15000);
    const made = [];
    for (let i = 0; i < 5; i++) {
      const before = new Set((await V.invoke("pty_list")).map(t => t.id));
      document.querySelector("#new-terminal").click();
      let info = null;
      await until(async () => (info = (await V.invoke("pty_list")).find(t => !before.has(t.id))) !== undefined, 15000);
      if (!info) return {error: "no terminal"};
      made.push({id: info.id, tag: info.tag});
    }
    const shownRows = () => document.querySelector(".term-pane.shown .xterm-rows")?.textContent || "";
    await until(() => shownRows().trim() !== "", 15000);
    for (const t of made.slice(0, 3))
      await V.invoke("pty_write", {id: t.id, data: "while :; do seq 100000 103000; sleep 0.05; done\r"});
    await V.invoke("pty_write", {id: made[3].id, data: "echo small$((3*3))\r"});
    // Sizes read inside hidden panes (each read has the page laid out first).
    window.__hiddenReads = 0;
    const count = (el) => { if (el.closest?.(".term-pane:not(.shown)")) window.__hiddenReads++; };
    for (const name of ["offsetWidth", "offsetHeight", "offsetTop", "offsetLeft", "clientWidth", "clientHeight"]) {
      const proto = name.startsWith("offset") ? HTMLElement.prototype : Element.prototype;
      const d = Object.getOwnPropertyDescriptor(proto, name);
      Object.defineProperty(proto, name, {configurable: true, get() { count(this); return d.get.call(this); }});
    }
    const rect = Element.prototype.getBoundingClientRect;
    Element.prototype.getBoundingClientRect = function () { count(this); return rect.call(this); };
    // Past the hidden views' hold: each has let go of its output by now.
    await new Promise(r => setTimeout(r, 2000));
    window.__hiddenReads = 0;
    window.__hiddenRows = () => [...document.querySelectorAll(".term-pane:not(.shown) .xterm-rows")].map(e => e.textContent);
    window.__hiddenBefore = window.__hiddenRows();
    // Each key's echo: from its keydown to the first frame that shows it.
    window.__echo = {want: null, keyAt: 0, drawnAt: 0};
    document.addEventListener("keydown", () => { window.__echo.keyAt = performance.now(); }, true);
    const cursorLine = () => {
      const row = [...document.querySelectorAll(".term-pane.shown .xterm-rows > div")].find(d => d.querySelector(".xterm-cursor"));
      return row ? row.textContent.trimEnd() : "";
    };
    const watch = () => {
      const e = window.__echo;
      if (e.want !== null && !e.drawnAt && e.keyAt && cursorLine().endsWith(e.want)) e.drawnAt = performance.now();
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    return {made, focused: document.activeElement?.className || ""};
  )js");
  ASSERT_FALSE(made.contains("error")) << made;
  // Also catches a failed script: on a null `made`, contains() above is false, and the lookup here
  // yields a null of size 0, not 5.
  ASSERT_EQ(made["made"].size(), 5u) << made;

  // The window in front with the keyboard's focus, the pointer over it.
  Window xid = e2e::on_main([] {
    // GTK is to be used from its main thread only, so the window is raised and its X id read
    // there; the test's thread gets just the number.
    gtk_window_present(g_host->window());
    return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(g_host->window())));
  });
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  // Presenting the window is asynchronous, and XSetInputFocus raises a BadMatch error for a window
  // that is not viewable yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  XSetInputFocus(x, xid, RevertToParent, CurrentTime);
  // Waits until the server has handled the focus request. The page learns of it later through its
  // own events, which is why the next script still polls.
  XSync(x, False);
  ASSERT_EQ(page(R"js(await until(() => document.hasFocus(), 5000); return document.hasFocus();)js"), true)
      << "no focus";

  // Eleven characters, one of them a blank, give ten timings.
  const std::string word = "echo zqxv42";
  // Both lists grow together, so entry n of each belongs to the same timed key.
  std::vector<double> echo_ms;
  std::vector<double> command_ms;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == ' ') {
      // A blank's echo leaves the drawn row as it was: typed, not timed.
      press(x, "space");
      continue;
    }
    // Armed before the press; set afterwards, it could wipe the time of a keydown that had already
    // come. It wants the whole text so far, not one letter: at i = 5 that is "echo z", which also
    // proves the untimed blank arrived. dump() turns the text into a quoted JavaScript literal.
    page("window.__echo = {want: " + json(word.substr(0, i + 1)).dump() + ", keyAt: 0, drawnAt: 0}; return true;");
    // Letters and digits are their own keysym names; the blank is not, hence "space" above.
    press(x, std::string(1, word[i]).c_str());
    json got = page(R"js(
      await until(() => window.__echo.drawnAt > 0, 10000);
      const e = window.__echo;
      // And a command to the core meanwhile.
      const t = performance.now();
      await V.invoke("pty_list");
      return {ms: e.drawnAt ? e.drawnAt - e.keyAt : -1, command: performance.now() - t};
    )js");
    // The script reports -1 when no frame showed the echo within 10 s. Stopping here is right,
    // since the later prefixes contain this letter and could not match either.
    ASSERT_GE(got.value("ms", -1.0), 0) << "the echo of '" << word[i] << "' was not drawn: " << got;
    echo_ms.push_back(got["ms"].get<double>());
    command_ms.push_back(got["command"].get<double>());
  }
  // Runs the typed line. Only now can a row read exactly zqxv42, because the typed one also holds
  // "echo".
  press(x, "Return");
  XCloseDisplay(x);
  // Rows are compared as JSON text, since === on two arrays tests identity, not content. Reading
  // textContent needs no layout and passes none of the wrapped getters, so the check doesn't add
  // to the count it reads.
  json after = page(R"js(
    const lines = () => [...document.querySelectorAll(".term-pane.shown .xterm-rows > div")].map(d => d.textContent.trim());
    await until(() => lines().includes("zqxv42"), 10000);
    const answered = lines().includes("zqxv42");
    // The hidden views drew nothing and read no size meanwhile.
    const hiddenReads = window.__hiddenReads;
    const hiddenUnchanged = JSON.stringify(window.__hiddenRows()) === JSON.stringify(window.__hiddenBefore);
    return {answered, hiddenReads, hiddenUnchanged};
  )js");
  EXPECT_EQ(after, (json{{"answered", true}, {"hiddenReads", 0}, {"hiddenUnchanged", true}}));

  // Every echo was drawn and every command answered (each waited for above);
  // how fast is the benchmark's business (bench_terminal_page, "latency").
  std::cout << "echo ms " << json(echo_ms) << ", pty_list ms " << json(command_ms) << "\n";

  // Shown again: the one that printed a little shows it; a flooding one
  // attaches again and shows its latest output, and answers.
  json shown = page(R"js(
    const made = )js" +
                    made["made"].dump() + R"js(;
    const lines = () => [...document.querySelectorAll(".term-pane.shown .xterm-rows > div")].map(d => d.textContent.trim());
    const show = (t) => document.querySelector(`.tab[data-tag="${t.tag}"] .tab-title`).click();
    show(made[3]);
    await until(() => lines().includes("small9"), 10000);
    const held = lines().includes("small9");
    show(made[0]);
    // The latest of the flood is on screen: numbers of its loop.
    await until(() => lines().some(l => /^10[0-3]\d\d\d$/.test(l)), 10000);
    const flood = lines().some(l => /^10[0-3]\d\d\d$/.test(l));
    await V.invoke("pty_write", {id: made[0].id, data: "\x03"});
    await new Promise(r => setTimeout(r, 300));
    await V.invoke("pty_write", {id: made[0].id, data: "echo done$((1+1))\r"});
    await until(() => lines().includes("done2"), 10000);
    const answered = lines().includes("done2");
    // The flooding one let go of its output and attached again; the other kept what it got.
    const box = (t) => document.querySelector(`.term-pane[data-tag="${t.tag}"] .term-box`);
    const attachedAgain = [box(made[0]).dataset.attachedAgain || "", box(made[3]).dataset.attachedAgain || ""];
    for (const t of made) await V.invoke("pty_kill", {id: t.id}).catch(() => {});
    return {held, flood, answered, attachedAgain};
  )js");
  // The script interrupts the loop with \x03 (Ctrl+C) before it asks for done2, as the shell would
  // not run the echo while the loop goes on. In attachedAgain the "1" belongs to flooding terminal
  // 0; the empty string is terminal 3, whose box has no such mark.
  EXPECT_EQ(shown, (json{{"held", true}, {"flood", true}, {"answered", true}, {"attachedAgain", {"1", ""}}}));
  std::printf("echo ms: %s; command ms: %s\n", json(echo_ms).dump().c_str(), json(command_ms).dump().c_str());
}

}  // namespace
