// Runs an async JavaScript function body in the page and waits for its value
// (end-to-end tests drive the real page through this).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/gtk_host.h"

namespace velmor::host {

struct JsResult {
  bool ok = false;
  nlohmann::json value;  // the resolved value (JSON-serialised in the page)
  std::string error;     // the rejection, as text
};

// Call from any thread but the main one. `body` is the body of an async
// function; its return value is sent back through JSON.stringify.
JsResult call_js(GtkHost& host, const std::string& body, int timeout_ms = 10000);

}  // namespace velmor::host
