// A command request after binding: its arguments, states and answer.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/output_channel.h"
#include "app/runtime.h"
#include "app/state_registry.h"
#include "common/result.h"

namespace velmor::app {

// What a command answers: a JSON value, a raw byte body or an error value.
struct Answer {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  nlohmann::json value;  // Json
  std::string text;      // Json already serialised (keeps the record's member order)
  std::string bytes;     // Bytes
  ErrorValue error;      // Error

  static Answer json(nlohmann::json v = nullptr) {
    Answer a;
    a.value = std::move(v);
    return a;
  }
  // A JSON answer whose members keep their written order.
  static Answer ordered(const nlohmann::ordered_json& v) {
    Answer a;
    a.text = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    a.value = nlohmann::json::parse(a.text);
    return a;
  }
  static Answer raw(std::string b) {
    Answer a;
    a.kind = Kind::Bytes;
    a.bytes = std::move(b);
    return a;
  }
  static Answer fail(ErrorValue e) {
    Answer a;
    a.kind = Kind::Error;
    a.error = std::move(e);
    return a;
  }
  static Answer fail_text(std::string t) { return fail(ErrorValue(std::move(t))); }
  // From a Result whose value converts to JSON (nlohmann to_json).
  template <class T>
  static Answer from(Result<T> r) {
    if (!r.ok()) return fail(std::move(r).take_error());
    if constexpr (std::is_same_v<T, std::monostate>)
      return json(nullptr);
    else
      return json(nlohmann::json(std::move(r).value()));
  }
  bool ok() const { return kind != Kind::Error; }
};

class Invocation {
 public:
  Invocation(const CommandSignature& cmd, std::shared_ptr<AppHandle> app, const StateRegistry* states, Runtime* runtime)
      : signature_(&cmd), app_(std::move(app)), states_(states), runtime_(runtime) {}

  const CommandSignature& cmd() const { return *signature_; }
  std::string_view name() const { return signature_->name; }

  // Bound arguments, by key. Accessing a key the command does not bind throws
  // std::logic_error (a programming error, caught by the dispatcher).
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  uint16_t u16(std::string_view key) const;
  std::optional<uint16_t> opt_u16(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint32_t> opt_u32(std::string_view key) const;
  uint64_t u64(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  const nlohmann::json& json_arg(std::string_view key) const;
  std::shared_ptr<OutputChannel> channel(std::string_view key) const;
  template <class T>
  const T& record(std::string_view key) const {
    return std::any_cast<const T&>(records_.at(std::string(key)));
  }

  template <class T>
  std::shared_ptr<T> state() const {
    return states_ ? states_->get<T>() : nullptr;
  }

  AppHandle& app() const { return *app_; }
  const std::shared_ptr<AppHandle>& app_ptr() const { return app_; }
  Runtime& runtime() const { return *runtime_; }

  // Filled by the binder.
  nlohmann::json args = nlohmann::json::object();  // converted JSON values by key
  std::map<std::string, std::any> records_;
  std::map<std::string, std::shared_ptr<OutputChannel>> channels_;

 private:
  const nlohmann::json* find(std::string_view key) const;
  const CommandSignature* signature_;
  std::shared_ptr<AppHandle> app_;
  const StateRegistry* states_;
  Runtime* runtime_;
};

using CommandBody = std::function<Answer(Invocation&)>;
// A command's answer when it has it at once, without blocking; none when it
// would have to wait (for a walk, a lock, the disk) and must run as usual.
using QuickBody = std::function<std::optional<Answer>(Invocation&)>;

// Reads a record argument; a failure's text is the cause in "invalid args ...".
using RecordReader = std::function<Result<std::any>(const nlohmann::json&)>;

}  // namespace velmor::app
