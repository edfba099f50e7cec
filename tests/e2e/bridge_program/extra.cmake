# The real program's bridge, reached over loopback.
add_dependencies(${_target} velmor)
