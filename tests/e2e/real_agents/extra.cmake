# The shared end-to-end harness, and XTest for real keys into the page.
target_sources(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../harness.cpp)
pkg_check_modules(VELMOR_XTEST REQUIRED IMPORTED_TARGET xtst x11)
target_link_libraries(${_target} PRIVATE velmor_host PkgConfig::VELMOR_XTEST)
# The real Claude Code and Codex programs, installed with npm into the build
# tree before the test runs (tests/agents/install; quick when they are there).
set(_agents_dir ${PROJECT_BINARY_DIR}/agents)
target_compile_definitions(${_target} PRIVATE VELMOR_AGENTS_DIR="${_agents_dir}")
add_test(NAME agents_install COMMAND ${PROJECT_SOURCE_DIR}/tests/agents/install ${_agents_dir})
set_tests_properties(agents_install PROPERTIES FIXTURES_SETUP real_agents LABELS e2e TIMEOUT 900)
cmake_language(DEFER CALL set_tests_properties e2e_real_agents PROPERTIES FIXTURES_REQUIRED real_agents)
