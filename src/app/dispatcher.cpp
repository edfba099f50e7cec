/*
 * Turns a page's request into a call of a command's body and its result into an answer. The
 * request body is first parsed under size and depth limits; handle then looks the name up and runs
 * the command on the calling thread or hands it to the runtime. Either way the arguments are bound
 * in parameter order, and the body runs only if all of them bind. Bodies, quick bodies and record
 * readers sit in one shared context, which queued tasks also hold. Nothing here locks it, so
 * registration has to be finished before requests are handled.
 */
#include "app/dispatcher.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/json_limits.h"

namespace velmor::app {

namespace {

// Debug form of a string, as the JSON reader writes it in its messages. Control
// characters (C0, DEL and C1) are written as \u{hex}.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        char buf[12];
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
          out += buf;
          ++i;
        } else {
          out += static_cast<char>(c);
        }
      }
    }
  }
  return out + "\"";
}

// A double as the JSON reader prints it: the shortest digits that read back, in
// plain notation from 1e-5 up to 1e16 ("3.5", "5.0", "0.00001",
// "1000000000000000.0") and in scientific notation outside it ("1e16", "1e-7",
// "1.8446744073709552e19").
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string sign = std::signbit(d) ? "-" : "";
  if (d == 0) return sign + "0.0";
  char buf[64];
  // Tries ever more digits until the text reads back as the same double. For 3.5, precision 0
  // gives 4e+00, which does not read back, and precision 1 gives 3.5e+00, which does. Seventeen
  // significant digits are enough for any double, so the loop finds a match before it runs out.
  for (int prec = 0; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec, std::fabs(d));
    if (std::strtod(buf, nullptr) == std::fabs(d)) break;
  }
  // buf is "D.DDDe[+-]XX": collect the digits and the decimal exponent.
  std::string text = buf, digits;
  size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i)
    if (text[i] != '.') digits += text[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const long exp10 = std::strtol(text.c_str() + e + 1, nullptr, 10);
  const long n = static_cast<long>(digits.size());
  const long kk = exp10 + 1;  // position of the decimal point from the first digit
  // The branches below choose the notation from kk and k. 3.5 has digits 35, kk 1 and k -1, so the
  // point goes inside the digits. 1e15 has kk 16 and k 15, so fifteen zeros and .0 follow the 1.
  // 0.00001 has kk -4, so four zeros go between the point and the 1. 1e16 has kk 17 and falls
  // through to scientific form.
  const long k = kk - n;      // exponent of the last digit
  std::string out;
  if (k >= 0 && kk <= 16) {
    out = digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out = digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out = "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (n == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

// For the string 5 where a u16 is wanted, this gives: invalid type: string "5", expected u16.
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  if (v.is_null()) return "invalid type: null, expected " + std::string(expected);
  return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

// Reads an unsigned integer of at most `max`; returns the cause on failure.
std::optional<std::string> check_uint(const nlohmann::json& v, uint64_t max, std::string_view expected) {
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values, and one above the int64 range would be misread by the signed branch.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // The sign is tested before the cast: -1 cast to uint64_t is the largest value there is and
    // would pass when max is the u64 limit.
    if (n < 0 || static_cast<uint64_t>(n) > max)
      return "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected);
    return std::nullopt;
  }
  // Floating-point numbers end here even when they are whole, so 5.0 is refused as a type error
  // and not read as 5.
  return invalid_type(v, expected);
}

std::string missing_key(const CommandSignature& cmd, std::string_view key) {
  return "command " + std::string(cmd.name) + " missing required key " + std::string(key);
}

std::string invalid_args(const CommandSignature& cmd, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd.name) + "`: " + cause;
}

