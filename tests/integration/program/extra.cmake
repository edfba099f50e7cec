add_dependencies(${_target} velmor)
