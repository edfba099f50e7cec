#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace {

TEST(TerminalPage, NewTerminalShowsAWorkingShell) {
  // The page opens a shell through its own button, shows its output and sends input.
  auto r = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    // Polls until the condition holds or the deadline passes (the machine may be busy).
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
    };
    await until(() => !document.querySelector("#workspace").hidden, 15000);
    document.querySelector("#new-terminal").click();
    let list = [];
    await until(async () => (list = await V.invoke("pty_list")).length > 0, 15000);
    if (list.length === 0) return {error: "no terminal"};
    const id = list[0].id;
    // Listening before the shell is told to exit, so that the event cannot come first.
    let exited = false;
    const stop = await V.listen("pty://exit", e => { if (e.payload.id === id) exited = e.payload.code; });
    await V.invoke("pty_write", {id, data: "echo vel$((40+2))mor\r"});
    const rows = () => document.querySelector(".xterm-rows")?.textContent || "";
    await until(() => rows().includes("vel42mor"), 15000);
    const shown = rows().includes("vel42mor");
    // The hidden text field follows the cursor once per drawn frame, not after
    // every written piece (each move has the page laid out again).
    const field = document.querySelector(".xterm-helper-textarea");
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
    const rowDivs = [...document.querySelectorAll(".xterm-rows > div")];
    const cursorRow = rowDivs.findIndex(d => d.querySelector(".xterm-cursor"));
    const fieldRow = Math.round(parseFloat(field.style.top) / rowDivs[0].getBoundingClientRect().height);
    const fieldAtCursor = cursorRow >= 0 && fieldRow === cursorRow;
    const lines = [...document.querySelectorAll(".xterm-rows > div")].map(d => d.textContent.trim()).filter(t => t);
    const burstTail = lines.join(" ").includes("299998 299999 300000 burst42end");
    const turns = document.querySelector("[data-write-turns]")?.dataset.writeTurns;
    // The view's frames go through its flood gate.
    const gate = document.querySelector("[data-frames]")?.dataset.frames;
    await V.invoke("pty_write", {id, data: "exit 3\r"});
    await until(() => exited !== false, 15000);
    return {shown, burstTail, turns, exit: exited, fieldPerFrame, fieldAtCursor, moves: field.closest("[data-text-area-moves]")?.dataset.textAreaMoves, fieldMoves, frames, gate};
  )",
                         90000);
  ASSERT_TRUE(r.ok) << r.error;
  auto got = r.value;
  got.erase("fieldMoves");
  got.erase("frames");
  EXPECT_EQ(got, (json{{"shown", true},
                       {"burstTail", true},
                       {"turns", "own"},
                       {"exit", 3},
                       {"fieldPerFrame", true},
                       {"fieldAtCursor", true},
                       {"moves", "framed"},
                       {"gate", "gated"}}))
      << r.value;
}

}  // namespace
