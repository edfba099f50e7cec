# The shared end-to-end harness: runs the real host under Xvfb; tests drive the page.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
target_link_libraries(${_target} PRIVATE velmor_host)
# The remote-access area drives the real tunnel sidecar. Like the program, this
# executable finds the phone page in its own folder, so the bridge starts and
# the tunnel supervisor is built.
set(_page_e2e_dir ${PROJECT_BINARY_DIR}/tests/page_e2e)
set_target_properties(${_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_page_e2e_dir})
add_dependencies(${_target} velmor_mobile_page velmor-tunnel)
add_custom_command(TARGET ${_target} POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${PROJECT_BINARY_DIR}/src/host/mobile ${_page_e2e_dir}/mobile)
target_compile_definitions(${_target} PRIVATE VELMOR_TUNNEL_SIDECAR="$<TARGET_FILE:velmor-tunnel>")
