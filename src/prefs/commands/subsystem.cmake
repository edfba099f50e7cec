# The preferences and agent profile commands.
velmor_subsystem(velmor_prefs_commands prefs/commands velmor_prefs velmor_app)
target_link_libraries(velmor_core INTERFACE velmor_prefs_commands)
