// A lone keystroke's echo: one byte written to a terminal whose program
// echoes it (cat on a raw tty, as a shell's line editor does), timed until
// the echo's output frame arrives; on a desktop page channel and on a phone's
// WebSocket (to the bridge directly or through the sidecar's relay).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/stats.h"
#include "fakes/recording_channel.h"
#include "support/ws_client.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/terminal/terminal_spawn.h"
#include "workspace/terminal/view_lease.h"

namespace velmor::bench {

// Terminals that run cat on a raw tty without the tty's own echo: every byte
// typed comes back once, from the program.
inline std::shared_ptr<terminal::TerminalManager> echoing_manager() {
  return std::make_shared<terminal::TerminalManager>(
      std::filesystem::temp_directory_path(), app::EventSink{}, app::EventSink{}, [] {
        return terminal::TerminalPrefs{std::string("/bin/sh"), {"-c", "stty raw -echo; exec cat"}, {}, "", ""};
      });
}

inline void report_echo(benchmark::State& state, const std::vector<double>& echo_us) {
  state.counters["p50_us"] = percentile(echo_us, 0.50);
  state.counters["p99_us"] = percentile(echo_us, 0.99);
  state.counters["max_us"] = percentile(echo_us, 1.0);
}

// The desktop page's channel: input straight into the terminal, its output
// on the channel (acknowledged at once, as the page does).
inline void desktop_keystroke_echo(benchmark::State& state, terminal::TerminalManager& m) {
  auto ch = std::make_shared<fakes::RecordingChannel>(1, fakes::RecordingChannel::Keep::none);
  terminal::SpawnRequest req{"/tmp", 80, 24, 1, 1, "", std::nullopt, ch};
  auto info = terminal::spawn_terminal(m, req);
  if (!info) {
    state.SkipWithError("spawn failed");
    return;
  }
  ch->on_bytes(
      [output = std::weak_ptr<terminal::TerminalOutput>(m.terminal_handle(info->id)->first)](std::string_view b) {
        if (auto o = output.lock()) o->acknowledge(terminal::SubscriberKey::local(), b.size());
      });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // stty has run
  std::vector<double> echo_us;
  for (auto _ : state) {
    const size_t before = ch->byte_count();
    const auto t0 = std::chrono::steady_clock::now();
    if (!terminal::write_terminal_input(m, info->id, "x") || !ch->wait_bytes(before + 1, 5000)) {
      state.SkipWithError("no echo");
      break;
    }
    echo_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report_echo(state, echo_us);
  (void)terminal::kill_terminal(m, info->id);
}

// A phone that is already greeted: it spawns a terminal on channel 1, then
// types one byte per round and waits for the binary frame of its echo (the
// call's result frame comes too, before or after it).
inline void phone_keystroke_echo(benchmark::State& state, support::WsClient& phone) {
  using namespace std::chrono_literals;
  uint64_t call_id = 1;
  phone.write(nlohmann::json{{"type", "call"},
                             {"id", call_id++},
                             {"cmd", "pty_spawn"},
                             {"args", {{"onOutput", {1}}, {"cwd", "/tmp"}, {"cols", 80}, {"rows", 24}}}}
                  .dump());
  std::optional<uint32_t> id;
  for (int i = 0; i < 20 && !id; ++i) {
    auto got = phone.read(5s);
    if (got.ec) break;
    if (!got.text) continue;
    auto msg = nlohmann::json::parse(got.data, nullptr, false);
    if (msg.value("type", "") == "result" && msg.value("ok", false) && msg["value"].is_object() &&
        msg["value"].contains("id"))
      id = msg["value"]["id"].get<uint32_t>();
  }
  if (!id) {
    state.SkipWithError("no terminal");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // stty has run
  std::vector<double> echo_us;
  size_t unacked = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (phone.write(nlohmann::json{
            {"type", "call"}, {"id", call_id++}, {"cmd", "pty_write"}, {"args", {{"id", *id}, {"data", "x"}}}}
                        .dump())) {
      state.SkipWithError("write failed");
      break;
    }
    bool echoed = false;
    while (!echoed) {
      auto got = phone.read(5s);
      if (got.ec) break;
      if (!got.text && got.data.size() > 4) {
        echoed = true;
        unacked += got.data.size() - 4;
      }
    }
    if (!echoed) {
      state.SkipWithError("no echo");
      break;
    }
    echo_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (unacked >= 4096) {
      state.PauseTiming();
      phone.write(nlohmann::json{{"type", "call"},
                                 {"id", call_id++},
                                 {"cmd", "pty_ack"},
                                 {"args", {{"id", *id}, {"channel", 1}, {"bytes", unacked}}}}
                      .dump());
      unacked = 0;
      state.ResumeTiming();
    }
  }
  report_echo(state, echo_us);
}

}  // namespace velmor::bench
