# The shared end-to-end harness, and XTest for real keys and clicks into the page.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
pkg_check_modules(VELMOR_XTEST REQUIRED IMPORTED_TARGET xtst x11)
target_link_libraries(${_target} PRIVATE velmor_host PkgConfig::VELMOR_XTEST)
