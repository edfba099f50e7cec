/*
 * Plays the application for tests: it takes tasks for the main thread and records the events and
 * channels the tested code uses. The loop mode chosen at construction decides whether a posted
 * task runs, waits, is dropped or is refused. qmu_ guards the task queue and the stop flag, while
 * mu_ guards events, channels and the emit failure, so a running task can emit without touching
 * the queue's lock.
 */
#include "fakes/fake_app.h"

#include <chrono>
#include <stdexcept>

namespace velmor::fakes {

FakeApp::FakeApp(MainLoop loop) : loop_(loop) {
  if (loop_ != MainLoop::running) return;
  main_ = std::thread([this] {
    std::unique_lock lk(qmu_);
    for (;;) {
      qcv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      // Leaves once the queue is empty, so tasks accepted before the stop still run.
      if (queue_.empty() && stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked while the task runs: a task that calls post_main would otherwise deadlock on
      // qmu_.
      lk.unlock();
      fn();
      lk.lock();
    }
  });
  // Set here, not by the thread: readers on other threads come after the
  // constructor, and the thread's own work comes through the locked queue.
  main_id_ = main_.get_id();
}

// Without a main thread there is nothing to join, and tasks still queued in stalled mode are freed
// without running.
FakeApp::~FakeApp() {
  {
    std::lock_guard lk(qmu_);
    stop_ = true;
  }
  qcv_.notify_all();
  if (main_.joinable()) main_.join();
}

// True means accepted, not run: dropping and stalled also return it. at_once runs the task on the
// caller's thread before returning.
bool FakeApp::post_main(std::function<void()> fn) {
  switch (loop_) {
    case MainLoop::refusing:
      return false;
    case MainLoop::dropping:
      return true;  // the task is freed here without running
    case MainLoop::at_once:
      fn();
      return true;
    case MainLoop::running:
    case MainLoop::stalled:
      break;
  }
  {
    std::lock_guard lk(qmu_);
    if (stop_) return false;
    queue_.push_back(std::move(fn));
  }
  qcv_.notify_all();
  return true;
}

// With at_once every thread counts as the main one; in the refusing, dropping and stalled modes
// none does.
bool FakeApp::on_main_thread() const {
  if (loop_ == MainLoop::at_once) return true;
  return loop_ == MainLoop::running && std::this_thread::get_id() == main_id_;
}

// Creates the channel on first request and returns the same object for that id afterwards, so a
// test sees what the tested code sent.
std::shared_ptr<RecordingChannel> FakeApp::recording_channel(uint32_t id) {
  std::lock_guard lk(mu_);
  auto& ch = channels_[id];
  if (!ch) ch = std::make_shared<RecordingChannel>(id);
  return ch;
}

std::shared_ptr<app::OutputChannel> FakeApp::channel(uint32_t id) { return recording_channel(id); }

void FakeApp::fail_emits(std::optional<std::string> why) {
  std::lock_guard lk(mu_);
  emit_failure_ = std::move(why);
}

void FakeApp::emit_to_page(const std::string& event, const std::string& payload_json) {
  {
    std::lock_guard lk(mu_);
    // Throws before recording, so a failed emit leaves no event and wakes no waiter.
    if (emit_failure_) throw std::runtime_error(*emit_failure_);
    events_.push_back({event, payload_json});
  }
  cv_.notify_all();
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) out.push_back({e.name, nlohmann::json::parse(e.text)});
  return out;
}

std::vector<nlohmann::json> FakeApp::events_named(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (const auto& text : event_texts(name)) out.push_back(nlohmann::json::parse(text));
  return out;
}

std::vector<std::string> FakeApp::event_texts(const std::string& name) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.text);
  return out;
}

size_t FakeApp::event_count() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

// The caller must hold mu_.
size_t FakeApp::count_locked(const std::string& name) const {
  size_t n = 0;
  for (const auto& e : events_) n += e.name == name;
  return n;
}

bool FakeApp::wait_event(const std::string& name, int timeout_ms) const { return wait_events(name, 1, timeout_ms); }

// Counts every event since construction, not since this call: if two have already arrived, waiting
// for 2 returns true at once. False means the time ran out.
bool FakeApp::wait_events(const std::string& name, size_t n, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return count_locked(name) >= n; });
}

}  // namespace velmor::fakes
