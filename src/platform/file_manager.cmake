# The desktop's file manager (GIO's default application for folders).
if(NOT TARGET velmor_platform_file_manager)
  add_library(velmor_platform_file_manager STATIC ${CMAKE_CURRENT_LIST_DIR}/file_manager.cpp)
  target_include_directories(velmor_platform_file_manager PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(velmor_platform_file_manager PRIVATE ${VELMOR_WARNINGS})
  target_link_libraries(velmor_platform_file_manager PUBLIC PkgConfig::GIO)
endif()
