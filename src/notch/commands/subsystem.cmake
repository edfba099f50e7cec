# The notch's commands and preference events.
velmor_subsystem(velmor_notch_commands notch/commands velmor_notch_alerts velmor_notch_state velmor_prefs velmor_usage
  velmor_app velmor_common)
target_link_libraries(velmor_core INTERFACE velmor_notch_commands)
