if(TARGET velmor)
  add_dependencies(${_target} velmor)
endif()
