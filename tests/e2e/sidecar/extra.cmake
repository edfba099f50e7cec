# The shared end-to-end harness: runs the real host under Xvfb; tests drive the page.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
target_link_libraries(${_target} PRIVATE velmor_host)
add_dependencies(${_target} velmor-tunnel velmor_mobile_page)
# The program's resource folder is its own folder: this one gets the phone page
# beside it, so the bridge starts and the supervisor is built as in the program.
set(_sidecar_e2e_dir ${PROJECT_BINARY_DIR}/tests/e2e_sidecar_dir)
set_target_properties(${_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_sidecar_e2e_dir})
add_custom_command(TARGET ${_target} POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${PROJECT_BINARY_DIR}/src/host/mobile ${_sidecar_e2e_dir}/mobile)
