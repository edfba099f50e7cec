target_link_libraries(${_target} PRIVATE velmor_test_bus)
