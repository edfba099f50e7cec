# The native text catalog (src/app/catalog.json) is compiled into velmor_app as a
# byte array; the .cpp is regenerated whenever the JSON changes.
set(_catalog_json ${CMAKE_CURRENT_LIST_DIR}/../catalog.json)
set(_catalog_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/native_catalog.cpp)
add_custom_command(
  OUTPUT ${_catalog_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_catalog_json} -DOUTPUT=${_catalog_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${_catalog_json} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  COMMENT "Embedding the native text catalog"
  VERBATIM)
target_sources(velmor_app PRIVATE ${_catalog_cpp})
