# The page's host in the benchmark's own process, and Xlib to read back what
# another terminal program has drawn (the start-up baseline).
pkg_check_modules(VELMOR_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(bench_terminal_page PRIVATE velmor_host PkgConfig::VELMOR_BENCH_X11)
