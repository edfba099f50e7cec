/*
 * Turns the terminal records into JSON whose keys keep the order in which they are assigned here.
 * serialize_terminal_info() nests the view and presentation forms, which can also be used alone.
 * Absent values take two shapes: a missing scalar is written as null, a missing nested record
 * loses its key.
 */
#include "workspace/terminal/terminal_records.h"

namespace velmor::terminal {

std::string serialize_shell_flavor(ShellFlavor f) {
  switch (f) {
    case ShellFlavor::PowerShell:
      return "powershell";
    case ShellFlavor::Cmd:
      return "cmd";
    // Leaves the switch for the shared return, so a value outside the enum also reads "posix".
    case ShellFlavor::Posix:
      break;
  }
  return "posix";
}

nlohmann::ordered_json serialize_view_lease(const ViewLease& v) {
  nlohmann::ordered_json j;
  j["id"] = v.id;
  j["cols"] = v.cols;
  j["rows"] = v.rows;
  j["owner"] = v.owner;
  j["leaseId"] = v.lease_id;
  j["revision"] = v.revision;
  return j;
}

nlohmann::ordered_json serialize_presentation(const TerminalPresentation& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["subtitle"] = p.subtitle;
  // Both arms are wrapped as JSON because the conditional operator needs one common type for the
  // string and the null.
  j["color"] = p.color ? nlohmann::ordered_json(*p.color) : nlohmann::ordered_json(nullptr);
  j["pinned"] = p.pinned;
  j["order"] = p.order;
  j["revision"] = p.revision;
  return j;
}

nlohmann::ordered_json serialize_terminal_info(const TerminalInfo& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["tag"] = t.tag;
  j["cwd"] = t.cwd;
  j["shell"] = t.shell;
  j["shellFlavor"] = serialize_shell_flavor(t.shell_flavor);
  j["pid"] = t.pid ? nlohmann::ordered_json(*t.pid) : nlohmann::ordered_json(nullptr);
  j["alive"] = t.alive;
  j["exitCode"] = t.exit_code ? nlohmann::ordered_json(*t.exit_code) : nlohmann::ordered_json(nullptr);
  j["cols"] = t.cols;
  j["rows"] = t.rows;
  // A reader must test for these two keys: without a lease or a presentation they are absent, not
  // null.
  if (t.view) j["view"] = serialize_view_lease(*t.view);
  if (t.presentation) j["presentation"] = serialize_presentation(*t.presentation);
  return j;
}

nlohmann::ordered_json serialize_pty_exit(const PtyExit& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["code"] = e.code;
  j["signal"] = e.signal ? nlohmann::ordered_json(*e.signal) : nlohmann::ordered_json(nullptr);
  j["early"] = e.early;
  return j;
}

}  // namespace velmor::terminal
