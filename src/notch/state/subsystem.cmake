# The notch's managed state: its session store, its usage store and its target list.
velmor_subsystem(velmor_notch_state notch/state velmor_usage velmor_prefs velmor_app velmor_common)
target_link_libraries(velmor_core INTERFACE velmor_notch_state)
