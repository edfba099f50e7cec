# Usage limits: profile folders, records and archive, curl, providers, the
# collector, usage reports and their cache.
velmor_subsystem(velmor_usage notch/usage velmor_prefs velmor_process velmor_common nlohmann_json::nlohmann_json)
target_link_libraries(velmor_core INTERFACE velmor_usage)
