// A phone for tests that drive the bridge: a WebSocket client that speaks
// "terminal-mobile-v1" and keeps what the bridge sent, by kind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ws_client.h"

namespace velmor::support {

class Phone {
 public:
  // Upgrades at `target` (a relay takes the device in its query or headers)
  // and completes the hello. False unless welcomed.
  bool connect(uint16_t port, const std::string& target = "/pty",
               const std::map<std::string, std::string>& headers = {}) {
    if (ws.open(port, target, headers)) return false;
    auto got = ws.hello();
    if (got.ec) return false;
    welcome = nlohmann::json::parse(got.data, nullptr, false);
    return welcome.is_object() && welcome.value("type", "") == "welcome";
  }

  // Sends a call and reads until its result arrives, keeping everything else.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const uint64_t id = next_id_++;
    ws.write(nlohmann::json{{"type", "call"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    for (int i = 0; i < 2000; ++i) {
      if (auto it = results.find(id); it != results.end()) return it->second;
      if (!read_one()) break;
    }
    return nlohmann::json{{"ok", false}, {"error", "no result"}};
  }

  // Reads until `pred` holds over what arrived (or the connection stops).
  template <class Pred>
  bool read_until(Pred pred, int rounds = 2000) {
    for (int i = 0; i < rounds && !pred(); ++i)
      if (!read_one()) return pred();
    return pred();
  }

  nlohmann::json welcome;
  // Channel bytes received so far, by channel number.
  std::map<uint32_t, std::string> bytes;
  std::map<uint64_t, nlohmann::json> results;
  std::vector<nlohmann::json> events;
  std::vector<nlohmann::json> channel_messages;
  // Set once a read failed: the connection is over (its close reason is on ws).
  beast::error_code ended;
  WsClient ws;

 private:
  bool read_one() {
    auto got = ws.read(std::chrono::seconds(15));
    if (got.ec) {
      ended = got.ec;
      return false;
    }
    if (!got.text) {
      if (got.data.size() < 4) return true;
      const auto* p = reinterpret_cast<const unsigned char*>(got.data.data());
      const uint32_t channel = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      bytes[channel] += got.data.substr(4);
      return true;
    }
    auto msg = nlohmann::json::parse(got.data, nullptr, false);
    const std::string type = msg.is_object() ? msg.value("type", "") : "";
    if (type == "result") results[msg["id"].get<uint64_t>()] = msg;
    if (type == "event") events.push_back(msg);
    if (type == "channel") channel_messages.push_back(msg);
    return true;
  }
  uint64_t next_id_ = 1;
};

}  // namespace velmor::support
