# Shares the temporary-folder and child-process helpers of the log tests.
target_sources(${_target} PRIVATE ${dir}/../log/forked_child_support.cpp)
target_include_directories(${_target} PRIVATE ${dir}/../log)
