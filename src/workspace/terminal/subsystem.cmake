# Terminal sessions: pseudo-terminals, output pump, replay, input, shells,
# history and saved records, views, presentation, agent lines and metrics.
include(${PROJECT_SOURCE_DIR}/src/platform/pty.cmake)
velmor_subsystem(velmor_terminal workspace/terminal velmor_platform_pty velmor_agents velmor_usage velmor_app
  velmor_common nlohmann_json::nlohmann_json)
if(TARGET velmor_prefs)
  target_link_libraries(velmor_terminal PUBLIC velmor_prefs)
endif()
if(TARGET velmor_config)
  target_link_libraries(velmor_terminal PUBLIC velmor_config)
endif()
target_link_libraries(velmor_core INTERFACE velmor_terminal)
