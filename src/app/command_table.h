// The page's commands: names, parameters in binding order, run mode and error form.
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

struct CommandSignature {
  std::string_view name;
  std::vector<Param> params;
  RunMode mode;
  ErrorForm errors;
  bool phone;
};

// The 72 commands in table order.
const std::vector<CommandSignature>& command_table();

// Exact, case-sensitive match; names of a length no command has are rejected at once.
const CommandSignature* find_command(std::string_view name);

// Index of a command in command_table(), or -1.
int command_index(std::string_view name);

// The two names only the mobile bridge serves.
inline constexpr std::string_view kBridgeOnlyCommands[] = {"pty_files_list", "pty_file_read"};

}  // namespace velmor::app
