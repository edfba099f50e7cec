# Development browser: one Chromium per browser-panel session, its discovery,
# installation, launch, owner records, stop and exit reporting.
velmor_subsystem(velmor_browser workspace/browser velmor_agents velmor_prefs velmor_app velmor_process velmor_common
  nlohmann_json::nlohmann_json)
target_link_libraries(velmor_core INTERFACE velmor_browser)
