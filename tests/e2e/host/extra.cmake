# The shared end-to-end harness: runs the real host under Xvfb; tests drive the page.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
target_link_libraries(${_target} PRIVATE velmor_host)
# The harness leaves a saved window state behind before the program starts.
target_compile_definitions(${_target} PRIVATE VELMOR_E2E_SAVED_WINDOW_STATE)
