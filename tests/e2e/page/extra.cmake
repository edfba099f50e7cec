# The shared end-to-end harness: runs the real host under Xvfb; tests drive the page.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
target_link_libraries(${_target} PRIVATE velmor_host)
# The remote-access area drives the real tunnel sidecar. The host runs with the
# program's built folder as its resource folder (the phone page), so the bridge
# starts and the tunnel supervisor is built.
add_dependencies(${_target} velmor_mobile_page velmor-tunnel)
target_compile_definitions(${_target} PRIVATE VELMOR_TUNNEL_SIDECAR="$<TARGET_FILE:velmor-tunnel>"
  VELMOR_PROGRAM_FOLDER="${PROJECT_BINARY_DIR}/src/host")
# XTest for real clicks and key presses into the page.
pkg_check_modules(VELMOR_XTEST REQUIRED IMPORTED_TARGET xtst x11)
target_link_libraries(${_target} PRIVATE PkgConfig::VELMOR_XTEST)
