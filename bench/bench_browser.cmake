target_compile_definitions(bench_browser PRIVATE VELMOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
