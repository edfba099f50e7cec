/*
 * Turns an agent session into JSON and back. Writing produces an object with a fixed key order;
 * reading takes that object or an array with the same six values in the same order. Both input
 * forms are first reduced to six pointers into the JSON value, so a single set of type checks
 * serves them.
 */
#include "agents/agent_session.h"

namespace velmor::agents {

namespace {

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A string, or none for null; false for any other type.
bool read_opt_text(const nlohmann::json& v, std::optional<std::string>& out) {
  // `out` is left alone for null, so the field keeps its initial none.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// May leave `out` partly filled on failure; the caller then returns an error and drops the
// session.
bool read_args(const nlohmann::json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

nlohmann::ordered_json serialize_agent_session(const AgentSession& s) {
  nlohmann::ordered_json j;
  j["agent"] = s.agent;
  j["sessionId"] = s.session_id;
  j["cwd"] = opt(s.cwd);
  j["configDir"] = opt(s.config_dir);
  j["profileName"] = opt(s.profile_name);
  j["args"] = s.args;
  return j;
}

Result<AgentSession> deserialize_agent_session(const nlohmann::json& v) {
  using R = Result<AgentSession>;
  AgentSession s;
  const nlohmann::json *agent = nullptr, *id = nullptr, *cwd = nullptr, *config = nullptr, *profile = nullptr,
                       *args = nullptr;
  if (v.is_array()) {
    if (v.size() != 6) return R::fail_text("agent session: expected 6 values");
    agent = &v[0], id = &v[1], cwd = &v[2], config = &v[3], profile = &v[4], args = &v[5];
  } else if (v.is_object()) {
    auto get = [&](const char* k) -> const nlohmann::json* {
      // The pointer refers into `v` and copies nothing; a missing key gives a null pointer, as
      // opposed to a pointer to a JSON null.
      auto it = v.find(k);
      return it == v.end() ? nullptr : &*it;
    };
    agent = get("agent"), id = get("sessionId"), cwd = get("cwd"), config = get("configDir"),
    profile = get("profileName"), args = get("args");
    if (!agent || !id || !args) return R::fail_text("agent session: missing field");
  } else {
    return R::fail_text("agent session: expected an object");
  }
  if (!agent->is_string() || !id->is_string()) return R::fail_text("agent session: invalid type");
  s.agent = agent->get<std::string>();
  s.session_id = id->get<std::string>();
  // A missing optional key and an explicit null both end as none. `args` needs no pointer test
  // because both forms have set it by now, but a null there fails as it is not an array.
  if ((cwd && !read_opt_text(*cwd, s.cwd)) || (config && !read_opt_text(*config, s.config_dir)) ||
      (profile && !read_opt_text(*profile, s.profile_name)) || !read_args(*args, s.args))
    return R::fail_text("agent session: invalid type");
  return s;
}

}  // namespace velmor::agents