// Reads the id after the prefix, allowing one leading plus sign: both 7 and +007 give 7. An empty
// id, a minus sign, a space or any other non-digit gives nullopt.
std::optional<uint32_t> parse_channel(const std::string& s) {
  static const std::string prefix = "__CHANNEL__:";
  if (s.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = s.substr(prefix.size());
  if (!rest.empty() && rest[0] == '+') rest.erase(0, 1);
  if (rest.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros are fine; a value past u32 is not.
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n is at most the u32 limit before the next multiplication and
    // the 64-bit sum cannot wrap, however long the text is.
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// Thrown out of the parser's callback to stop at the first level too deep. Its own type keeps it
// apart from the parser's syntax errors.
struct TooDeep {};

}  // namespace

std::string invoke_body_too_large(size_t limit) {
  return "the request body is larger than " + std::to_string(limit) + " bytes";
}

// A byte-stream body is only flagged as raw and its content is not read here. An empty body is a
// success with the payload left as constructed, so a command without required arguments can be
// sent with none.
Result<InvokeArguments> parse_invoke_body(std::string_view body, bool octet_stream) {
  InvokeArguments out;
  if (octet_stream) {
    out.raw = true;
    return out;
  }
  if (body.empty()) return out;
  // Tested before parsing, so an oversized body costs no parsing work.
  if (body.size() > kMaxInvokeBody) return text_error(invoke_body_too_large());
  // The parser reports the outermost container at depth 0, so exactly kMaxInvokeDepth levels are
  // accepted. With a limit of 3, three nested arrays have depths 0, 1 and 2 and pass, and a fourth
  // throws.
  nlohmann::json::parser_callback_t depth_check = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxInvokeDepth)
      throw TooDeep{};
    // Returning true tells the parser to keep the value; false would drop it from the result.
    return true;
  };
  try {
    out.payload = nlohmann::json::parse(body, depth_check);
  } catch (const TooDeep&) {
    return text_error("invalid arguments: the JSON is nested deeper than " + std::to_string(kMaxInvokeDepth) +
                      " levels");
  } catch (const nlohmann::json::parse_error& e) {
    // JSON.stringify writes a lone UTF-16 surrogate as an escape that no UTF-8
    // text can hold: say so rather than blame the whole body.
    if (std::string_view(e.what()).find("surrogate") != std::string_view::npos)
      return text_error("invalid arguments: a text holds a lone UTF-16 surrogate, which is not valid Unicode");
    return text_error("invalid arguments: the request body is not valid JSON (at byte " + std::to_string(e.byte) + ")");
  }
  return out;
}

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// Arrays and objects are named only by kind, so their contents do not swell the message, while
// scalars are shown with their value.
std::string describe_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + quoted(v.get<std::string>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The context is held by shared_ptr so that work handed to the runtime can keep it after this
// object is gone. The bodies vector gets one slot per table entry, which lets a valid command
// index be used on it directly.
Dispatcher::Dispatcher(std::shared_ptr<AppHandle> app, std::shared_ptr<StateRegistry> states, Runtime* runtime)
    : context_(std::make_shared<Context>()) {
  context_->app = std::move(app);
  context_->states = std::move(states);
  context_->runtime = runtime;
  // Empty until setup gives each command its body.
  context_->bodies.resize(command_table().size());
  // NotchVisibility: one of its three names, either as a string or as an object
  // whose only member is one of them with the value null.
  context_->readers.emplace("NotchVisibility", [](const nlohmann::json& v) -> Result<std::any> {
    auto variant = [](const std::string& s) -> Result<std::any> {
      if (s == "open" || s == "collapsed" || s == "hidden") return std::any(s);
      return Result<std::any>::fail_text("unknown variant `" + s + "`, expected one of `open`, `collapsed`, `hidden`");
    };
    if (v.is_string()) return variant(v.get<std::string>());
    if (!v.is_object()) return Result<std::any>::fail_text(invalid_type(v, "string or map"));
    if (v.size() != 1) return Result<std::any>::fail_text("invalid value: map, expected map with a single key");
    auto r = variant(v.begin().key());
    // The name is judged before the value, so an unknown name is reported as such whatever it maps
    // to. An object with open set to null reads as open; with open set to 1 it fails with: invalid
    // type: integer `1`, expected unit.
    if (r.ok() && !v.begin().value().is_null())
      return Result<std::any>::fail_text(invalid_type(v.begin().value(), "unit"));
    return r;
  });
}

namespace {

// A body for a name the table does not have could never run: a misspelt or
// stale registration, which would leave the real command answering that it is
// not available. It fails where it is made, in setup or in the test that runs it.
size_t registered_index(std::string_view name, const char* what) {
  const int i = command_index(name);
  if (i < 0) throw std::logic_error(std::string(what) + " for `" + std::string(name) + "`, which is not a command");
  return static_cast<size_t>(i);
}

}  // namespace

// Replaces any earlier body and clears the quick body for the same command, so set_quick_body has
// to be called after set_body for the pair to last.
void Dispatcher::set_body(std::string_view name, CommandBody body) {
  const size_t i = registered_index(name, "a command body");
  context_->bodies[i] = std::move(body);
  // A quick body answered for the body it came with.
  auto& quick = context_->quick_bodies;
  if (i < quick.size()) quick[i] = nullptr;
}

void Dispatcher::set_quick_body(std::string_view name, QuickBody body) {
  const size_t i = registered_index(name, "a quick body");
  auto& quick = context_->quick_bodies;
  // The quick list stays empty until the first quick body is registered, then grows to the full
  // table size. Readers of the list therefore check its size before indexing.
  if (quick.size() <= i) quick.resize(context_->bodies.size());
  quick[i] = std::move(body);
}

bool Dispatcher::has_body(std::string_view name) const {
  const int i = command_index(name);
  return i >= 0 && static_cast<bool>(context_->bodies[static_cast<size_t>(i)]);
}

// A second reader for the same type replaces the first, including the one the constructor
// registers.
void Dispatcher::set_record_reader(std::string_view type, RecordReader reader) {
  context_->readers[std::string(type)] = std::move(reader);
}

// Fills inv from the payload and returns the text of the first error, or nullopt when every
// parameter passes. Later parameters are not looked at after a failure, so the table's order
// decides which error is reported.
std::optional<std::string> Dispatcher::Context::bind(const CommandSignature& cmd, const nlohmann::json& payload,
                                                     bool raw, Invocation& inv) const {
  for (const Param& p : cmd.params) {
    if (p.kind == ArgKind::State) {
      // A state is only checked for presence; it takes nothing from the payload, so it is handled
      // before the raw and missing-key tests.
      if (!states || !states->find(p.type)) return state_not_managed_text(p.key, cmd.name);
      continue;
    }
    const std::string key(p.key);
    // A bytes payload has no keys, so any parameter other than a state fails here, even an
    // optional one.
    if (raw)
      return invalid_args(cmd, key,
                          "command " + std::string(cmd.name) + " expected a value for key " + key +
                              " but the IPC call used a bytes payload");
    // A payload that is not an object leaves v null and so counts as having none of the keys.
    const nlohmann::json* v = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(key);
      if (it != payload.end()) v = &*it;
    }
    if (!v) {
      if (p.optional) continue;
      return invalid_args(cmd, key, missing_key(cmd, key));
    }
    // Null means absent for an optional parameter and is itself a value for a Json one. For other
    // required kinds it goes on to the switch, where a Text reports: invalid type: null, expected
    // a string.
    if (v->is_null()) {
      if (p.optional) continue;
      if (p.kind == ArgKind::Json) {
        inv.args[key] = nullptr;
        continue;
      }
    }
    // Record readers and copies walk values recursively: refuse absurd nesting first.
    if (v->is_structured() && json_nesting_exceeds(*v)) return invalid_args(cmd, key, std::string(kJsonTooDeepText));
    std::optional<std::string> cause;
    switch (p.kind) {
      case ArgKind::Text:
        if (!v->is_string())
          cause = invalid_type(*v, "a string");
        else if (p.path && v->get_ref<const std::string&>().find('\0') != std::string::npos)
          cause = std::string(kPathNulText);
        break;
      case ArgKind::U16:
        cause = check_uint(*v, 65535, "u16");
        break;
      case ArgKind::U32:
        cause = check_uint(*v, 4294967295ULL, "u32");
        break;
      case ArgKind::U64:
        // No integer exceeds this limit, so for U64 the check refuses just negative numbers and
        // values that are not integers.
        cause = check_uint(*v, std::numeric_limits<uint64_t>::max(), "u64");
        break;
      case ArgKind::Bool:
        if (!v->is_boolean()) cause = invalid_type(*v, "a boolean");
        break;
      case ArgKind::TextList:
        if (!v->is_array()) {
          cause = invalid_type(*v, "a sequence");
        } else {
          for (const auto& e : *v) {
            if (!e.is_string()) {
              cause = invalid_type(e, "a string");
              break;
            }
            if (p.path && e.get_ref<const std::string&>().find('\0') != std::string::npos) {
              cause = std::string(kPathNulText);
              break;
            }
          }
        }
        break;
      case ArgKind::Json:
        break;
      case ArgKind::Record: {
        auto it = readers.find(p.type);
        if (it == readers.end()) {
          cause = "no reader for " + std::string(p.type);
          break;
        }
        auto r = it->second(*v);
        if (!r.ok()) {
          cause = error_text(r.error());
          break;
        }
        // Records and channels have their own maps, and the continue skips the store into inv.args
        // after the switch.
        inv.records_[key] = std::move(r).value();
        continue;
      }
      case ArgKind::Channel: {
        if (!v->is_string()) {
          cause = invalid_type(*v, "a string");
          break;
        }
        auto s = v->get<std::string>();
        auto id = parse_channel(s);
        // Returned as it stands, without the invalid args prefix that the other value errors get.
        if (!id) return "invalid channel value `" + s + "`, expected a string in the `__CHANNEL__:ID` format";
        // With no app the entry is still made, holding a null channel.
        inv.channels_[key] = app ? app->channel(*id) : nullptr;
        continue;
      }
      // States were dealt with at the top of the loop; this case just completes the switch.
      case ArgKind::State:
        break;
    }
    if (cause) return invalid_args(cmd, key, *cause);
    inv.args[key] = *v;
  }
  return std::nullopt;
}

