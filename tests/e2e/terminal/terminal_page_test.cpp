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
    await V.invoke("pty_write", {id, data: "exit 3\r"});
    await until(() => exited !== false, 15000);
    return {shown: rows().includes("vel42mor"), exit: exited};
  )",
                         60000);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{{"shown", true}, {"exit", 3}})) << r.value;
}

}  // namespace
