# The real program's bridge is started too.
if(TARGET velmor)
  add_dependencies(${_target} velmor)
endif()
