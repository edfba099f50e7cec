#include "workspace/terminal/output_pump.h"

#include <array>

#include "workspace/terminal/saved_store.h"

namespace velmor::terminal {

namespace {

const std::string kCursorQuery = "\x1b[6n";

// Length of the longest tail of `buf` that begins the cursor query.
size_t query_prefix_tail(const std::string& buf) {
  for (size_t k = kCursorQuery.size() - 1; k > 0; --k)
    if (buf.size() >= k && buf.compare(buf.size() - k, k, kCursorQuery, 0, k) == 0) return k;
  return 0;
}

}  // namespace

std::string cursor_position_reply(uint16_t row, uint16_t col) {
  return "\x1b[" + std::to_string(row == 0 ? 1 : row) + ";" + std::to_string(col == 0 ? 1 : col) + "R";
}

void PumpGate::open(uint32_t id, std::unique_ptr<OutputJournal> journal) {
  {
    std::lock_guard lk(mu_);
    opened_ = true;
    id_ = id;
    journal_ = std::move(journal);
  }
  cv_.notify_all();
}

void PumpGate::abort() {
  {
    std::lock_guard lk(mu_);
    aborted_ = true;
  }
  cv_.notify_all();
}

bool PumpGate::wait(uint32_t& id, std::unique_ptr<OutputJournal>& journal) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return opened_ || aborted_; });
  if (!opened_) return false;
  id = id_;
  journal = std::move(journal_);
  return true;
}

void pty_reader_loop(ReaderState st) {
  std::array<char, kReadSize> buf;
  std::string probe;
  uint64_t bytes_read = 0;
  for (;;) {
    // A process that left the terminal's session can keep the terminal open
    // after its end: the pump wakes the reader as it goes.
    auto got = st.reader->read_unless_woken(buf.data(), buf.size());
    if (!got) {
      if (!st.pump.receiver_alive()) break;
      continue;
    }
    auto& n = *got;
    if (!n || *n == 0) break;
    std::string chunk;
    if (!st.cursor_reply) {
      chunk.assign(buf.data(), *n);
      // Under a flood each read finds a few KiB and the next ones are already
      // there: taken together, the pump is woken once for them, not per read.
      while (chunk.size() < kCoalesceSize) {
        const size_t more = st.reader->read_ready(buf.data(), std::min(buf.size(), kCoalesceSize - chunk.size()));
        if (more == 0) break;
        chunk.append(buf.data(), more);
      }
    } else {
      probe.append(buf.data(), *n);
      bytes_read += *n;
      auto pos = probe.find(kCursorQuery);
      if (pos != std::string::npos) {
        chunk = probe.substr(0, pos) + probe.substr(pos + kCursorQuery.size());
        probe.clear();
        (void)st.input.try_send(std::move(*st.cursor_reply));
        st.cursor_reply.reset();
      } else if (bytes_read < 512) {
        size_t keep = query_prefix_tail(probe);
        chunk = probe.substr(0, probe.size() - keep);
        probe.erase(0, probe.size() - keep);
      } else {
        // Too late for a start-up query: whatever comes now passes untouched.
        st.cursor_reply.reset();
        chunk = std::move(probe);
        probe.clear();
      }
      if (!st.cursor_reply) st.input.reset();
    }
    if (chunk.empty()) continue;
    if (!st.pump.send(std::move(chunk))) break;
  }
  st.cursor_reply.reset();
  if (!probe.empty()) (void)st.pump.send(std::move(probe));
}

void terminal_child_waiter(std::shared_ptr<platform::PtyProcess> child, Sender<PumpMessage> pump) {
  auto status = child->wait();
  PumpExit report;
  if (status) report.status = *status;
  child.reset();
  (void)pump.send(std::move(report));
}

void emit_pty_exit(const app::EventSink& sink, const PtyExit& e) { sink.ordered(serialize_pty_exit(e)); }

namespace {

void publish(TerminalOutput& output, OutputJournal* journal, std::string& batch) {
  if (batch.empty()) return;
  output.wait_for_room();
  if (journal) journal->append(batch);
  output.push(OutputMessage::output(std::move(batch)));
  batch.clear();
}

void handle_exit(PumpState& st, uint32_t id, const PumpExit& report) {
  int32_t code = -1;
  std::optional<std::string> signal;
  if (report.status) {
    code = static_cast<int32_t>(report.status->code);
    signal = report.status->signal;
  }
  bool early = false;
  if (auto entry = st.manager.remove_terminal_entry(id)) {
    early = SteadyClock::now() - entry->started_at < std::chrono::seconds(1);
    st.output->close();
    if (st.manager.saved && !st.manager.shutdown_flag->load()) {
      TermSize size = entry->local_size.value_or(TermSize{entry->info.cols, entry->info.rows});
      st.manager.saved->save_record(entry->info.tag, entry->saved_cwd.value_or(entry->info.cwd), size);
    }
    // Dropping the entry closes the terminal and ends what is left in its job.
    entry.reset();
  }
  emit_pty_exit(st.manager.exit_sink, PtyExit{id, code, signal, early});
  st.output->push(OutputMessage::text(exit_frame(code, early, signal)));
}

}  // namespace

void terminal_output_pump(PumpState st) {
  uint32_t id = 0;
  std::unique_ptr<OutputJournal> journal;
  if (!st.gate->wait(id, journal)) return;
  st.gate.reset();

  std::optional<PumpExit> pending;
  std::string batch;
  PumpMessage msg;
  auto last_publish = SteadyClock::time_point{};
  while (!pending) {
    if (st.rx.recv(msg) == Recv::Disconnected) return;
    if (auto* e = std::get_if<PumpExit>(&msg)) {
      pending = *e;
      break;
    }
    batch = std::move(std::get<std::string>(msg));
    // Output after a quiet spell (an echo, a prompt) goes out at once with
    // whatever is already queued; only output that keeps coming is batched.
    auto now = SteadyClock::now();
    auto deadline = now - last_publish < kBatchWindow ? now + kBatchWindow : now;
    // The pump wakes when the batch could be closed or its window ends, not
    // for every read the reader hands over meanwhile.
    while (batch.size() <= kBatchLimit) {
      if (st.rx.recv_when(msg, deadline, kBatchLimit + 1 - batch.size()) != Recv::Item) break;
      if (auto* e = std::get_if<PumpExit>(&msg)) {
        pending = *e;
        break;
      }
      batch += std::get<std::string>(msg);
    }
    publish(*st.output, journal.get(), batch);
    last_publish = SteadyClock::now();
  }
  // The process has ended; what it wrote last may still be on its way from
  // the reader. Take it (briefly: a leftover background process may hold the
  // terminal open) so that the views see it before the exit.
  auto drain_until = SteadyClock::now() + st.manager.backend->exit_drain;
  while (st.rx.recv_until(msg, drain_until) == Recv::Item) {
    if (auto* chunk = std::get_if<std::string>(&msg)) {
      batch += *chunk;
      if (batch.size() > kBatchLimit) publish(*st.output, journal.get(), batch);
    }
  }
  publish(*st.output, journal.get(), batch);
  handle_exit(st, id, *pending);
}

}  // namespace velmor::terminal
