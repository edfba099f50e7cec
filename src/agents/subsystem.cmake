# Agent recognition: the process table read from /proc, the process probe, the
# known agents, their arguments and their session files.
velmor_subsystem(velmor_agents agents velmor_app velmor_common nlohmann_json::nlohmann_json)
target_link_libraries(velmor_core INTERFACE velmor_agents)
