// The values shared by the development browser's parts: the DevTools endpoint,
// the record every browser command returns, and the bounded standard-error tail.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmor::browser {

struct DevToolsEndpoint {
  uint16_t port = 0;
  std::string wsUrl;
  bool operator==(const DevToolsEndpoint&) const = default;
};

// One running development browser, as the page sees it.
struct BrowserSession {
  std::string sessionId;
  uint16_t port = 0;
  std::string wsUrl;
  uint32_t pid = 0;
  std::string profileDir;
  std::string binary;
  std::optional<std::string> portFile;
  std::string portOwner = "other";
  std::optional<std::string> portOwnerSession;
  std::string downloadsDir;
  bool globalPort = false;
};

// The record with its members in the page's order.
nlohmann::ordered_json session_json(const BrowserSession& s);

// The last lines Chromium wrote to standard error, each followed by "\n", never
// more than kCap bytes and never cut inside a character.
class StderrTail {
 public:
  static constexpr size_t kCap = 4096;
  void append_line(std::string_view line);
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace velmor::browser
