# The shared end-to-end harness: runs the real host under Xvfb; tests drive the page.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
target_link_libraries(${_target} PRIVATE velmor_host)
# The host runs with the program's built folder as its resource folder (the
# phone page, the sidecar beside it), so the bridge starts as in the program.
add_dependencies(${_target} velmor_mobile_page velmor-tunnel)
target_compile_definitions(${_target} PRIVATE VELMOR_PROGRAM_FOLDER="${PROJECT_BINARY_DIR}/src/host"
  VELMOR_TUNNEL_SIDECAR="$<TARGET_FILE:velmor-tunnel>")
