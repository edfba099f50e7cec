# Platform services, one small library each so that a core library links only
# what it uses.
add_library(velmor_platform_trash STATIC ${CMAKE_CURRENT_LIST_DIR}/trash.cpp)
target_include_directories(velmor_platform_trash PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(velmor_platform_trash PRIVATE ${VELMOR_WARNINGS})
target_link_libraries(velmor_platform_trash PUBLIC PkgConfig::GIO)
