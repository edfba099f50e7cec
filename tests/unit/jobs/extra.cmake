# The helper that the parent-death test kills: it links only the process layer.
add_executable(velmor_job_helper ${dir}/helper/job_helper.cpp)
target_link_libraries(velmor_job_helper PRIVATE velmor_process)
target_compile_options(velmor_job_helper PRIVATE ${VELMOR_WARNINGS})
add_dependencies(${_target} velmor_job_helper)
target_compile_definitions(${_target} PRIVATE VELMOR_JOB_HELPER="$<TARGET_FILE:velmor_job_helper>")
