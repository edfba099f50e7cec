# Runs the velmor-tunnel program of this build.
target_link_libraries(bench_sidecar_burst PRIVATE velmor_sidecar velmor_bridge)
add_dependencies(bench_sidecar_burst velmor-tunnel)
target_compile_definitions(bench_sidecar_burst PRIVATE VELMOR_TUNNEL_SIDECAR="$<TARGET_FILE:velmor-tunnel>")
