/*
 * Drives the live page from native code and checks the host's answers to commands, events,
 * channels, sockets and preview frames. The usual path is to install a command body on the shared
 * dispatcher with set_body, run JavaScript in the page, and compare the JSON it returns with
 * expected values. Some tests also call the host's admission and parsing functions directly, with
 * no page involved. One g_host and one page serve all the tests, so a body stays installed after
 * its test; tests that use pty_attach therefore install their own first, and changes to the page's
 * fetch or the preview handler are put back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "e2e/harness.h"
#include "host/channel_socket.h"

using namespace velmor;
using e2e::g_host;
using nlohmann::json;

namespace {

// Leaves the remaining parameters of call_js at their defaults. The socket admission test calls
// host::call_js itself because it needs a longer limit than the default.
host::JsResult js(const std::string& body) { return host::call_js(*g_host, body); }

// The harness saved a window state (elsewhere, full screen) before the start: the
// window "main" ignores it when it is created.
TEST(Window, OpensAt440By320UndecoratedAndCentred) {
  // Reads the geometry captured right after setup. The page grows the window later, so a live
  // reading here would depend on how far the page had got.
  const auto& geo = e2e::g_opening;
  // Stops the test before the lookups below: indexing a const json that is null is undefined
  // behaviour, not a failed expectation.
  ASSERT_FALSE(geo.is_null());
  EXPECT_EQ(geo["w"], 440);
  EXPECT_EQ(geo["h"], 320);
  EXPECT_FALSE(geo["decorated"].get<bool>());
  EXPECT_FALSE(geo["fullscreen"].get<bool>());
  // On a monitor 1920 wide the centred x is (1920 - 440) / 2 = 740, so 738 to 742 passes. The
  // margin of 2 absorbs rounding when the spare width is odd.
  EXPECT_NEAR(geo["x"].get<int>(), (geo["mw"].get<int>() - 440) / 2, 2);
  EXPECT_NEAR(geo["y"].get<int>(), (geo["mh"].get<int>() - 320) / 2, 2);
}

// One script gathers every kind of outcome into a single object. Expected rejections go through
// catch(e => e), which turns them into data; a rejection that is not caught fails the whole script
// at ASSERT_TRUE(r.ok).
TEST(Invoke, AnswersJsonRawBytesAndEveryErrorForm) {
  auto& d = g_host->dispatcher();
  d.set_body("app_paths", [](app::Invocation&) { return app::Answer::json(json{{"ok", true}, {"n", 3}}); });
  d.set_body("fs_read_bytes", [](app::Invocation& inv) {
    // The explicit length 2 is needed because the string starts with a NUL, where a plain C string
    // would end. With path "ab" the answer is the four bytes 97, 98, 0, 255, which shows that raw
    // answers survive both NUL and non-UTF-8 bytes.
    std::string bytes = inv.text("path") + std::string("\0\xff", 2);
    return app::Answer::raw(bytes);
  });
  // The body never looks at its arguments. The error about the missing `path` that the test
  // expects from the empty call must therefore come from a check made before the body runs.
  d.set_body("fs_stat", [](app::Invocation&) { return app::Answer::fail(NativeError{"not_found", "missing"}); });
  // A text failure rejects with the bare string, whereas the NativeError above rejects with an
  // object holding code and message. Page code has to cope with both shapes.
  d.set_body("app_platform", [](app::Invocation&) { return app::Answer::fail_text("plain text"); });
  auto r = js(R"(
    const V = window.__VELMOR__;
    const out = {};
    out.json = await V.invoke("app_paths");
    const buf = await V.invoke("fs_read_bytes", {path: "ab"});
    out.bytes = Array.from(new Uint8Array(buf));
    out.native = await V.invoke("fs_stat", {path: "/x"}).catch(e => e);
    out.binding = await V.invoke("fs_stat", {}).catch(e => e);
    out.text = await V.invoke("app_platform").catch(e => e);
    out.unknown = await V.invoke("pty_kill ", {}).catch(e => e);
    // A name that is not UTF-8 is answered, not fatal.
    const bad = await fetch("ipc://localhost/%FF", {method: "POST", body: "{}"});
    out.badName = {status: bad.status, body: await bad.json()};
    out.tunnel = await V.invoke("tunnel_doctor").catch(e => e);
    out.acl = await V.invoke("plugin:fs|read_file", {path: "/etc/passwd"}).catch(e => e);
    out.appName = await V.invoke("plugin:app|name");
    const rid = await V.invoke("plugin:image|new", {rgba: [1,2,3,4, 5,6,7,8], width: 2, height: 1});
    out.imageSize = await V.invoke("plugin:image|size", {rid});
    out.imageRgba = await V.invoke("plugin:image|rgba", {rid});
    await V.invoke("plugin:resources|close", {rid});
    out.imageGone = await V.invoke("plugin:image|size", {rid}).catch(e => e);
    out.setSize = await V.invoke("plugin:window|set_size", {}).catch(e => e);
    return out;
  )");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["json"], (json{{"ok", true}, {"n", 3}}));
  // The character literals become the numbers 97 and 98 in the JSON array, matching what
  // Uint8Array yields in the page.
  EXPECT_EQ(r.value["bytes"], json::array({'a', 'b', 0, 255}));
  EXPECT_EQ(r.value["native"], (json{{"code", "not_found"}, {"message", "missing"}}));
  EXPECT_EQ(r.value["binding"], "invalid args `path` for command `fs_stat`: command fs_stat missing required key path");
  EXPECT_EQ(r.value["text"], "plain text");
  // The command was invoked with a trailing space, so the message has two spaces before "not". The
  // name is neither trimmed nor matched to pty_kill.
  EXPECT_EQ(r.value["unknown"], "Command pty_kill  not found");
  // The path %FF decodes to one byte that is not valid UTF-8. The reply names it with the
  // replacement character U+FFFD, written here as its bytes EF BF BD, so that the body remains
  // valid JSON.
  EXPECT_EQ(r.value["badName"], (json{{"status", 400}, {"body", "Command \xEF\xBF\xBD not found"}}));
  // This program has no phone page beside it, so neither the bridge nor the
  // tunnel supervisor is there.
  EXPECT_EQ(r.value["tunnel"],
            "state not managed for field `supervisor` on command `tunnel_doctor`. You must call `.manage()` before "
            "using this command");
  EXPECT_EQ(r.value["acl"], "Command plugin:fs|read_file not allowed by ACL");
  EXPECT_EQ(r.value["appName"], "Velmor");
  EXPECT_EQ(r.value["imageSize"], (json{{"height", 1}, {"width", 2}}));
  // Two pixels of four bytes each come back in the order they were given; 2 x 1 x 4 accounts for
  // the eight values.
  EXPECT_EQ(r.value["imageRgba"], json::array({1, 2, 3, 4, 5, 6, 7, 8}));
  // Once the resource is closed its rid must no longer resolve. Only the "not found" part is
  // compared, so the rest of the wording may change.
  EXPECT_EQ(r.value["imageGone"].get<std::string>().find("not found") != std::string::npos, true);
  EXPECT_EQ(r.value["setSize"], "Command plugin:window|set_size not allowed by ACL");
}

// The listener and the wait are two separate scripts, with the promise kept on window between
// them. An event that arrives before the second script starts is therefore held by the settled
// promise and not lost.
TEST(Events, EventFromAWorkerThreadReachesThePage) {
  auto listening = js(R"(
    window.__got = new Promise(resolve => window.__VELMOR__.listen("test://ping", e => resolve(e.payload)));
    return true;
  )");
  ASSERT_TRUE(listening.ok) << listening.error;
  // Joining at once means emit has returned before the page is asked for the result; the thread
  // exists only so that the call comes from outside the main thread.
  std::thread([] { g_host->emit("test://ping", json{{"from", "worker"}, {"n", 7}}); }).join();
  auto got = js("return await window.__got;");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, (json{{"from", "worker"}, {"n", 7}}));
}

TEST(Channels, MessagesArriveInOrder) {
  // A task command that streams numbered messages from another thread.
  g_host->dispatcher().set_body("pty_attach", [](app::Invocation& inv) {
    auto ch = inv.channel("onOutput");
    // The thread takes its own copy of the channel handle because it is detached and goes on
    // sending after the body has returned its answer.
    std::thread([ch] {
      for (int i = 0; i < 2000; ++i) {
        // Alternating raw bytes with JSON makes the order hold across both message kinds, not just
        // within one. Message 257 travels as the single byte 1 (257 % 256), while message 258
        // travels as {"i": 258}.
        if (i % 2)
          ch->send_bytes(std::string(1, static_cast<char>(i % 256)));
        else
          ch->send_json(json{{"i", i}});
      }
      ch->send_json(json{{"done", true}});
    }).detach();
    return app::Answer::json(nullptr);
  });
  // The script waits for the done marker, then compares each position with the value sent there. A
  // lost or swapped message is reported as the first bad index with the value found, which says
  // more than a wrong count would.
  auto r = js(R"(
    const V = window.__VELMOR__;
    const seen = [];
    const done = new Promise(resolve => {
      const ch = new V.Channel(m => {
        if (m instanceof ArrayBuffer) seen.push(new Uint8Array(m)[0]);
        else if (m.done) resolve();
        else seen.push(m.i);
      });
      V.invoke("pty_attach", {id: 1, onOutput: ch});
    });
    await done;
    for (let i = 0; i < 2000; i++) if (seen[i] !== (i % 2 ? i % 256 : i)) return {bad: i, got: seen[i]};
    return {count: seen.length};
  )");
  ASSERT_TRUE(r.ok) << r.error;
  // The done marker resolves the promise and is not pushed to seen, so the count is 2000 and not
  // 2001.
  EXPECT_EQ(r.value, (json{{"count", 2000}}));
}

// Many channels open at once (a window of terminals) all deliver, each in its
// own order, however many connections the web view allows to one host.
TEST(Channels, TwelveChannelsAtOnceAllDeliver) {
  g_host->dispatcher().set_body("pty_attach", [](app::Invocation& inv) {
    auto ch = inv.channel("onOutput");
    std::thread([ch] {
      for (int i = 0; i < 50; ++i) ch->send_json(json{{"i", i}});
      ch->send_json(json{{"done", true}});
    }).detach();
    return app::Answer::json(nullptr);
  });
  // The channels are closed only after the race ends, so all twelve are open together. A channel
  // that never delivers would leave Promise.all pending, and the 20 s timer then returns "late"
  // instead of leaving the script waiting.
  auto r = js(R"(
    const V = window.__VELMOR__;
    // All stay open until every one has delivered, as terminals' channels do.
    const channels = [];
    const one = (n) => new Promise(resolve => {
      const seen = [];
      const ch = new V.Channel(m => {
        if (m.done) resolve({n, ok: seen.length === 50 && seen.every((v, i) => v === i)});
        else seen.push(m.i);
      });
      channels.push(ch);
      V.invoke("pty_attach", {id: n, onOutput: ch});
    });
    const late = new Promise(r => setTimeout(() => r("late"), 20000));
    const all = await Promise.race([Promise.all([...Array(12).keys()].map(one)), late]);
    for (const ch of channels) ch.close();
    if (all === "late") return "late";
    return all.filter(x => !x.ok).map(x => x.n);
  )");
  ASSERT_TRUE(r.ok) << r.error;
  // The script returns the numbers of the channels that failed, so an empty array is success. A
  // value such as [3] names the channel with missing or misordered messages, and "late" means that
  // not all of them finished.
  EXPECT_EQ(r.value, json::array());
}

TEST(Channels, SocketAdmitsOnlyThePageWithThisStartsToken) {
  // The page's own socket opens and carries a channel the page opened; a wrong
  // token is refused before the upgrade, and so is a second socket for a
  // channel that has one; a socket for a channel never opened carries nothing.
  g_host->dispatcher().set_body("pty_attach", [](app::Invocation& inv) {
    // Called only for its effect: it opens channel 77 on the host side, which must happen before
    // the page tries a socket for it. Nothing is sent on it.
    inv.channel("onOutput");
    return app::Answer::json(nullptr);
  });
  // The channel never opened is waited for (5 s) before its socket closes.
  auto r = host::call_js(*g_host, R"(
    const place = await (await fetch("ipc://localhost/__channel_socket__", {method: "POST", body: ""})).json();
    await window.__VELMOR__.invoke("pty_attach", {id: 1, onOutput: "__CHANNEL__:77"});
    const open = [];
    const tryOpen = (token, id = 77) => new Promise(resolve => {
      const ws = new WebSocket(`ws://127.0.0.1:${place.port}/channel/${id}?token=${token}`);
      ws.onopen = () => { open.push(ws); resolve("open"); };
      ws.onerror = () => resolve("refused");
    });
    const out = {token_length: place.token.length, right: await tryOpen(place.token),
                 wrong: await tryOpen(place.token.replace(/./, c => c === "a" ? "b" : "a")),
                 none: await tryOpen(""), second: await tryOpen(place.token)};
    // A channel never opened: the socket opens, carries nothing and closes.
    out.unopened = await new Promise(resolve => {
      const ws = new WebSocket(`ws://127.0.0.1:${place.port}/channel/78?token=${place.token}`);
      let messages = 0;
      ws.onmessage = () => messages++;
      ws.onclose = (e) => resolve(`closed ${e.code} after ${messages} messages`);
    });
    for (const ws of open) ws.close();
    return out;
  )",
                         30000);
  ASSERT_TRUE(r.ok) << r.error;
  // The wrong token differs from the right one only in its first character, so its length cannot
  // be what refuses it. The second try uses the right token and is refused because channel 77
  // already has a socket. 1008 is the WebSocket close code for a policy violation.
  EXPECT_EQ(r.value, (json{{"token_length", 64},
                           {"right", "open"},
                           {"wrong", "refused"},
                           {"none", "refused"},
                           {"second", "refused"},
                           {"unopened", "closed 1008 after 0 messages"}}));

  const std::string token(64, 'f'), origin = host::kPageOrigin;
  // An empty id means the request must be refused. The largest id, 4294967295, just fits uint32_t;
  // 4294967296 must be refused and not wrap round to channel 0. The altered tokens are 65 and 63
  // characters long, so neither a longer token with the right start nor a shortened one may pass.
  struct Case {
    std::string target, origin;
    std::optional<uint32_t> id;
  } cases[] = {
      {"/channel/12?token=" + token, origin, 12},
      {"/channel/4294967295?token=" + token, origin, 4294967295u},
      {"/channel/4294967296?token=" + token, origin, std::nullopt},
      {"/channel/12?token=" + token, "http://127.0.0.1:9", std::nullopt},
      {"/channel/12?token=" + token, "", std::nullopt},
      {"/channel/12?token=" + token + "0", origin, std::nullopt},
      {"/channel/12?token=" + token.substr(1), origin, std::nullopt},
      {"/channel/x12?token=" + token, origin, std::nullopt},
      {"/channel/?token=" + token, origin, std::nullopt},
      {"/other/12?token=" + token, origin, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::ChannelSocketServer::admit(c.target, c.origin, token, origin), c.id) << c.target << " " << c.origin;
}

// Peers that connect to the page's socket and say nothing, or say it slowly,
// do not hold up a terminal's output: the page's channel opens over the socket
// and its first message arrives at once.
TEST(Channels, SilentPeersOnThePageSocketDoNotDelayOutput) {
  g_host->dispatcher().set_body("pty_attach", [](app::Invocation& inv) {
    // The message is sent before the body returns its answer, so the time measured in the page
    // covers opening the channel and not a wait for some later worker.
    inv.channel("onOutput")->send_json(json{{"hello", true}});
    return app::Answer::json(nullptr);
  });
  auto place = js(R"(
    return await (await fetch("ipc://localhost/__channel_socket__", {method: "POST", body: ""})).json();
  )");
  ASSERT_TRUE(place.ok) << place.error;
  const auto port = place.value["port"].get<uint16_t>();
  // The context is never run: connect and write below are the blocking forms, which complete
  // without it.
  boost::asio::io_context ioc;
  // Holds the sockets until the test ends. Destroying one closes its connection, and the server
  // would then no longer have a silent peer to deal with.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> silent;
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    s->connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Odd peers send the start of a request line and stop, even ones send nothing, which gives 100
    // of each kind. Both leave the server waiting for the rest of a request.
    if (i % 2) boost::asio::write(*s, boost::asio::buffer(std::string("GET /channel/1?tok")));
    silent.push_back(std::move(s));
  }
  // The page's fetch is wrapped for the length of the test to count requests for channel messages,
  // and put back before returning because later tests use the same page. The address
  // `__channel_socket__` does not contain "__channel__/", so asking for the socket's place is not
  // counted.
  auto r = js(R"(
    const V = window.__VELMOR__;
    let polls = 0;
    const plain = window.fetch;
    window.fetch = (url, init) => { if (String(url).includes("__channel__/")) polls++; return plain(url, init); };
    const start = performance.now();
    let ch;
    const first = await new Promise(resolve => {
      ch = new V.Channel(m => resolve(m));
      V.invoke("pty_attach", {id: 1, onOutput: ch});
    });
    const ms = performance.now() - start;
    const bySocket = !!ch.socket;
    ch.close();
    window.fetch = plain;
    return {first, ms, bySocket, polls};
  )");
  ASSERT_TRUE(r.ok) << r.error;
  std::printf("first channel message after %.1f ms with 200 silent peers\n", r.value["ms"].get<double>());
  EXPECT_EQ(r.value["first"], (json{{"hello", true}}));
  EXPECT_TRUE(r.value["bySocket"].get<bool>());
  // Together with bySocket this shows which way the message came: a fast first message fetched by
  // polling would not prove that the socket got past the silent peers.
  EXPECT_EQ(r.value["polls"], 0);
  // A silent peer may hold its own connection for 3 s: nobody waited for one.
  EXPECT_LT(r.value["ms"].get<double>(), 2000.0);
}

// Keys, acknowledgements and sizes reach the core over the page's command socket
// once it is open, in the order sent, with the answers and errors an invoke gives.
TEST(Channels, TerminalCommandsGoOverTheCommandSocketInOrder) {
  // Shared ownership, because the dispatcher keeps the body, and with it this list, after the test
  // function has returned.
  auto seen = std::make_shared<std::vector<std::string>>();
  g_host->dispatcher().set_body("pty_write", [seen](app::Invocation& inv) {
    seen->push_back(inv.text("data"));
    // The size is taken after the push, so n is the command's place in order of arrival, counting
    // from 1. The page can check the order from the answers alone.
    return app::Answer::json(json{{"n", seen->size()}});
  });
  g_host->dispatcher().set_body("fs_find", [](app::Invocation& inv) {
    return app::Answer::json(json{{"query", inv.text("query")}});
  });
  // The 300 ms pause gives the socket time to open. Requests for pty_write are counted before and
  // after the later twenty, and the difference must be zero; the first fifty may go either way, so
  // their requests are not judged.
  auto r = js(R"(
    const V = window.__VELMOR__;
    const requests = [];
    const plain = window.fetch;
    window.fetch = (url, init) => { requests.push(String(url)); return plain(url, init); };
    const out = {};
    // Sent all at once: the first go as requests while the socket opens.
    const first = await Promise.all([...Array(50).keys()].map(i => V.invoke("pty_write", {id: 1, data: "a" + i})));
    out.first = first.map(a => a.n);
    await new Promise(r => setTimeout(r, 300));
    const before = requests.filter(u => u.endsWith("/pty_write")).length;
    const later = [];
    for (let i = 0; i < 20; i++) later.push((await V.invoke("pty_write", {id: 1, data: "b" + i})).n);
    out.later = later;
    out.laterRequests = requests.filter(u => u.endsWith("/pty_write")).length - before;
    out.missing = await V.invoke("pty_write", {id: 1}).catch(e => e);
    // The project search as the user types goes the same way.
    out.found = await V.invoke("fs_find", {root: "/", query: "ma"});
    out.findRequests = requests.filter(u => u.endsWith("/fs_find")).length;
    window.fetch = plain;
    // The socket as such: a command it does not take, then a message out of form.
    const place = await (await fetch("ipc://localhost/__channel_socket__", {method: "POST", body: ""})).json();
    const ws = new WebSocket(`ws://127.0.0.1:${place.port}/commands?token=${place.token}`);
    await new Promise(r => ws.onopen = r);
    const next = () => new Promise(r => ws.onmessage = e => r(e.data));
    ws.send("7 fs_read_text\n{\"path\":\"/etc/hostname\"}");
    out.refused = await next();
    const closed = new Promise(r => ws.onclose = e => r(e.code));
    ws.send("not a command");
    out.closedWith = await closed;
    return out;
  )");
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<int> first(50), later(20);
  for (int i = 0; i < 50; ++i) first[i] = i + 1;
  // The numbering carries on from the first batch: the later answers are 51 to 70, which shows
  // that moving to the socket neither repeated nor dropped a command.
  for (int i = 0; i < 20; ++i) later[i] = 51 + i;
  EXPECT_EQ(r.value["first"], json(first));
  EXPECT_EQ(r.value["later"], json(later));
  EXPECT_EQ(r.value["laterRequests"], 0);
  EXPECT_EQ(r.value["found"], json({{"query", "ma"}}));
  EXPECT_EQ(r.value["findRequests"], 0);
  EXPECT_EQ(r.value["missing"],
            "invalid args `data` for command `pty_write`: command pty_write missing required key data");
  // The reply repeats the sequence number 7, so the sender can match it to its command. After it
  // come a 0, a newline and the error as a JSON string.
  EXPECT_EQ(r.value["refused"], "7 0\n\"Command fs_read_text is not taken on the command socket\"");
  EXPECT_EQ(r.value["closedWith"], 1008);
  // 50 + 20 commands reached the body; the call without data added nothing. The assertion also
  // guards the indexing below.
  ASSERT_EQ(seen->size(), 70u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*seen)[i], "a" + std::to_string(i));
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*seen)[50 + i], "b" + std::to_string(i));

  const std::string token(64, 'f'), origin = host::kPageOrigin;
  struct Admit {
    std::string target, origin;
    bool admitted;
  } admits[] = {
      {"/commands?token=" + token, origin, true},        {"/commands?token=" + token, "http://127.0.0.1:9", false},
      {"/commands?token=" + token + "0", origin, false}, {"/commands?token=", origin, false},
      {"/commandsx?token=" + token, origin, false},      {"/channel/1?token=" + token, origin, false},
  };
  // The path must match as a whole: "/commandsx" is refused, and so is a channel path even with
  // the right token. A wrong origin, a longer token and an empty token are refused as well.
  for (const auto& a : admits)
    EXPECT_EQ(host::ChannelSocketServer::admit_commands(a.target, a.origin, token, origin), a.admitted) << a.target;

  // The form is a sequence number, one space, a name, a newline and the body. Only the first
  // newline splits, so "line\nline" stays whole, and the body may be empty. The number with 16
  // digits would fit uint64_t but must still be refused. Refused rows leave seq, name and body at
  // their defaults, which are not compared.
  struct Parse {
    std::string text;
    bool ok;
    uint64_t seq;
    std::string name, body;
  } parses[] = {
      {"12 pty_write\n{\"id\":1}", true, 12, "pty_write", "{\"id\":1}"},
      {"0 pty_ack\n", true, 0, "pty_ack", ""},
      {"1 a\nline\nline", true, 1, "a", "line\nline"},
      {"x1 pty_write\n{}", false},
      {" pty_write\n{}", false},
      {"1  pty_write\n{}", false},
      {"1 pty_write {}", false},
      {"1 pty write\n{}", false},
      {"1234567890123456 a\n{}", false},
      {"", false},
  };
  for (const auto& p : parses) {
    auto m = host::parse_command_message(p.text);
    // An assertion and not an expectation, because a message wrongly refused or admitted makes the
    // comparisons below meaningless.
    ASSERT_EQ(m.has_value(), p.ok) << p.text;
    if (!m) continue;
    EXPECT_EQ(m->seq, p.seq);
    EXPECT_EQ(m->name, p.name);
    EXPECT_EQ(m->body, p.body);
  }
}

TEST(Security, PreviewFrameCannotInvoke) {
  bool called = false;
  // The handler belongs to the shared host, so it is kept here and put back at the end; the
  // preview test that follows needs the real one to serve its folder.
  auto saved_handler = g_host->preview_handler;
  g_host->dispatcher().set_body("app_shell", [&](app::Invocation&) {
    called = true;
    return app::Answer::json("secret");
  });
  // Answers any preview request with the same page. Its script tries a command from inside the
  // frame and posts the outcome, whether a status or an error, to the parent window.
  g_host->preview_handler = [](const workspace::PreviewRequest&) {
    host::SchemeReply r;
    r.content_type = "text/html";
    r.body = R"(<html><body><script>
      fetch("ipc://localhost/app_shell", {method: "POST", body: "{}"})
        .then(r => r.text().then(t => parent.postMessage({status: r.status, body: t}, "*")))
        .catch(e => parent.postMessage({error: String(e)}, "*"));
    </script></body></html>)";
    return r;
  };
  auto r = js(R"(
    const result = new Promise(resolve => window.addEventListener("message", e => resolve(e.data), {once: true}));
    const f = document.createElement("iframe");
    f.src = "preview://k1/page.html";
    document.body.appendChild(f);
    const v = await Promise.race([result, new Promise(r => setTimeout(() => r({timeout: true}), 5000))]);
    f.remove();
    return v;
  )");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(called);
  // Silence would prove nothing, since the frame's script may not have run at all. A report of
  // either kind is required: a fetch that failed outright is accepted, and one that got a reply
  // must show 403.
  EXPECT_FALSE(r.value.contains("timeout")) << r.value;
  if (r.value.contains("status")) {
    EXPECT_EQ(r.value["status"], 403);
  }
  g_host->preview_handler = saved_handler;
}

TEST(Preview, RegisteredFolderIsServedToAFrame) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/velmor-preview-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the page asks for it.
    std::ofstream(dir + "/hello.html")
        << "<html><body>hello from the project<script>parent.postMessage({text: document.body.innerText}, '*')"
           "</script></body></html>";
  }
  // Dumping the path as JSON gives a quoted and escaped string that is also a valid JavaScript
  // literal. The key that preview_register returns becomes the host part of the preview address,
  // and the frame reports its text back by postMessage.
  auto r = host::call_js(
      *g_host, "const key = await window.__VELMOR__.invoke('preview_register', {root: " + json(dir).dump() + R"(});
    const result = new Promise(resolve => window.addEventListener("message", e => resolve(e.data), {once: true}));
    const f = document.createElement("iframe");
    f.src = "preview://" + key + "/hello.html";
    document.body.appendChild(f);
    const v = await Promise.race([result, new Promise(r => setTimeout(() => r({timeout: true}), 5000))]);
    f.remove();
    return v;
  )");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (json{{"text", "hello from the project"}}));
  std::filesystem::remove_all(dir);
}

}  // namespace
