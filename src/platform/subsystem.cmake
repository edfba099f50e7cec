# Platform services, one small library each so that a core library links only
# what it uses.
add_library(velmor_platform_trash STATIC ${CMAKE_CURRENT_LIST_DIR}/trash.cpp)
target_include_directories(velmor_platform_trash PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(velmor_platform_trash PRIVATE ${VELMOR_WARNINGS})
target_link_libraries(velmor_platform_trash PUBLIC PkgConfig::GIO)
# Desktop notifications (libnotify on the session bus).
add_library(velmor_platform_notifications STATIC ${CMAKE_CURRENT_LIST_DIR}/notifications.cpp)
target_include_directories(velmor_platform_notifications PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(velmor_platform_notifications PRIVATE ${VELMOR_WARNINGS})
target_link_libraries(velmor_platform_notifications PUBLIC PkgConfig::NOTIFY PkgConfig::GIO)
