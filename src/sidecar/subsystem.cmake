# The tunnel sidecar: the second program, velmor-tunnel, placed and installed
# next to velmor. Its library holds everything but main, for the tests.
find_package(OpenSSL REQUIRED)
velmor_subsystem(velmor_sidecar sidecar velmor_process velmor_common PkgConfig::SODIUM OpenSSL::SSL OpenSSL::Crypto
  Boost::boost nlohmann_json::nlohmann_json Threads::Threads)
add_executable(velmor-tunnel ${CMAKE_CURRENT_SOURCE_DIR}/sidecar/program/tunnel_main.cpp)
target_compile_options(velmor-tunnel PRIVATE ${VELMOR_WARNINGS})
target_compile_definitions(velmor-tunnel PRIVATE VELMOR_TUNNEL_VERSION="${PROJECT_VERSION}")
target_link_libraries(velmor-tunnel PRIVATE velmor_sidecar)
# The desktop program looks for it in its own folder.
set_target_properties(velmor-tunnel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src/host)
if(TARGET velmor)
  add_dependencies(velmor velmor-tunnel)
endif()
include(GNUInstallDirs)
install(TARGETS velmor-tunnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
