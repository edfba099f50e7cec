# The shared end-to-end harness: runs the real host under Xvfb; tests drive the page.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
target_link_libraries(${_target} PRIVATE velmor_host)
