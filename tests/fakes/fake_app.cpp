#include "fakes/fake_app.h"

#include <chrono>

namespace velmor::fakes {

bool RecordingChannel::send_bytes(std::string_view bytes) {
  if (closed_) return false;
  {
    std::lock_guard lk(mu_);
    bytes_.append(bytes);
  }
  cv_.notify_all();
  return true;
}

bool RecordingChannel::send_json(const nlohmann::json& value) {
  if (closed_) return false;
  {
    std::lock_guard lk(mu_);
    json_.push_back(value);
  }
  cv_.notify_all();
  return true;
}

std::string RecordingChannel::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

std::vector<nlohmann::json> RecordingChannel::json_messages() const {
  std::lock_guard lk(mu_);
  return json_;
}

bool RecordingChannel::wait_for(const std::function<bool(const std::string&)>& pred, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(bytes_); });
}

FakeApp::FakeApp() {
  main_ = std::thread([this] {
    std::unique_lock lk(qmu_);
    for (;;) {
      qcv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  });
  // Set here, not by the thread: readers on other threads come after the
  // constructor, and the thread's own work comes through the locked queue.
  main_id_ = main_.get_id();
}

FakeApp::~FakeApp() {
  {
    std::lock_guard lk(qmu_);
    stop_ = true;
  }
  qcv_.notify_all();
  main_.join();
}

bool FakeApp::post_main(std::function<void()> fn) {
  {
    std::lock_guard lk(qmu_);
    if (stop_) return false;
    queue_.push_back(std::move(fn));
  }
  qcv_.notify_all();
  return true;
}

bool FakeApp::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

std::shared_ptr<RecordingChannel> FakeApp::recording_channel(uint32_t id) {
  std::lock_guard lk(mu_);
  auto& ch = channels_[id];
  if (!ch) ch = std::make_shared<RecordingChannel>(id);
  return ch;
}

std::shared_ptr<app::OutputChannel> FakeApp::channel(uint32_t id) { return recording_channel(id); }

void FakeApp::emit_to_page(const std::string& event, const std::string& payload_json) {
  {
    std::lock_guard lk(mu_);
    events_.push_back({event, nlohmann::json::parse(payload_json)});
  }
  cv_.notify_all();
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<nlohmann::json> FakeApp::events_named(const std::string& name) const {
  std::lock_guard lk(mu_);
  std::vector<nlohmann::json> out;
  for (auto& e : events_)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

bool FakeApp::wait_event(const std::string& name, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (auto& e : events_)
      if (e.name == name) return true;
    return false;
  });
}

}  // namespace velmor::fakes
