# The usage poll thread: when the notch's usage is refreshed.
velmor_subsystem(velmor_notch_poll notch/poll velmor_notch_alerts velmor_notch_state velmor_usage velmor_common)
target_link_libraries(velmor_core INTERFACE velmor_notch_poll)
