// The command dispatcher: matches a command name, binds its states and arguments,
// runs it on the main thread or as a task, and answers exactly once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/invocation.h"
#include "common/json_limits.h"

namespace velmor::app {

// One request from the page.
struct Request {
  std::string name;
  // The arguments object; a raw byte payload sets `raw` instead.
  nlohmann::json payload = nlohmann::json::object();
  bool raw = false;
  // Answers the request; called exactly once.
  std::function<void(Answer)> respond;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppHandle> app, std::shared_ptr<StateRegistry> states, Runtime* runtime);

  // Replaces the body of a command in the table. A name the table does not
  // have is a programming error: throws std::logic_error.
  void set_body(std::string_view name, CommandBody body);
  void set_record_reader(std::string_view type, RecordReader reader);
  // A command that can often answer at once on the calling thread; where it
  // cannot, it runs as its mode says. Throws std::logic_error as set_body does.
  void set_quick_body(std::string_view name, QuickBody body);
  // Whether the command has been given a body; one without answers that it is
  // not available in this build.
  bool has_body(std::string_view name) const;

  // Handles a request. False when the name is not a command (the request is left
  // unanswered; the caller answers with unrecognised_message).
  bool handle(Request req);

  // Binds and runs a command synchronously on the calling thread (tests, the bridge).
  Answer run_now(const CommandSignature& cmd, const nlohmann::json& payload, bool raw = false);
  // The command's answer at once from its quick body on the calling thread
  // (arguments that do not bind are answered at once too); none when it has no
  // quick body or that body declines.
  std::optional<Answer> answer_at_once(const CommandSignature& cmd, const nlohmann::json& payload, bool raw = false);

  static std::string unrecognised_message(std::string_view name) {
    return "Command " + std::string(name) + " not found";
  }

  const std::shared_ptr<StateRegistry>& states() const { return context_->states; }
  const std::shared_ptr<AppHandle>& app() const { return context_->app; }

 private:
  // What running a command needs. Queued tasks share it, so a task never
  // reaches back into a dispatcher that may be gone by the time it runs.
  struct Context {
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<StateRegistry> states;
    Runtime* runtime = nullptr;
    std::vector<CommandBody> bodies;
    std::vector<QuickBody> quick_bodies;  // empty where a command has none
    std::map<std::string, RecordReader, std::less<>> readers;

    // Binds every parameter in order; returns the first failure's text.
    std::optional<std::string> bind(const CommandSignature& cmd, const nlohmann::json& payload, bool raw,
                                    Invocation& inv) const;
    Answer run(const CommandSignature& cmd, const nlohmann::json& payload, bool raw) const;
    // Binds the arguments and runs `body` (a command body or a quick one);
    // a binding failure or a throw is answered as an error.
    template <class Body>
    auto bind_and_run(const CommandSignature& cmd, const nlohmann::json& payload, bool raw, const Body& body) const
        -> decltype(body(std::declval<Invocation&>()));
  };

  std::shared_ptr<Context> context_;
};

// The largest invoke body taken from the page: the largest legitimate argument is
// a file's text of 40 MiB, which JSON escaping (newlines, quotes) can nearly
// double, plus framing; anything larger is refused before it is parsed.
inline constexpr size_t kMaxInvokeBody = size_t{2 * 40 + 1} << 20;
// A body nested deeper than this is refused before anything walks it (copies
// and writers of the value tree recurse): the arguments object around one
// argument of the deepest nesting any argument may have.
inline constexpr int kMaxInvokeDepth = static_cast<int>(kMaxJsonDepth) + 1;

// The arguments of one invoke request as the dispatcher takes them.
struct InvokeArguments {
  nlohmann::json payload = nlohmann::json::object();
  bool raw = false;
};

// Reads a request body: a byte body (`octet_stream`) binds no JSON argument; an
// empty body is no arguments; anything else must be JSON text of at most
// kMaxInvokeDepth levels. A body that is not is a clear error, never taken for
// bytes. Run it off the main thread: a large body takes a while.
Result<InvokeArguments> parse_invoke_body(std::string_view body, bool octet_stream);

// The error for a body above kMaxInvokeBody.
std::string invoke_body_too_large(size_t limit = kMaxInvokeBody);

// The error for a state the command binds but the program has not managed.
std::string state_not_managed_text(std::string_view field, std::string_view command);

// The JSON reader's description of a value of the wrong kind, as in
// "invalid type: string \"x\", expected u32".
std::string describe_unexpected(const nlohmann::json& v);

}  // namespace velmor::app
