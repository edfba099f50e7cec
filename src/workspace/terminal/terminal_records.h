// The records of a terminal that leave the native side: TerminalInfo with its
// view lease and presentation, the shell flavour, and the exit report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmor::terminal {

enum class ShellFlavor { Posix, PowerShell, Cmd };

std::string serialize_shell_flavor(ShellFlavor f);

// Who holds a terminal's view; the same pair keys an output subscriber.
struct SubscriberKey {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  uint64_t id = 0;  // meaningful for Remote only

  static SubscriberKey local() { return {}; }
  static SubscriberKey remote(uint64_t id) { return {Kind::Remote, id}; }
  bool is_local() const { return kind == Kind::Local; }
  bool operator==(const SubscriberKey& o) const { return kind == o.kind && (kind == Kind::Local || id == o.id); }
};
using ViewOwner = SubscriberKey;

struct SubscriberKeyHash {
  size_t operator()(const SubscriberKey& k) const noexcept {
    return k.kind == SubscriberKey::Kind::Local ? 0x9e3779b97f4a7c15ULL : std::hash<uint64_t>{}(k.id) ^ 1u;
  }
};

struct ViewLease {
  std::string owner = "local";  // "local" or "remote"
  uint64_t lease_id = 1;
  uint64_t revision = 1;
  uint32_t id = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

// The page's name, colour and order for a terminal; the core stores it only.
struct TerminalPresentation {
  std::string name;
  std::string subtitle;
  std::optional<std::string> color;
  bool pinned = false;
  uint32_t order = 0;
  uint64_t revision = 0;
};

struct TerminalInfo {
  uint32_t id = 0;
  std::string tag;
  std::string cwd;
  std::string shell;
  ShellFlavor shell_flavor = ShellFlavor::Posix;
  std::optional<uint32_t> pid;
  bool alive = true;
  std::optional<int32_t> exit_code;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::optional<ViewLease> view;
  std::optional<TerminalPresentation> presentation;
};

// The payload of "pty://exit".
struct PtyExit {
  uint32_t id = 0;
  int32_t code = 0;
  std::optional<std::string> signal;
  bool early = false;
};

// JSON forms (ordered keys; compact when dumped).
nlohmann::ordered_json serialize_view_lease(const ViewLease& v);
nlohmann::ordered_json serialize_presentation(const TerminalPresentation& p);
nlohmann::ordered_json serialize_terminal_info(const TerminalInfo& t);
nlohmann::ordered_json serialize_pty_exit(const PtyExit& e);

inline TerminalInfo clone_terminal_info(const TerminalInfo& t) { return t; }

}  // namespace velmor::terminal
