# The setup sequence knows every subsystem, so it is its own library, linked last.
velmor_subsystem(velmor_setup app/setup velmor_app velmor_updater)
target_link_libraries(velmor_core INTERFACE velmor_setup)
