# Usage limits: profile folders, records and archive, curl, providers, the
# collector, usage reports and their cache.
velmor_subsystem(velmor_usage notch/usage velmor_prefs velmor_process velmor_app velmor_common
  nlohmann_json::nlohmann_json PkgConfig::ZSTD)
target_link_libraries(velmor_core INTERFACE velmor_usage)
# The usage commands and the usage-aware agent profile list; apart because
# "ai_usage" and the profile list read the terminals' Codex folders.
velmor_subsystem(velmor_usage_commands notch/usage/commands velmor_usage velmor_terminal velmor_app)
target_link_libraries(velmor_core INTERFACE velmor_usage_commands)
