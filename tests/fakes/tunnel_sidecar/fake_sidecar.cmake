# The fake tunnel sidecar, shared by the tunnel test folders.
if(NOT TARGET velmor_fake_sidecar)
  add_executable(velmor_fake_sidecar ${PROJECT_SOURCE_DIR}/tests/fakes/tunnel_sidecar/fake_sidecar.cpp)
  target_link_libraries(velmor_fake_sidecar PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(velmor_fake_sidecar PRIVATE ${VELMOR_WARNINGS})
endif()
add_dependencies(${_target} velmor_fake_sidecar)
target_compile_definitions(${_target} PRIVATE VELMOR_FAKE_SIDECAR="$<TARGET_FILE:velmor_fake_sidecar>")
