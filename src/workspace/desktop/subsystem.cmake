# Handing workspace items to the desktop (opener, reveal, drag-out), and the
# registration of every workspace command outside the file commands.
velmor_subsystem(velmor_desktop workspace/desktop velmor_app velmor_files velmor_platform_desktop_open
  velmor_watch velmor_git velmor_docs velmor_preview velmor_office)
target_link_libraries(velmor_core INTERFACE velmor_desktop)
