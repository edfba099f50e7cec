# The real program's bridge, reached with the bridge tests' WebSocket client.
target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../integration/bridge)
add_dependencies(${_target} velmor)
