# The preferences document, its state and file, and the agent profile rules.
velmor_subsystem(velmor_prefs prefs velmor_app velmor_common nlohmann_json::nlohmann_json)
target_link_libraries(velmor_core INTERFACE velmor_prefs)
