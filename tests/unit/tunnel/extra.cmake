include(${PROJECT_SOURCE_DIR}/tests/fakes/tunnel_sidecar/fake_sidecar.cmake)
