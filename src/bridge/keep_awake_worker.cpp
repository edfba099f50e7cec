#include "bridge/keep_awake_worker.h"

#include <system_error>
#include <type_traits>
#include <utility>

#include "common/thread_name.h"

namespace velmor::bridge {

KeepAwakeSender::End::End(std::shared_ptr<KeepAwakeChannel> c) : channel(std::move(c)) { channel->add_sender(); }
KeepAwakeSender::End::~End() { channel->drop_sender(); }

KeepAwakeSender::KeepAwakeSender(std::shared_ptr<KeepAwakeChannel> channel)
    : end_(channel ? std::make_shared<End>(std::move(channel)) : nullptr) {}

bool KeepAwakeSender::send(KeepAwakeMessage m) const {
  try {
    return end_ && end_->channel->push(std::move(m));
  } catch (...) {
    return false;
  }
}

KeepAwakeState::KeepAwakeState(bool enabled, std::shared_ptr<platform::KeepAwakeBackend> backend, Log log)
    : enabled_(enabled), backend_(std::move(backend)), log_(std::move(log)) {}

uint32_t KeepAwakeState::count(const std::string& reason) const {
  auto it = reasons_.find(reason);
  return it == reasons_.end() ? 0 : it->second;
}

void KeepAwakeState::apply(const KeepAwakeMessage& m) {
  if (!shut_down_) {
    std::visit(
        [&](const auto& msg) {
          using T = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<T, KeepAwakeSetEnabled>) {
            enabled_ = msg.enabled;
          } else if constexpr (std::is_same_v<T, KeepAwakeAcquire>) {
            ++reasons_[msg.reason];
          } else if constexpr (std::is_same_v<T, KeepAwakeRelease>) {
            auto it = reasons_.find(msg.reason);
            if (it != reasons_.end() && --it->second == 0) reasons_.erase(it);
          } else if constexpr (std::is_same_v<T, KeepAwakeForget>) {
            reasons_.erase(msg.reason);
          } else if constexpr (std::is_same_v<T, KeepAwakeReleaseAll>) {
            reasons_.clear();
          } else {  // KeepAwakeShutdown, KeepAwakeStopAck
            shut_down_ = true;
            reasons_.clear();
          }
        },
        m);
  }
  decide();
}

void KeepAwakeState::decide() {
  const bool stay_awake = enabled_ && !shut_down_ && !reasons_.empty();
  if (stay_awake && !hold_) {
    auto held = backend_ ? backend_->hold() : Result<std::unique_ptr<platform::WakeHold>>::fail_text("no backend");
    if (held.ok() && held.value()) {
      hold_ = std::move(held.value());
      if (log_) log_("vigília ativa: celular conectado");
    } else if (log_) {
      log_("vigília indisponível: system: " + (held.ok() ? std::string("no hold") : error_text(held.error())));
    }
  } else if (!stay_awake && hold_) {
    hold_.reset();
    if (log_) log_("vigília liberada");
  }
}

namespace {

void keep_awake_thread_main(std::stop_token stop, const std::shared_ptr<KeepAwakeChannel>& channel,
                            KeepAwakeState& state) {
  set_thread_name("velmor-awake");
  for (;;) {
    KeepAwakeMessage m;
    const auto got = channel->pop(stop, m);
    if (got == KeepAwakeChannel::Wait::Message) {
      try {
        state.apply(m);
      } catch (...) {
      }
      if (auto* ack = std::get_if<KeepAwakeStopAck>(&m)) {
        channel->close_receiver();
        if (ack->reply) ack->reply->set_value();
        return;
      }
      continue;
    }
    if (got == KeepAwakeChannel::Wait::SendersGone || stop.stop_requested()) {
      channel->close_receiver();
      state.apply(KeepAwakeShutdown{});
      return;
    }
  }
}

}  // namespace

KeepAwakeWorker::KeepAwakeWorker(std::shared_ptr<KeepAwakeChannel> channel, KeepAwakeState state)
    : thread_([channel = std::move(channel), state = std::move(state)](std::stop_token stop) mutable {
        try {
          keep_awake_thread_main(stop, channel, state);
        } catch (...) {
        }
      }) {}

KeepAwakeWorker::~KeepAwakeWorker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool KeepAwakeHandle::stop_and_wait(std::chrono::milliseconds wait) const {
  if (!sender_) return false;
  auto reply = std::make_shared<std::promise<void>>();
  auto done = reply->get_future();
  if (!sender_.send(KeepAwakeStopAck{reply})) return false;
  return done.wait_for(wait) == std::future_status::ready;
}

Result<std::shared_ptr<KeepAwakeHandle>> start_keep_awake_worker(bool enabled,
                                                                 std::shared_ptr<platform::KeepAwakeBackend> backend,
                                                                 KeepAwakeState::Log log) {
  try {
    auto channel = std::make_shared<KeepAwakeChannel>();
    KeepAwakeSender sender(channel);
    auto worker =
        std::make_shared<KeepAwakeWorker>(channel, KeepAwakeState(enabled, std::move(backend), std::move(log)));
    return std::make_shared<KeepAwakeHandle>(std::move(sender), std::move(worker));
  } catch (const std::system_error& e) {
    return text_error(e.what());
  }
}

}  // namespace velmor::bridge
