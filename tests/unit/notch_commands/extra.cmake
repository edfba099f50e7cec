target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../prefs)
