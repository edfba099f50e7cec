# Compiled-in configuration, the allow-list and the embedded page assets.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/config/build_settings.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/config/build_settings.h @ONLY)

# The page bundle: npm installs from the lock file, esbuild builds into web-dist
# (with the modules written from the core's tables), and asset_gen turns that
# folder into a C++ table.
add_executable(asset_gen ${PROJECT_SOURCE_DIR}/tools/asset_gen.cpp)
target_include_directories(asset_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(asset_gen PRIVATE ${VELMOR_WARNINGS})
target_link_libraries(asset_gen PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)

# The page's command socket list, written from the command table's socket
# column. The generator compiles the table alone, so the page's build waits
# for no more of the core than that.
add_executable(socket_commands_gen ${PROJECT_SOURCE_DIR}/tools/socket_commands_gen.cpp
  ${PROJECT_SOURCE_DIR}/src/app/command_table.cpp)
target_include_directories(socket_commands_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(socket_commands_gen PRIVATE ${VELMOR_WARNINGS})
target_link_libraries(socket_commands_gen PRIVATE nlohmann_json::nlohmann_json)
set(_socket_commands ${CMAKE_CURRENT_BINARY_DIR}/generated/web/socket_commands.js)
add_custom_command(OUTPUT ${_socket_commands}
  COMMAND socket_commands_gen ${_socket_commands}
  DEPENDS socket_commands_gen
  COMMENT "Writing the page's command socket list")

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
  COMMAND node build.mjs ${_dist} ${_socket_commands}
  DEPENDS ${_stamp} ${_web}/build.mjs ${_web_src} ${_socket_commands}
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
