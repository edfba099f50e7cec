// The invoke path end to end in the real host (under Xvfb when there is no
// display): round trip page -> core -> page for a main-thread and a task command
// (p50/p99), output-channel throughput core -> page, and the arrival time of
// 64 KiB channel messages (p99).
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fakes/xvfb.h"
#include "host/gtk_host.h"
#include "host/js_eval.h"

using namespace velmor;
using nlohmann::json;

// Replaces three command bodies in a running host, then lets a script in the page time calls to
// them and prints the figures as one JSON object. The page-loaded callback installs the bodies
// before it starts the worker thread, so the script cannot reach a command that is not yet
// replaced. The worker evaluates the script, prints its result or error, and posts the exit to the
// main thread; main joins it once the host's run returns.
int main() {
  if (!fakes::ensure_display()) return 1;
  // mkdtemp fills in the X's in place, so this has to be a writable array rather than a pointer to
  // a literal.
  char tmpl[] = "/tmp/velmor-bench-XXXXXX";
  ::setenv("XDG_DATA_HOME", ::mkdtemp(tmpl), 1);
  host::RunOptions options;
  std::thread worker;
  options.on_page_loaded = [&](host::GtkHost& h) {
    h.dispatcher().set_body("pty_list", [](app::Invocation&) { return app::Answer::json(json::array()); });
    h.dispatcher().set_body("pty_metrics", [](app::Invocation&) { return app::Answer::json(json::array()); });
    // Streams `bytes` total in 64 KiB messages, stamping each with its send time.
    h.dispatcher().set_body("pty_attach", [](app::Invocation& inv) {
      auto ch = inv.channel("onOutput");
      uint32_t mib = inv.u32("id");
      // The thread holds its own copy of the channel handle, because the command answers at once
      // while messages are still being sent.
      std::thread([ch, mib] {
        std::string chunk(65536, 'x');
        // The id doubles as the mode: 0 asks for one stamped message, any other value is the
        // number of MiB to stream.
        if (mib == 0) {
          // One 64 KiB message stamped with its send time (µs since the epoch),
          // sent while the page's poll is waiting.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          auto us =
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
          std::string stamp = std::to_string(us);
          // The stamp overwrites the first bytes, 16 digits for present-day times, so the chunk
          // stays at 65536 bytes. The page decodes exactly those 16 bytes.
          chunk.replace(0, stamp.size(), stamp);
          ch->send_bytes(chunk);
          return;
        }
        // Sixteen 64 KiB chunks make one MiB, so an id of 256 gives 4096 messages. Widening before
        // the multiplication avoids 32-bit wraparound.
        size_t count = static_cast<size_t>(mib) * 16;
        for (size_t i = 0; i < count; ++i) ch->send_bytes(chunk);
        // The page stops its throughput clock on this message, not on the command's answer, so it
        // must follow the last chunk.
        ch->send_json(json{{"done", true}});
      }).detach();
      return app::Answer::json(nullptr);
    });
    worker = std::thread([&h] {
      host::call_js(h, "while (!window.__VELMOR__) await new Promise(r => setTimeout(r, 20)); return true;");
      auto rt = host::call_js(h, R"(
        const V = window.__VELMOR__;
        const pct = (a, p) => { a.sort((x, y) => x - y); return a[Math.floor(a.length * p)]; };
        const out = {};
        for (const [name, cmd] of [["main", "pty_list"], ["task", "pty_metrics"]]) {
          const times = [];
          for (let i = 0; i < 2000; i++) { const t = performance.now(); await V.invoke(cmd); times.push(performance.now() - t); }
          out[name] = {p50_ms: pct(times, 0.5), p99_ms: pct(times, 0.99)};
        }
        // Throughput: 256 MiB through one channel.
        let got = 0; const gaps = []; let last = 0;
        const t0 = performance.now();
        await new Promise(resolve => {
          const ch = new V.Channel(m => {
            if (m instanceof ArrayBuffer) { got += m.byteLength; const now = performance.now(); if (last) gaps.push(now - last); last = now; }
            else if (m.done) resolve();
          });
          V.invoke("pty_attach", {id: 256, onOutput: ch});
        });
        const secs = (performance.now() - t0) / 1000;
        out.channel = {MiB: got / 1048576, seconds: secs, MiB_per_s: got / 1048576 / secs};
        // Arrival of single 64 KiB messages: send time in the core to delivery in the page.
        const lat = [];
        for (let i = 0; i < 300; i++) {
          lat.push(await new Promise(resolve => {
            const ch = new V.Channel(m => {
              const arrived = (performance.timeOrigin + performance.now()) * 1000;
              const sent = Number(new TextDecoder().decode(new Uint8Array(m, 0, 16)));
              ch.close();
              resolve((arrived - sent) / 1000);
            });
            V.invoke("pty_attach", {id: 0, onOutput: ch});
          }));
        }
        out.message_64k_arrival = {p50_ms: pct(lat, 0.5), p99_ms: pct(lat, 0.99)};
        return out;
      )",
                              600000);
      std::printf("%s\n", rt.ok ? rt.value.dump(2).c_str() : rt.error.c_str());
      h.post_main([&h] { h.exit_now(0); });
    });
  };
  host::run(options);
  worker.join();
  // _Exit does not flush stdio buffers, so the printed result could be lost without this when
  // output is redirected.
  std::fflush(nullptr);
  std::_Exit(0);
}
