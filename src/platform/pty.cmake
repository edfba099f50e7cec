# Pseudo-terminals (openpty, fork on the spawner thread).
if(NOT TARGET velmor_platform_pty)
  add_library(velmor_platform_pty STATIC ${CMAKE_CURRENT_LIST_DIR}/pty.cpp)
  target_include_directories(velmor_platform_pty PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(velmor_platform_pty PRIVATE ${VELMOR_WARNINGS})
  target_link_libraries(velmor_platform_pty PUBLIC velmor_process velmor_common util)
endif()