// Shared by normal and quick bodies, and returns whatever type the body returns. Exceptions from
// binding or from the body are turned into a text failure naming the command, so they do not reach
// the runtime or the caller's loop.
template <class Body>
auto Dispatcher::Context::bind_and_run(const CommandSignature& cmd, const nlohmann::json& payload, bool raw,
                                       const Body& body) const -> decltype(body(std::declval<Invocation&>())) {
  Invocation inv(cmd, app, states.get(), runtime);
  try {
    // A record reader that throws still gets the request answered.
    if (auto err = bind(cmd, payload, raw, inv)) return Answer::fail_text(*err);
    // The binding errors are always text; a command's own errors keep their form.
    return body(inv);
  } catch (const std::exception& e) {
    return Answer::fail_text(std::string(cmd.name) + " failed: " + e.what());
  } catch (...) {
    return Answer::fail_text(std::string(cmd.name) + " failed");
  }
}

Answer Dispatcher::Context::run(const CommandSignature& cmd, const nlohmann::json& payload, bool raw) const {
  // cmd has to be an entry of the command table: command_index gives -1 for any other name, which
  // is no valid slot.
  const CommandBody& body = bodies[static_cast<size_t>(command_index(cmd.name))];
  if (body) return bind_and_run(cmd, payload, raw, body);
  return bind_and_run(cmd, payload, raw, [&cmd](Invocation&) {
    return Answer::fail_text(std::string(cmd.name) + " is not available in this build");
  });
}

