// The page's commands on their way to the core, whichever way they came (an
// invoke request or the command socket): framework operations behind the
// allow-list, the program's commands to the dispatcher, and each answer in the
// form the page reads. It needs no display: the window lends it its main thread
// and runs the framework operations.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/invocation.h"
#include "common/result.h"
#include "config/allowlist.h"
#include "host/channel_socket.h"
#include "host/scheme_reply.h"

namespace velmor::host {

// Compact JSON; invalid UTF-8 from the page becomes U+FFFD instead of an error.
std::string json_text(const nlohmann::json& v);

// A command's answer as an invoke request returns it: its JSON text, its bytes
// (application/octet-stream), or its error as JSON with status 400.
SchemeReply answer_reply(const app::Answer& a);

using Respond = std::function<void(const app::Answer&)>;

// What the router needs of the window.
struct RouterWindow {
  // Runs `work` on the main thread; false (and `work` dropped) once the window
  // is closing. Posted work keeps the window, and so the router, alive.
  std::function<bool(std::function<void()> work)> post_main;
  // True once the window has begun to close.
  std::function<bool()> closing;
  // Runs a framework operation the allow-list granted (main thread).
  std::function<void(const std::string& name, const nlohmann::json& args, Respond respond)> framework;
};

class CommandRouter {
 public:
  CommandRouter(app::Dispatcher& dispatcher, const config::CommandAllowlist& allowlist, RouterWindow window);

  // Runs one command; `answer` gets its answer, once. Called on the main thread,
  // or on any thread for a command of the table that does not run there.
  void route(const std::string& name, Result<app::InvokeArguments> args, Respond answer);

  // A command from the page's command socket (the socket's thread): only the
  // commands the table marks for the socket, parsed here and run as an invoke
  // would be, except that those the table marks for the socket's own thread
  // run there at once, in the order they came.
  void route_socket(std::string name, std::string body, CommandAnswer answer);

 private:
  app::Dispatcher& dispatcher_;
  const config::CommandAllowlist& allowlist_;
  RouterWindow window_;
};

}  // namespace velmor::host
