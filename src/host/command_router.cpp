#include "host/command_router.h"

#include <atomic>
#include <memory>
#include <utility>

#include "app/command_table.h"

namespace velmor::host {

std::string json_text(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SchemeReply answer_reply(const app::Answer& a) {
  SchemeReply r;
  switch (a.kind) {
    case app::Answer::Kind::Json:
      r.body = !a.text.empty() ? a.text : json_text(a.value);
      break;
    case app::Answer::Kind::Bytes:
      r.content_type = "application/octet-stream";
      r.body = a.bytes;
      break;
    case app::Answer::Kind::Error:
      r.status = 400;
      r.body = json_text(error_to_json(a.error));
      break;
  }
  return r;
}

CommandRouter::CommandRouter(app::Dispatcher& dispatcher, const config::CommandAllowlist& allowlist,
                             RouterWindow window)
    : dispatcher_(dispatcher), allowlist_(allowlist), window_(std::move(window)) {}

void CommandRouter::route(const std::string& name, Result<app::InvokeArguments> args, Respond answer) {
  // A command is answered once, whichever thread answers first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto respond = [answer = std::move(answer), done](const app::Answer& a) {
    if (!done->exchange(true)) answer(a);
  };
  if (!args.ok()) {
    respond(app::Answer::fail(args.error()));
    return;
  }
  if (config::is_framework_operation(name)) {
    if (auto refusal = config::acl_refusal(allowlist_, name, true, "main", "main")) {
      respond(app::Answer::fail_text(*refusal));
      return;
    }
    window_.framework(name, args->payload, respond);
    return;
  }
  app::Request request{name, std::move(args->payload), args->raw, respond};
  if (!dispatcher_.handle(std::move(request)))
    respond(app::Answer::fail_text(app::Dispatcher::unrecognised_message(name)));
}

void CommandRouter::route_socket(std::string name, std::string body, CommandAnswer answer) {
  const app::CommandSignature* cmd = app::find_command(name);
  if (!cmd || !cmd->socket) {
    answer(false, json_text("Command " + name + " is not taken on the command socket"));
    return;
  }
  auto args = std::make_shared<Result<app::InvokeArguments>>(app::parse_invoke_body(body, false));
  auto to_socket = [answer](const app::Answer& a) {
    auto reply = answer_reply(a);
    answer(reply.status == 200, std::move(reply.body));
  };
  if (cmd->socket_inline) {
    // Keys, acknowledgements and sizes run here, on the socket's thread, one
    // after another as they came: their bodies hand work to a terminal's queues
    // and touch no window, so a hop through the main thread would only make a
    // key wait for whatever the window is drawing.
    if (window_.closing()) {
      answer(false, json_text("the window is closing"));
      return;
    }
    if (!args->ok()) {
      to_socket(app::Answer::fail(args->error()));
      return;
    }
    to_socket(dispatcher_.run_now(*cmd, args->value().payload, args->value().raw));
    return;
  }
  // A command that runs on a task thread goes there from this socket's thread:
  // through the main thread it would wait for whatever the window is drawing.
  // One that can answer at once does so here, without the two hand-overs.
  if (cmd->mode != app::RunMode::Main) {
    if (window_.closing()) {
      answer(false, json_text("the window is closing"));
      return;
    }
    if (args->ok()) {
      if (auto now = dispatcher_.answer_at_once(*cmd, args->value().payload, args->value().raw)) {
        to_socket(*now);
        return;
      }
    }
    route(name, std::move(*args), std::move(to_socket));
    return;
  }
  auto run = [this, name = std::move(name), args, to_socket] { route(name, std::move(*args), to_socket); };
  if (!window_.post_main(std::move(run))) answer(false, json_text("the window is closing"));
}

}  // namespace velmor::host
