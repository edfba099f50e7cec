# Compiled-in configuration, the allow-list and the embedded page assets.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/config/build_settings.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/config/build_settings.h @ONLY)

# The page bundle: npm installs from the lock file, esbuild builds into web-dist,
# and asset_gen turns that folder into a C++ table.
add_executable(asset_gen ${PROJECT_SOURCE_DIR}/tools/asset_gen.cpp)
target_include_directories(asset_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(asset_gen PRIVATE ${VELMOR_WARNINGS})
target_link_libraries(asset_gen PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)

set(_web ${PROJECT_SOURCE_DIR}/web)
file(GLOB_RECURSE _web_src CONFIGURE_DEPENDS ${_web}/src/*)
set(_dist ${CMAKE_CURRENT_BINARY_DIR}/web-dist)
set(_stamp ${_web}/node_modules/.velmor-installed)
add_custom_command(OUTPUT ${_stamp}
  COMMAND npm ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
  DEPENDS ${_web}/package.json ${_web}/package-lock.json
  WORKING_DIRECTORY ${_web}
  COMMENT "Installing the page's npm packages")
add_custom_command(OUTPUT ${_dist}/index.html
  COMMAND node build.mjs ${_dist}
  DEPENDS ${_stamp} ${_web}/build.mjs ${_web_src}
  WORKING_DIRECTORY ${_web}
  COMMENT "Building the page bundle")
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/asset_table_data.cpp
  COMMAND asset_gen ${_dist} ${CMAKE_CURRENT_BINARY_DIR}/generated/asset_table_data.cpp
  DEPENDS asset_gen ${_dist}/index.html
  COMMENT "Embedding the page bundle")

velmor_subsystem(velmor_config config velmor_common PkgConfig::BROTLI PkgConfig::SODIUM)
target_sources(velmor_config PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/asset_table_data.cpp)
target_include_directories(velmor_config PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(velmor_core INTERFACE velmor_config)
