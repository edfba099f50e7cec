// Build-time generator of the page's list of the commands it may send on its
// command socket, read from the command table's socket column, so that the page
// and the host never disagree about it. The file is rewritten only when its
// text changes, so the page is not rebuilt for every edit of the table.
//
// usage: socket_commands_gen <output .js>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_table.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: socket_commands_gen <out.js>\n";
    return 2;
  }
  const fs::path out = argv[1];
  nlohmann::json names = nlohmann::json::array();
  for (const auto& cmd : velmor::app::command_table())
    if (cmd.socket) names.push_back(std::string(cmd.name));
  std::ostringstream text;
  text << "// Written at build time from the core's command table (its socket column).\n"
       << "// The commands the page may send on its command socket.\n"
       << "export const SOCKET_COMMANDS = " << names.dump() << ";\n";
  {
    std::ifstream old(out, std::ios::binary);
    if (old && std::string(std::istreambuf_iterator<char>(old), {}) == text.str()) return 0;
  }
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text.str();
    if (!f.flush()) {
      std::cerr << "socket_commands_gen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "socket_commands_gen: cannot write " << out << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
