# The logind backend is tried against a fake logind on a private bus.
target_link_libraries(${_target} PRIVATE velmor_test_bus)
