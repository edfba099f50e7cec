// An ordered output channel to the page, made by the page and referenced in
// command arguments as "__CHANNEL__:<id>".
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmor::app {

class OutputChannel {
 public:
  virtual ~OutputChannel() = default;
  virtual uint32_t id() const = 0;
  // Queue raw bytes (an ArrayBuffer on the page). False once the page is gone.
  virtual bool send_bytes(std::string_view bytes) = 0;
  // Queue a JSON message (a parsed value on the page). False once the page is gone.
  virtual bool send_json(const nlohmann::json& value) = 0;
  // A JSON message whose members keep their written order.
  virtual bool send_ordered(const nlohmann::ordered_json& value) {
    return send_json(nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  }
  virtual bool closed() const = 0;
};

}  // namespace velmor::app
