# The credential store (libsecret; GLib stays inside the platform layer).
if(NOT TARGET velmor_platform_secret_store)
  add_library(velmor_platform_secret_store STATIC ${CMAKE_CURRENT_LIST_DIR}/secret_store.cpp)
  target_include_directories(velmor_platform_secret_store PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(velmor_platform_secret_store PRIVATE ${VELMOR_WARNINGS})
  target_link_libraries(velmor_platform_secret_store PRIVATE PkgConfig::SECRET PUBLIC Threads::Threads)
endif()
