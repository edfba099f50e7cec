# The composition root: the setup sequence and the application's own commands
# (folders, platform, shell, project roots, self-test, window, quit). It knows
# every subsystem, so it is declared last and no lower folder names it.
include(${PROJECT_SOURCE_DIR}/src/platform/file_manager.cmake)
velmor_subsystem(velmor_setup setup velmor_app velmor_common velmor_config velmor_prefs velmor_prefs_commands
  velmor_terminal velmor_usage velmor_usage_commands velmor_notch_state velmor_notch_sessions velmor_notch_commands
  velmor_files velmor_preview velmor_watch velmor_git velmor_docs velmor_office velmor_desktop velmor_browser
  velmor_bridge velmor_updater velmor_tunnel velmor_platform_file_manager nlohmann_json::nlohmann_json)
target_link_libraries(velmor_core INTERFACE velmor_setup)
