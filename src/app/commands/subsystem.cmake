# The application's own commands (folders, platform, shell, project roots,
# self-test, window, quit). Apart from velmor_app because the shell comes from
# the terminal manager.
include(${PROJECT_SOURCE_DIR}/src/platform/file_manager.cmake)
velmor_subsystem(velmor_app_commands app/commands velmor_app velmor_common velmor_prefs velmor_terminal velmor_usage
  velmor_config velmor_platform_file_manager nlohmann_json::nlohmann_json)
target_link_libraries(velmor_core INTERFACE velmor_app_commands)
target_link_libraries(velmor_setup PUBLIC velmor_app_commands)
