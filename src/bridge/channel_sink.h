// A phone's output channel: what a terminal sends into it becomes channel
// messages on the phone's connection. It never waits: a message the queue
// does not take costs the phone this channel (it attaches again), never the
// terminal or the other phones any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/output_channel.h"
#include "bridge/bridge_connection.h"
#include "common/result.h"

namespace velmor::bridge {

// Either a JSON text (sent as a channel message) or bytes (binary messages).
struct ChannelBody {
  bool is_json = false;
  std::string_view data;
};

// Queues one producer's body for `channel`: ok, or the text of
// "native.error.channelUnavailable" (closing connection; or a message too long
// or refused, in which case the channel is recorded as lagging and the rest of
// the body is dropped).
Status forward_channel_events(BridgeConnection& conn, uint32_t channel, ChannelBody body);

class BridgeChannelSink : public app::OutputChannel {
 public:
  BridgeChannelSink(std::shared_ptr<BridgeConnection> conn, uint32_t channel);

  uint32_t id() const override { return internal_id_; }
  uint32_t channel() const { return channel_; }
  bool send_bytes(std::string_view bytes) override;
  bool send_json(const nlohmann::json& value) override;
  bool send_ordered(const nlohmann::ordered_json& value) override;
  // A closing connection takes nothing more.
  bool closed() const override { return conn_->closing.load(); }

 private:
  std::shared_ptr<BridgeConnection> conn_;
  const uint32_t channel_;
  const uint32_t internal_id_;
};

// Wraps a sink for the terminal manager, which sends to phones as to the page.
std::shared_ptr<BridgeChannelSink> open_bridge_channel(std::shared_ptr<BridgeConnection> conn, uint32_t channel);

}  // namespace velmor::bridge
