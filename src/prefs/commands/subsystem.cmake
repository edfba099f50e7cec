# The preferences and agent profile commands. Apart from velmor_prefs because the
# profile listing reads the usage reports, which in turn use the profile rules.
velmor_subsystem(velmor_prefs_commands prefs/commands velmor_prefs velmor_usage velmor_app)
target_link_libraries(velmor_core INTERFACE velmor_prefs_commands)
target_link_libraries(velmor_setup PUBLIC velmor_prefs_commands)
