/*
 * Carries input to terminals and ends them. Input is turned into bytes, queued on the terminal's
 * entry without waiting, and written to the pseudo-terminal by a writer loop. Both ways of ending
 * terminals first copy the shared pointers out of the table and then act on the copies: wake
 * whoever waits on the output, let the job note its processes, kill the shell, and end the whole
 * job if the terminal is still listed after the grace period.
 */
#include "workspace/terminal/terminal_input.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "app/i18n.h"

namespace velmor::terminal {

// Binary mode decodes each UTF-8 sequence to its code point and emits that as one byte: C3 A9
// gives (3 << 6) | 0x29 = 0xE9. A character above U+00FF fails the whole call, so no partial
// output is returned.
Result<std::string> encode_terminal_input(const std::string& data, bool binary) {
  if (!binary) return data;
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size();) {
    auto b = static_cast<unsigned char>(data[i]);
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else {
      cp = b & 0x07, len = 4;
    }
    for (size_t k = 1; k < len && i + k < data.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(data[i + k]) & 0x3F);
    if (cp > 0xFF) {
      // Four-byte sequences give at most 21 bits, or six hex digits, which fit here.
      char hex[16];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
      return Result<std::string>::fail_text(
          std::string("o caminho binario do terminal so aceita chars ate U+00FF e recebeu U+") + hex);
    }
    out.push_back(static_cast<char>(cp));
    i += len;
  }
  return out;
}

Status write_terminal_input(const TerminalManager& m, uint32_t id, std::string bytes) {
  // Only the sender is copied out, so the send itself happens outside the callback.
  auto input = m.with_terminal(id, [](TerminalEntry& e) { return e.input; });
  if (!input) return Status::fail(input.error());
  switch (input->try_send(std::move(bytes))) {
    case TrySend::Sent:
      return ok_status();
    case TrySend::Full:
      return text_error(app::tr("native.error.terminalBusy"));
    case TrySend::Closed:
      break;
  }
  return text_error(session_ended());
}

void terminal_input_writer(Receiver<std::string> rx, platform::PtyWriter& writer) {
  std::string msg;
  while (rx.recv(msg) == Recv::Item) {
    // A failed write ends the loop, and messages still queued are not written.
    if (!writer.write_all(msg)) return;
    (void)writer.flush();
  }
}

Status kill_terminal(const TerminalManager& m, uint32_t id) {
  std::shared_ptr<TerminalOutput> output;
  std::shared_ptr<platform::PtyProcess> killer;
  std::shared_ptr<process::KillOnCloseJob> job;
  auto found = m.with_terminal(id, [&](TerminalEntry& e) {
    output = e.output;
    killer = e.killer;
    job = e.job;
  });
  // An unknown id returns here, before anything is killed.
  if (!found) return found;
  // A view that stopped acknowledging must not hold back the last output.
  if (output) output->wake_all_waiters();
  // The job learns of sessions its processes started while the shell still
  // holds them below itself; once it is killed they are orphans.
  if (job) (void)job->process_ids();
  if (killer) (void)killer->kill();
  // The manager is captured by value, so the copy keeps the table alive until the watchdog has
  // asked its question.
  auto still_listed = [m, id] { return m.has_terminal(id); };
  auto grace = m.backend->kill_grace;
  bool watching = m.threads->start([still_listed, grace, job]() mutable {
    std::this_thread::sleep_for(grace);
    // A terminal that left the table during the grace period has ended by itself, and its job is
    // left alone.
    if (still_listed() && job) job->terminate();
  });
  // Without a watchdog, end the whole tree at once rather than never.
  if (!watching && job) job->terminate();
  return ok_status();
}

void stop_all_terminals(const TerminalManager& m) {
  // Set before any kill, because autosave_pass checks this flag just before it saves a record.
  m.shutdown_flag->store(true);
  struct Noted {
    uint32_t id;
    std::shared_ptr<TerminalOutput> output;
    std::shared_ptr<platform::PtyProcess> killer;
    std::shared_ptr<process::KillOnCloseJob> job;
  };
  std::vector<Noted> noted;
  m.for_each_terminal([&](TerminalEntry& e) { noted.push_back({e.info.id, e.output, e.killer, e.job}); });
  for (auto& n : noted) {
    if (n.output) n.output->wake_all_waiters();
    n.output.reset();
  }
  for (auto& n : noted) {
    if (n.job) (void)n.job->process_ids();  // as in kill_terminal
    if (n.killer) (void)n.killer->kill();
  }
  if (noted.empty()) return;
  // One wait covers all the shells, since they were all killed beforehand.
  std::this_thread::sleep_for(m.backend->kill_grace);
  // Entries that are gone already come back empty. The others are ended from this list, outside
  // the table's lock.
  std::vector<TerminalEntry> removed;
  for (auto& n : noted)
    if (auto e = m.remove_terminal_entry(n.id)) removed.push_back(std::move(*e));
  for (auto& e : removed)
    if (e.job) e.job->terminate();
  // Releases the entries' input senders before the join, since a writer loop runs until every
  // sender is gone.
  removed.clear();
  // Let the terminals' own threads see their end.
  m.threads->join_all(std::chrono::milliseconds(500));
}

}  // namespace velmor::terminal
