# The updater: release manifest, semantic versions, minisign signatures,
# download through curl and the install of a verified package.
velmor_subsystem(velmor_updater updater velmor_process velmor_common nlohmann_json::nlohmann_json
  PkgConfig::SODIUM PkgConfig::ZSTD Threads::Threads)
target_link_libraries(velmor_core INTERFACE velmor_updater)
