/*
 * Turns terminal output into messages on one phone's outgoing queue. The sink's three send methods
 * differ only in how they make the text or bytes; all end in the same forwarding function, which
 * tries the queue once per message and reports failure instead of waiting. A refusal marks the
 * channel as lagging on the connection, where the connection task collects it and tells the phone.
 */
#include "bridge/channel_sink.h"

#include <atomic>

#include "app/i18n.h"
#include "bridge/protocol.h"

namespace velmor::bridge {
namespace {

// One counter for the whole process, so sinks of two phones that use the same channel number still
// get different ids.
std::atomic<uint32_t> g_next_internal_id{1};

Status channel_unavailable() { return text_error(app::tr("native.error.channelUnavailable")); }

std::string compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Status forward_channel_events(BridgeConnection& conn, uint32_t channel, ChannelBody body) {
  if (conn.closing.load()) return channel_unavailable();
  if (body.is_json) {
    WsMessage m{false, channel_frame(channel, body.data)};
    // The limit applies to the finished frame, wrapper included, and not to the body alone.
    if (m.data.size() > kMaxMessageBytes || !conn.outgoing.try_push(std::move(m))) {
      conn.mark_lagging(channel);
      return channel_unavailable();
    }
    return ok_status();
  }
  // Pieces are cut and offered one at a time, so a long payload never sits
  // in memory twice over.
  std::string_view rest = body.data;
  while (!rest.empty()) {
    // The last piece may be shorter, and an empty body queues nothing and still returns ok.
    const size_t n = std::min(rest.size(), kChannelChunkBytes);
    std::string piece(4 + n, '\0');
    // The channel number leads, highest byte first: channel 258 becomes 0, 0, 1, 2.
    piece[0] = static_cast<char>((channel >> 24) & 0xFF);
    piece[1] = static_cast<char>((channel >> 16) & 0xFF);
    piece[2] = static_cast<char>((channel >> 8) & 0xFF);
    piece[3] = static_cast<char>(channel & 0xFF);
    std::copy(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n), piece.begin() + 4);
    rest.remove_prefix(n);
    // Pieces queued before a refusal stay queued; only the rest is dropped.
    if (!conn.outgoing.try_push(WsMessage{true, std::move(piece)})) {
      conn.mark_lagging(channel);
      return channel_unavailable();
    }
  }
  return ok_status();
}

BridgeChannelSink::BridgeChannelSink(std::shared_ptr<BridgeConnection> conn, uint32_t channel)
    : conn_(std::move(conn)), channel_(channel), internal_id_(g_next_internal_id.fetch_add(1)) {}

bool BridgeChannelSink::send_bytes(std::string_view bytes) {
  return forward_channel_events(*conn_, channel_, ChannelBody{false, bytes}).ok();
}

bool BridgeChannelSink::send_json(const nlohmann::json& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return forward_channel_events(*conn_, channel_, ChannelBody{true, text}).ok();
}

bool BridgeChannelSink::send_ordered(const nlohmann::ordered_json& value) {
  const std::string text = compact(value);
  return forward_channel_events(*conn_, channel_, ChannelBody{true, text}).ok();
}

std::shared_ptr<BridgeChannelSink> open_bridge_channel(std::shared_ptr<BridgeConnection> conn, uint32_t channel) {
  return std::make_shared<BridgeChannelSink>(std::move(conn), channel);
}

}  // namespace velmor::bridge
