# The mobile bridge: the loopback WebSocket endpoint for phones, its protocol,
# connections, paired devices and the keep-awake worker.
include(${PROJECT_SOURCE_DIR}/src/platform/keep_awake.cmake)
velmor_subsystem(velmor_bridge bridge velmor_app velmor_terminal velmor_platform_keep_awake velmor_common
  velmor_files velmor_prefs velmor_usage_commands velmor_usage PkgConfig::SODIUM Boost::boost nlohmann_json::nlohmann_json)
target_link_libraries(velmor_core INTERFACE velmor_bridge)

# The phone page on disk: mobile.html and its assets in the folder "mobile" of
# the program's resource folder (the folder of the program itself, here and in
# the build tree), from which the tunnel sidecar serves it.
set(VELMOR_RESOURCE_DIR ${PROJECT_BINARY_DIR}/src/host)
set(_mobile_dist ${PROJECT_BINARY_DIR}/src/web-dist)
add_custom_command(OUTPUT ${VELMOR_RESOURCE_DIR}/mobile/mobile.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELMOR_RESOURCE_DIR}/mobile
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMOR_RESOURCE_DIR}/mobile
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${_mobile_dist}/assets ${VELMOR_RESOURCE_DIR}/mobile/assets
  COMMAND ${CMAKE_COMMAND} -E copy ${_mobile_dist}/mobile.html ${VELMOR_RESOURCE_DIR}/mobile/mobile.html
  DEPENDS ${_mobile_dist}/index.html
  COMMENT "Placing the phone page in the resource folder")
add_custom_target(velmor_mobile_page DEPENDS ${VELMOR_RESOURCE_DIR}/mobile/mobile.html)
add_dependencies(velmor_bridge velmor_mobile_page)
