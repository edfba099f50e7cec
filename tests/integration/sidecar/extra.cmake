target_link_libraries(${_target} PRIVATE velmor_sidecar velmor_bridge)
add_dependencies(${_target} velmor-tunnel)
