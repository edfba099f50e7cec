# Usage limits: profile folders, usage reports and their cache.
velmor_subsystem(velmor_usage notch/usage velmor_prefs velmor_common nlohmann_json::nlohmann_json)
target_link_libraries(velmor_core INTERFACE velmor_usage)
