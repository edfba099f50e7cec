// The page's commands: names, parameters in binding order, run mode, error
// form, and the ways besides an invoke that may carry them (the page's command
// socket, a phone through the mobile bridge). Every list of commands is read
// from here; the bridge's own two commands sit beside the table.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::app {

enum class ArgKind {
  State,  // a managed state, by parameter name and state type
  Text,
  U16,
  U32,
  U64,
  Bool,
  TextList,
  Json,
  Record,   // read by the record reader registered for `type`
  Channel,  // "__CHANNEL__:<id>"
};

struct Param {
  ArgKind kind;
  std::string_view key;  // argument key, or the state's parameter name
  bool optional = false;
  std::string_view type;  // state type (State) or record type (Record)
  bool path = false;      // a file-system path (Text or TextList): a NUL in it is refused
};

// Why a path holding a NUL is refused (the system calls would act on the shorter path).
inline constexpr std::string_view kPathNulText = "a path must not contain the NUL character";

enum class RunMode { Main, Task, TaskPool };
enum class ErrorForm { Text, Native, Tunnel, None };

// Whether and how a phone may call a command through the mobile bridge.
enum class PhoneAccess {
  None,        // the computer only
  Concurrent,  // runs as it arrives, beside the connection's other calls
  Ordered,     // one at a time, in arrival order (a terminal's input, output and views)
};

struct CommandSignature {
  std::string_view name;
  std::vector<Param> params;
  RunMode mode;
  ErrorForm errors;
  PhoneAccess phone = PhoneAccess::None;
  // Also taken on the page's command socket: frequent, small commands that the
  // web view's request path would delay (the page's socket list is generated
  // from this column).
  bool socket = false;
  // On the command socket, runs on the socket's own thread as it arrives, in
  // the order sent, whatever its mode: its body only hands work to a
  // terminal's queues and touches no window, so the main thread would only
  // delay it (keys while the window draws another terminal's flood).
  bool socket_inline = false;
};

// The 72 commands in table order.
const std::vector<CommandSignature>& command_table();

// Exact, case-sensitive match; names of a length no command has are rejected at once.
const CommandSignature* find_command(std::string_view name);

// Index of a command in command_table(), or -1.
int command_index(std::string_view name);

// The two calls only the mobile bridge serves (a followed terminal's files): no
// desktop command has their names, so they are not in the table.
struct BridgeOnlyCommand {
  std::string_view name;
  PhoneAccess phone;
};
inline constexpr BridgeOnlyCommand kBridgeOnlyCommands[] = {
    {"pty_files_list", PhoneAccess::Concurrent},
    {"pty_file_read", PhoneAccess::Concurrent},
};

// How a phone may call `name` (exact, case-sensitive): the table's phone column
// or a bridge-only call's; None for every other name.
PhoneAccess phone_access(std::string_view name);

}  // namespace velmor::app
