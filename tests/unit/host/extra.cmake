# The command router needs no display: its source is built into this test on
# its own, without the GTK host library.
target_sources(${_target} PRIVATE ${PROJECT_SOURCE_DIR}/src/host/command_router.cpp)
# The page's channel and command socket server needs no display either.
target_sources(${_target} PRIVATE ${PROJECT_SOURCE_DIR}/src/host/channel_socket.cpp)
# The notification schedules' arithmetic is plain GLib.
target_sources(${_target} PRIVATE ${PROJECT_SOURCE_DIR}/src/host/framework_schedule.cpp)
target_link_libraries(${_target} PRIVATE PkgConfig::GIO)
