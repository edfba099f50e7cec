# The shared end-to-end harness, XTest for real clicks on the desktop page, the
# program's built folder as its resource folder (the phone page, the sidecar).
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
pkg_check_modules(VELMOR_XTEST REQUIRED IMPORTED_TARGET xtst x11)
target_link_libraries(${_target} PRIVATE velmor_host PkgConfig::VELMOR_XTEST)
add_dependencies(${_target} velmor_mobile_page velmor-tunnel)
target_compile_definitions(${_target} PRIVATE VELMOR_PROGRAM_FOLDER="${PROJECT_BINARY_DIR}/src/host"
  VELMOR_TUNNEL_SIDECAR="$<TARGET_FILE:velmor-tunnel>")
