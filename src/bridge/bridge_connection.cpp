/*
 * Passes messages and signals from any thread to the loop of one phone connection. Senders go
 * through map_bridge_send_error, which queues a message or closes the connection; the loop takes
 * out messages, lagging channels and the close frame. Mutexes are held only for short copies and
 * swaps.
 */
#include "bridge/bridge_connection.h"

#include "app/i18n.h"

namespace velmor::bridge {

void WakeSignal::notify() {
  pending_.store(true);
  std::function<void()> waker;
  {
    std::lock_guard lk(mu_);
    waker = waker_;
  }
  // Called outside the lock, on a copy, so a waker may call set_waker without deadlock.
  if (waker) waker();
}

void WakeSignal::set_waker(std::function<void()> waker) {
  std::lock_guard lk(mu_);
  waker_ = std::move(waker);
}

bool OutgoingQueue::try_push(WsMessage m) {
  std::function<void()> notify;
  {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(m));
    notify = on_push_;
  }
  if (notify) notify();
  return true;
}

std::optional<WsMessage> OutgoingQueue::try_pop() {
  std::lock_guard lk(mu_);
  if (items_.empty()) return std::nullopt;
  auto m = std::move(items_.front());
  items_.pop_front();
  return m;
}

bool OutgoingQueue::empty() const {
  std::lock_guard lk(mu_);
  return items_.empty();
}

void OutgoingQueue::close() {
  // Declared before the lock, so the dropped messages are freed after the mutex is released.
  std::deque<WsMessage> dropped;
  std::lock_guard lk(mu_);
  closed_ = true;
  dropped.swap(items_);
  on_push_ = nullptr;
}

void OutgoingQueue::set_on_push(std::function<void()> on_push) {
  std::lock_guard lk(mu_);
  on_push_ = std::move(on_push);
}

void BridgeConnection::close_from_desktop() {
  closing.exchange(true);
  wake.notify();
}

void BridgeConnection::mark_lagging(uint32_t channel) {
  std::lock_guard lk(lagging_mu);
  lagging_channels.push_back(channel);
}

std::vector<uint32_t> BridgeConnection::take_lagging() {
  std::vector<uint32_t> out;
  std::lock_guard lk(lagging_mu);
  out.swap(lagging_channels);
  return out;
}

std::optional<CloseFrame> BridgeConnection::take_close_frame() {
  std::lock_guard lk(close_mu);
  auto frame = std::move(close_slot);
  // A moved-from optional still holds a value; without the reset a second take would return an
  // emptied frame.
  close_slot.reset();
  return frame;
}

Status map_bridge_send_error(BridgeConnection& conn, WsMessage message) {
  if (conn.closing.load()) return text_error(app::tr("native.error.bridgeDisconnected"));
  // A message of exactly kMaxMessageBytes still passes.
  if (message.data.size() <= kMaxMessageBytes && conn.outgoing.try_push(std::move(message))) return ok_status();
  conn.close_from_desktop();
  return text_error(app::tr("native.error.bridgeLagging"));
}

}  // namespace velmor::bridge