// Runs the quick body on the calling thread. It gives nullopt when the command has none, which
// leaves the request to be run the usual way.
std::optional<Answer> Dispatcher::answer_at_once(const CommandSignature& cmd, const nlohmann::json& payload, bool raw) {
  const auto i = static_cast<size_t>(command_index(cmd.name));
  const auto& quick = context_->quick_bodies;
  if (i >= quick.size() || !quick[i]) return std::nullopt;
  return context_->bind_and_run(cmd, payload, raw, quick[i]);
}

// Runs on the calling thread whatever the command's mode, and returns the answer instead of
// sending it through a request.
Answer Dispatcher::run_now(const CommandSignature& cmd, const nlohmann::json& payload, bool raw) {
  return context_->run(cmd, payload, raw);
}

// False means the name is unknown and respond has not been called. True means the request was
// answered already or its work was handed to the runtime, so the answer may come after this
// returns.
bool Dispatcher::handle(Request req) {
  const CommandSignature* cmd = find_command(req.name);
  if (!cmd) return false;
  // Without a runtime every command takes this path, so Task and TaskPool commands then hold up
  // the caller until they finish.
  if (cmd->mode == RunMode::Main || context_->runtime == nullptr) {
    req.respond(context_->run(*cmd, req.payload, req.raw));
    return true;
  }
  auto shared = std::make_shared<Request>(std::move(req));
  // The task outlives this call, so it shares ownership of the context and the request. cmd is a
  // plain pointer to a table entry, which has to stay in place until the task ends.
  auto work = [context = context_, cmd, shared] { shared->respond(context->run(*cmd, shared->payload, shared->raw)); };
  // Commands whose long work belongs on the blocking pool start there.
  if (cmd->mode == RunMode::TaskPool)
    context_->runtime->spawn_blocking(work);
  else
    context_->runtime->spawn(work);
  return true;
}

}  // namespace velmor::app
