// The real program with "--dev-open-bridge" and SHELL=/bin/sh: a phone drives
// a shell through the bridge while the desktop page watches its events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "bridge/bridge_setup.h"
#include "e2e/harness.h"
#include "support/bridge_phone.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace velmor::e2e {
// Runs the program with a fixed shell and works its terminals from two sides: a phone client calls
// through the bridge's port, while scripts in the desktop page report what those calls caused
// there. The first test takes one terminal through its whole life, from spawn to kill. The second
// borrows a terminal that the page itself shows. In both, a claim hands out a leaseId that later
// calls must carry to change the size or give it back.
void configure(host::RunOptions& options) {
  ::setenv("SHELL", "/bin/sh", 1);
  // The phone page test reaches the bridge through the sidecar of this build.
  ::setenv("VELMOR_TUNNEL_BIN", VELMOR_TUNNEL_SIDECAR, 1);
  options.args = {"velmor", "--dev-open-bridge"};
  options.resource_folder = VELMOR_PROGRAM_FOLDER;
}
}  // namespace velmor::e2e

namespace {

uint16_t bridge_port() {
  // Without a bridge runtime the port is 0, which no client can connect to, so the first test
  // checks for it before going on.
  auto runtime = g_host->states()->get<bridge::BridgeRuntime>();
  return runtime ? runtime->port : 0;
}

TEST(MobileBridge, APhoneDrivesAShellWhileTheDesktopWatches) {
  const uint16_t port = bridge_port();
  ASSERT_NE(port, 0);
  // The desktop page records the terminal events it is sent.
  auto listening = host::call_js(*g_host, R"(
    window.__phoneEvents = [];
    const V = window.__VELMOR__;
    await V.listen("pty://view", e => window.__phoneEvents.push(["view", e.payload]));
    await V.listen("pty://exit", e => window.__phoneEvents.push(["exit", e.payload]));
    return true;
  )");
  // The script returns only after both listeners are in place, so no event of the terminal spawned
  // below can be missed.
  ASSERT_TRUE(listening.ok) << listening.error;

  support::Phone phone;
  ASSERT_TRUE(phone.connect(port));
  // Channel 5 is this test's own pick: the terminal's output gathers in phone.bytes[5].
  auto spawned = phone.call("pty_spawn", {{"onOutput", {{"__channel__", 5}}}, {"cwd", ""}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(spawned["ok"], true) << spawned;
  const uint32_t id = spawned["value"]["id"];
  EXPECT_EQ(spawned["value"]["shell"], "/bin/sh");

  // The empty quotes tell the output from the typed line. The terminal echoes h""i, and only the
  // command that ran prints hi followed by a line end.
  ASSERT_EQ(phone.call("pty_write", {{"id", id}, {"data", "echo h\"\"i\r"}})["ok"], true);
  ASSERT_TRUE(phone.read_until([&] { return phone.bytes[5].find("hi\r\n") != std::string::npos; })) << phone.bytes[5];
  // The count covers all that has arrived on the channel so far, prompt and echo included, not
  // just the line waited for.
  EXPECT_EQ(phone.call("pty_ack", {{"id", id}, {"channel", 5}, {"bytes", phone.bytes[5].size()}})["value"], nullptr);

  auto claimed = phone.call("pty_view_claim", {{"id", id}, {"cols", 100}, {"rows", 30}});
  ASSERT_EQ(claimed["ok"], true) << claimed;
  EXPECT_EQ(claimed["value"]["owner"], "remote");
  // The width goes from 100 to 90 so that the desktop's record can tell the renewal from the
  // claim.
  auto renewed =
      phone.call("pty_view_renew", {{"id", id}, {"leaseId", claimed["value"]["leaseId"]}, {"cols", 90}, {"rows", 30}});
  ASSERT_EQ(renewed["ok"], true) << renewed;
  auto released = phone.call("pty_view_release", {{"id", id}, {"leaseId", claimed["value"]["leaseId"]}});
  ASSERT_EQ(released["ok"], true) << released;
  EXPECT_EQ(released["value"]["owner"], "local");
  // The calls that only read answer with the desktop writers' members.
  auto metrics = phone.call("pty_metrics");
  ASSERT_EQ(metrics["ok"], true) << metrics;
  ASSERT_TRUE(metrics["value"].is_array());
  // Looks for the terminal by id, since the desktop's own terminals may be listed too.
  EXPECT_TRUE(
      std::any_of(metrics["value"].begin(), metrics["value"].end(), [&](const json& e) { return e["id"] == id; }));
  EXPECT_TRUE(phone.call("ai_usage")["value"].is_array());
  auto repos = phone.call("list_repo_dirs");
  ASSERT_EQ(repos["ok"], true) << repos;
  EXPECT_TRUE(repos["value"].contains("roots") && repos["value"].contains("repos"));
  // Read before the kill, so that at least this terminal is there to be entry 0.
  EXPECT_EQ(phone.call("pty_list")["value"][0].contains("cwd"), true);
  EXPECT_EQ(phone.call("pty_kill", {{"id", id}})["ok"], true);
  // The phone is told of the exit too.
  EXPECT_TRUE(phone.read_until([&] {
    // Goes through all the events kept so far, as the exit may have come in among others, and
    // matches the id because another terminal can end too.
    for (auto& e : phone.events)
      if (e["name"] == "pty://exit" && e["payload"]["id"] == id) return true;
    return false;
  }));

  // Events reach the page on their own time. The script waits only for the exit, the last thing
  // the phone caused, and then looks up the view events. Its 15 seconds end well inside the call's
  // 30, so a missing event shows as a false flag instead of a timeout.
  auto seen = host::call_js(*g_host, R"(
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !cond() && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
    };
    const id = )" + std::to_string(id) + R"(;
    const has = (kind, pred) => window.__phoneEvents.some(([k, p]) => k === kind && p.id === id && pred(p));
    await until(() => has("exit", () => true), 15000);
    return {
      remote: has("view", p => p.owner === "remote" && p.cols === 100),
      renewed: has("view", p => p.owner === "remote" && p.cols === 90),
      local: has("view", p => p.owner === "local"),
      exit: has("exit", () => true),
    };
  )",
                            30000);
  ASSERT_TRUE(seen.ok) << seen.error;
  EXPECT_EQ(seen.value, (json{{"remote", true}, {"renewed", true}, {"local", true}, {"exit", true}})) << seen.value;
}

// The desktop's own terminal (the shell its page opened at the start, or a new one) held by
// a phone at another size: the desktop says so under it until the phone lets go.
TEST(MobileBridge, TheDesktopSaysWhenAPhoneSetsItsTerminalsSize) {
  // Finds the terminal whose tag matches the pane on show. This until awaits its condition because
  // live is async: a bare promise counts as true and would end the wait at once. It returns the
  // condition's last value, so a terminal that never appears gives null.
  auto shown = host::call_js(*g_host, R"(
    const V = window.__VELMOR__;
    const until = async (cond, ms) => {
      for (const end = Date.now() + ms; !(await cond()) && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
      return cond();
    };
    await until(() => document.querySelector(".term-pane.shown .xterm"), 15000);
    const live = async () => {
      const pane = document.querySelector(".term-pane.shown");
      return (await V.invoke("pty_list")).find(t => t.tag === pane?.dataset.tag) || null;
    };
    // The earlier tests may have ended the shell the page opened at the start.
    if (!(await live())) document.querySelector("#new-terminal").click();
    const mine = await until(live, 15000);
    return mine ? mine.id : null;
  )",
                             30000);
  ASSERT_TRUE(shown.ok) << shown.error;
  ASSERT_TRUE(shown.value.is_number()) << shown.value;
  const uint32_t id = shown.value;
  support::Phone phone;
  ASSERT_TRUE(phone.connect(bridge_port()));
  // Attaching joins the shell that already runs instead of starting one; the claim then sets its
  // size to 70 columns by 20 rows.
  ASSERT_EQ(phone.call("pty_attach", {{"id", id}, {"onOutput", {{"__channel__", 6}}}})["ok"], true);
  auto claimed = phone.call("pty_view_claim", {{"id", id}, {"cols", 70}, {"rows", 20}});
  ASSERT_EQ(claimed["ok"], true) << claimed;
  // Waits for the note to appear or to go away, as asked, and returns its text, or null when there
  // is none.
  auto note = [&](bool present) {
    auto r = host::call_js(*g_host,
                           std::string(R"(
      const want = )") + (present ? "true" : "false") +
                               R"(;
      const note = () => document.querySelector(".term-status [data-role=phone-size]");
      for (const end = Date.now() + 10000; !!note() !== want && Date.now() < end;) await new Promise(r => setTimeout(r, 50));
      return note()?.textContent ?? null;
    )",
                           20000);
    // ASSERT_TRUE cannot be used in a lambda that returns a value. A failed call is recorded here,
    // since the null returned for it would match what note(false) expects.
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value : json();
  };
  EXPECT_EQ(note(true), "Redimensionado para um celular que o controla: 70×20");
  // Only the lease is given back; the terminal is the page's own and keeps running.
  ASSERT_EQ(phone.call("pty_view_release", {{"id", id}, {"leaseId", claimed["value"]["leaseId"]}})["ok"], true);
  EXPECT_EQ(note(false), nullptr) << "the desktop's size is back";
}

}  // namespace
