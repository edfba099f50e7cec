# The page's socket server without the GTK host around it.
target_sources(bench_channel_socket PRIVATE ${PROJECT_SOURCE_DIR}/src/host/channel_socket.cpp)
