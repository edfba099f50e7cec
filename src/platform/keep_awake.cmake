# Keeping the computer awake: logind's idle and sleep inhibitor over D-Bus.
if(NOT TARGET velmor_platform_keep_awake)
  add_library(velmor_platform_keep_awake STATIC ${CMAKE_CURRENT_LIST_DIR}/keep_awake_logind.cpp)
  target_include_directories(velmor_platform_keep_awake PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(velmor_platform_keep_awake PRIVATE ${VELMOR_WARNINGS})
  target_link_libraries(velmor_platform_keep_awake PUBLIC velmor_common PkgConfig::GIO)
endif()
