# Runs the real host with its own main: the page's window commands are held back.
target_link_libraries(${_target} PRIVATE velmor_host)
