# The GTK/WebKit host and the program. Not part of velmor_core.
if(VELMOR_BUILD_HOST)
  file(GLOB _host_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/*.cpp)
  list(REMOVE_ITEM _host_src ${CMAKE_CURRENT_SOURCE_DIR}/host/velmor_main.cpp)
  # The tray's StatusNotifierItem; only the host links it.
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  add_library(velmor_host STATIC ${_host_src})
  target_include_directories(velmor_host PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(velmor_host PRIVATE ${VELMOR_WARNINGS})
  target_link_libraries(velmor_host PUBLIC velmor_core PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::NOTIFY PkgConfig::GIO
                        PkgConfig::APPINDICATOR)
  add_executable(velmor ${CMAKE_CURRENT_SOURCE_DIR}/host/velmor_main.cpp)
  target_compile_options(velmor PRIVATE ${VELMOR_WARNINGS})
  target_link_libraries(velmor PRIVATE velmor_host)
  set_target_properties(velmor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/host)
endif()
