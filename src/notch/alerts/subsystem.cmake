# The notch's usage refresh and its alerts (desktop notifications).
velmor_subsystem(velmor_notch_alerts notch/alerts velmor_notch_state velmor_usage velmor_platform_notifications
  velmor_app velmor_common)
target_link_libraries(velmor_core INTERFACE velmor_notch_alerts)
