# The shared end-to-end harness: runs the real host under Xvfb; tests drive the page.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
target_link_libraries(${_target} PRIVATE velmor_host)
# The bridge starts only beside a phone page folder: the program's resource
# folder is the folder of the running executable.
add_dependencies(${_target} velmor_mobile_page)
add_custom_command(TARGET ${_target} POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_BINARY_DIR}/src/host/mobile $<TARGET_FILE_DIR:${_target}>/mobile)
