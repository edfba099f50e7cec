target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../unit/prefs ${CMAKE_CURRENT_LIST_DIR}/../usage_curl)
