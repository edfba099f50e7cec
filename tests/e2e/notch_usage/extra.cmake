# The shared end-to-end harness, XTest for real clicks, and the private session bus for the notification server.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
pkg_check_modules(VELMOR_XTEST REQUIRED IMPORTED_TARGET xtst x11)
target_link_libraries(${_target} PRIVATE velmor_host velmor_test_bus PkgConfig::VELMOR_XTEST)
