# Workspace file commands: reading, writing, item commands, listing and search.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
velmor_subsystem(velmor_files workspace/files velmor_app velmor_prefs PkgConfig::ICU_UC PkgConfig::GIO velmor_platform_trash)
target_link_libraries(velmor_core INTERFACE velmor_files)
