// A /proc tree in a temporary folder, laid out as the process table reads it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmor::testing {

// Describes one process that FakeProc::add writes out as a numbered folder with stat, cmdline and
// environ files and optional exe and cwd links. A test fills in the fields it cares about, adds
// the process, and points the code under test at `root`.
struct FakeProcess {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string comm = "sh";
  char state = 'S';
  int32_t pgrp = 0;  // 0: its own pid
  int32_t tpgid = -1;
  int32_t session = 1;
  // In clock ticks after kBootTime: at 100 ticks a second, 250 means 1700000002 in whole seconds.
  uint64_t start_ticks = 0;
  uint64_t utime = 0;
  uint64_t rss_pages = 0;
  std::string exe;  // link target; none when empty
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::string cwd;  // link target; none when empty
};

class FakeProc {
 public:
  static constexpr uint64_t kBootTime = 1700000000;

  FakeProc() {
    char tmpl[] = "/tmp/velmor-fakeproc-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::ofstream(root / "stat") << "cpu  1 2 3 4\nbtime " << kBootTime << "\n";
  }
  ~FakeProc() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Adding a pid again rewrites its three files, but links already there stay as they are; call
  // remove() first to change them.
  void add(const FakeProcess& p) {
    auto dir = root / std::to_string(p.pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "stat") << p.pid << " (" << p.comm << ") " << p.state << " " << p.ppid << " "
                                << (p.pgrp ? p.pgrp : int32_t(p.pid)) << " " << p.session << " 34816 " << p.tpgid
                                << " 4194560 100 0 0 0 " << p.utime << " 0 0 0 20 0 1 0 " << p.start_ticks
                                << " 1000000 " << p.rss_pages << " 18446744073709551615 1 1 0 0 0 0 0\n";
    std::string block;
    // Each argument ends in a NUL, the last one too: {"codex", "--yolo"} becomes 13 bytes.
    for (auto& a : p.cmd) block += a + '\0';
    std::ofstream(dir / "cmdline") << block;
    block.clear();
    for (auto& e : p.env) block += e + '\0';
    std::ofstream(dir / "environ") << block;
    std::error_code ec;
    if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe", ec);
    if (!p.cwd.empty()) std::filesystem::create_symlink(p.cwd, dir / "cwd", ec);
  }
  void remove(uint32_t pid) { std::filesystem::remove_all(root / std::to_string(pid)); }

  std::filesystem::path root;
};

}  // namespace velmor::testing
