#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace velmor;
using nlohmann::json;
using e2e::g_host;

namespace {

TEST(TerminalPage, NewTerminalShowsAWorkingShell) {
  // The page opens a shell through its own button, shows its output and sends input.
  auto r = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    while (document.querySelector("#workspace").hidden) await new Promise(r => setTimeout(r, 50));
    document.querySelector("#new-terminal").click();
    let list = [];
    for (let i = 0; i < 100 && list.length === 0; i++) {
      await new Promise(r => setTimeout(r, 50));
      list = await V.invoke("pty_list");
    }
    if (list.length === 0) return {error: "no terminal"};
    const id = list[0].id;
    await V.invoke("pty_write", {id, data: "echo vel$((40+2))mor\r"});
    const rows = () => document.querySelector(".xterm-rows")?.textContent || "";
    for (let i = 0; i < 200 && !rows().includes("vel42mor"); i++) await new Promise(r => setTimeout(r, 50));
    await V.invoke("pty_write", {id, data: "exit 3\r"});
    let exited = false;
    const stop = await V.listen("pty://exit", e => { if (e.payload.id === id) exited = e.payload.code; });
    for (let i = 0; i < 100 && exited === false; i++) await new Promise(r => setTimeout(r, 50));
    return {shown: rows().includes("vel42mor"), exit: exited};
  )", 30000);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{{"shown", true}, {"exit", 3}})) << r.value;
}

}  // namespace
