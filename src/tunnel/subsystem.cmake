# The tunnel supervisor: the sidecar's line protocol, lifecycle, commands, doctor and API key.
include(${PROJECT_SOURCE_DIR}/src/platform/secret_store.cmake)
velmor_subsystem(velmor_tunnel tunnel velmor_app velmor_process velmor_bridge velmor_platform_secret_store velmor_common
  nlohmann_json::nlohmann_json)
target_link_libraries(velmor_core INTERFACE velmor_tunnel)
