# The notch's sessions: Claude transcript state, Claude session discovery, the
# Codex rollout session and the notch session loop.
velmor_subsystem(velmor_notch_sessions notch/sessions velmor_notch_state velmor_notch_poll velmor_agents velmor_terminal velmor_usage
  velmor_common nlohmann_json::nlohmann_json)
target_link_libraries(velmor_core INTERFACE velmor_notch_sessions)
