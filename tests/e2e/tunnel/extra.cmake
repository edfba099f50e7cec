# The shared end-to-end harness: runs the real host under Xvfb; tests drive the page.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
target_link_libraries(${_target} PRIVATE velmor_host Boost::system)
include(${PROJECT_SOURCE_DIR}/tests/fakes/tunnel_sidecar/fake_sidecar.cmake)
# The host runs with the program's built folder as its resource folder (the
# phone page), so the bridge starts and the supervisor is built as in the program.
add_dependencies(${_target} velmor_mobile_page)
target_compile_definitions(${_target} PRIVATE VELMOR_PROGRAM_FOLDER="${PROJECT_BINARY_DIR}/src/host")
